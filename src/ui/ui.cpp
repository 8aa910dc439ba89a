/*
 * Decides how the window looks and which address it opens, from the caller's flags and the
 * configured version alone. Neither function keeps state.
 */
#include "ui/ui.hpp"

#include "config/config.hpp"

namespace zm::ui {

Appearance AppearanceFor(bool isChat, bool isSpectrelChat, int windowKind) {
  const std::string v = config::VERSION;
  // The pair is tested before isChat alone, which would otherwise catch both chat cases;
  // isSpectrelChat without isChat changes nothing.
  if (isChat && isSpectrelChat) return {"Spectrel Chats " + v, "hushline.ico", 1024, 798};
  if (isChat) return {"Hushline Anonymous " + v, "hushline.ico", 1024, 798};
  if (windowKind == 2) return {"Kestvale Stable Token Draft " + v, "kicon.ico", mWd, mHd};
  if (windowKind == 1) return {"Zelmark Desktop " + v, "iconzmsafe.ico", mWd, mHd};
  return {"Toyvane Manager " + v, "256x256.ico", 1024, 798};
}

std::string PageAddress(const std::string& path, int uiPort, bool isChat, uint16_t coinId) {
  if (uiPort == 0) return "file://" + path;
  std::string a = "http://localhost:" + std::to_string(uiPort) + "/index.html";
  if (!isChat) a += "?coin_id=" + std::to_string(coinId);
  return a;
}

}  // namespace zm::ui
