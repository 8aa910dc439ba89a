// The edition table: the executable's base name selects the coin id, the data folder, the chat
// flags, the window kind and the web application.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zm::mainpkg {

struct Edition {
  uint16_t coinId = 4;
  std::string topdir = "toyvane_manager";  // TOPDIR (the editions without chat)
  std::string chatFolder;                   // the data folder of a chat edition
  bool isChat = false;
  bool isSpectrelChat = false;
  int windowKind = 0;
  int uiPortOffset = 0;
};

// The row of the table for the base name (exact, case-sensitive); any other name is the last row.
Edition EditionFor(std::string_view baseName);
// True when the base name begins with "zelmark_key_manager".
bool IsKeyManagerName(std::string_view baseName);
// Writes COIN_ID, TOPDIR, IS_CHAT and IS_SPECTREL_CHAT.
void ApplyEdition(const Edition& e);
// HTTP_PORT + the offset + COIN_ID as the edition set it; the chat editions' own fixed port.
int UIPort(const Edition& e);
// The web application beside the executable: uihtml/dist, kuihtml/dist or index.html.
std::string WebAppRelPath(const Edition& e);

}  // namespace zm::mainpkg
