#include "main/editions.hpp"

#include <initializer_list>

#include "config/config.hpp"
#include "utils/constants.hpp"

namespace zm::mainpkg {

namespace {
bool OneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (name == n) return true;
  return false;
}
}  // namespace

Edition EditionFor(std::string_view n) {
  Edition e;
  if (OneOf(n, {"hushline_anonymous", "hushline_anonymous.exe"})) {
    e.coinId = 6;
    e.chatFolder = "hushline_chat";
    e.isChat = true;
  } else if (OneOf(n, {"spectrel_chat", "spectrel_chat.exe"})) {
    e.coinId = 6;
    e.chatFolder = "spectrel_chats";
    e.isChat = true;
    e.isSpectrelChat = true;
  } else if (OneOf(n, {"z6_admin", "z6_admin.exe", "zelmark_desktop", "zelmark_desktop.exe", "zelmark_desktop_cli",
                       "zelmark_key_manager"})) {
    e.coinId = 6;
    e.topdir = "zelmark_desktop";
    e.windowKind = 1;
  } else if (OneOf(n, {"kestvale_stable_token", "kestvale_stable_token.exe"})) {
    e.coinId = 6;
    e.topdir = "kestvale_stable_token";
    e.windowKind = 2;
    e.uiPortOffset = 100;
  }
  return e;
}

bool IsKeyManagerName(std::string_view n) { return n.starts_with("zelmark_key_manager"); }

void ApplyEdition(const Edition& e) {
  config::COIN_ID.store(e.coinId);
  config::TOPDIR.store(e.topdir);
  config::IS_CHAT.store(e.isChat);
  config::IS_SPECTREL_CHAT.store(e.isSpectrelChat);
}

int UIPort(const Edition& e) {
  if (e.isChat) return e.isSpectrelChat ? utils::SPECTREL_UI_PORT : utils::HUSHLINE_UI_PORT;
  return config::HTTP_PORT.load() + e.uiPortOffset + e.coinId;
}

std::string WebAppRelPath(const Edition& e) {
  if (e.isChat) return "index.html";
  if (e.topdir == "kestvale_stable_token") return "kuihtml/dist";
  return "uihtml/dist";
}

}  // namespace zm::mainpkg
