/*
 * Runs a table of program names through the edition lookup and checks the row each one picks, the
 * port and page folder worked out from it, and the key-manager test on the name itself. Each row
 * is then applied, which writes the process-wide settings in zm::config, and three of them are
 * read back. Later tests in the same program share those settings, so they are reset at the end.
 */
#include "main/editions.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"

using namespace zm::mainpkg;

TEST(Editions, TheBaseNameSelectsTheRow) {
  struct Case {
    const char* name;
    uint16_t coin;
    const char* topdir;
    const char* chatFolder;
    bool chat, spectrel;
    int kind, uiPort;
    const char* webapp;
    bool keyManager;
  };
  // Matching minds case, and a .exe ending is not simply cut off: hushline_anonymous.exe picks the
  // row of the bare name, while Zelmark_Desktop and zelmark_desktop_cli.exe get the same values as
  // an unknown name, coin 4 and port 3092.
  const Case cases[] = {
      {"hushline_anonymous", 6, "toyvane_manager", "hushline_chat", true, false, 0, 3098, "index.html", false},
      {"hushline_anonymous.exe", 6, "toyvane_manager", "hushline_chat", true, false, 0, 3098, "index.html", false},
      {"spectrel_chat", 6, "toyvane_manager", "spectrel_chats", true, true, 0, 3099, "index.html", false},
      {"z6_admin.exe", 6, "zelmark_desktop", "", false, false, 1, 3094, "uihtml/dist", false},
      {"zelmark_desktop", 6, "zelmark_desktop", "", false, false, 1, 3094, "uihtml/dist", false},
      {"zelmark_desktop_cli", 6, "zelmark_desktop", "", false, false, 1, 3094, "uihtml/dist", false},
      {"zelmark_key_manager", 6, "zelmark_desktop", "", false, false, 1, 3094, "uihtml/dist", true},
      {"zelmark_key_manager.exe", 4, "toyvane_manager", "", false, false, 0, 3092, "uihtml/dist", true},
      {"zelmark_key_manager_x", 4, "toyvane_manager", "", false, false, 0, 3092, "uihtml/dist", true},
      {"kestvale_stable_token", 6, "kestvale_stable_token", "", false, false, 2, 3194, "kuihtml/dist", false},
      {"Zelmark_Desktop", 4, "toyvane_manager", "", false, false, 0, 3092, "uihtml/dist", false},
      {"zelmark_desktop_cli.exe", 4, "toyvane_manager", "", false, false, 0, 3092, "uihtml/dist", false},
      {"anything", 4, "toyvane_manager", "", false, false, 0, 3092, "uihtml/dist", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Edition e = EditionFor(c.name);
    EXPECT_EQ(e.coinId, c.coin);
    EXPECT_EQ(e.topdir, c.topdir);
    EXPECT_EQ(e.chatFolder, c.chatFolder);
    EXPECT_EQ(e.isChat, c.chat);
    EXPECT_EQ(e.isSpectrelChat, c.spectrel);
    EXPECT_EQ(e.windowKind, c.kind);
    EXPECT_EQ(UIPort(e), c.uiPort);
    EXPECT_EQ(WebAppRelPath(e), c.webapp);
    // Asked of the name, not of the edition: zelmark_key_manager.exe gets the fallback values and
    // still counts as a key manager.
    EXPECT_EQ(IsKeyManagerName(c.name), c.keyManager);
    ApplyEdition(e);
    EXPECT_EQ(zm::config::COIN_ID.load(), c.coin);
    EXPECT_EQ(zm::config::TOPDIR.load(), c.topdir);
    EXPECT_EQ(zm::config::IS_CHAT.load(), c.chat);
  }
  // The loop uses EXPECT, not ASSERT, so a failed row still reaches this line.
  zm::config::ResetToBuiltIn();
}
