#include "config/config.hpp"

#include <fmt/format.h>

namespace zm::config {

const char* const kHelpContact = "support@zelmark.invalid";

std::vector<std::string> DefaultGuardians() {
  std::vector<std::string> hosts;
  hosts.reserve(26);
  for (int i = 1; i <= 26; ++i) hosts.push_back(fmt::format("guardian{:02}.zelmark.invalid", i));
  return hosts;
}

int64_t MaxNotesToSendClamped() {
  int64_t v = MAX_NOTES_TO_SEND.load();
  if (v < 1) return 1;
  if (v > kMaxNotesLimit) return kMaxNotesLimit;
  return v;
}

int64_t DefaultTimeoutMultClamped() {
  int64_t v = DEFAULT_TIMEOUT_MULT.load();
  return v <= 0 ? 100 : v;
}

int64_t EchoTimeoutMultClamped() {
  int64_t v = ECHO_TIMEOUT_MULT.load();
  return v <= 0 ? 100 : v;
}

Setting<uint16_t> COIN_ID{4};
Setting<std::string> TOPDIR{"toyvane_manager"};
Setting<std::string> ROOT_PATH{""};
Setting<bool> IS_CHAT{false};
Setting<bool> IS_SPECTREL_CHAT{false};
Setting<int> HTTP_PORT{3088};
Setting<int64_t> HTTP_TIMEOUT{3};
Setting<std::string> DEFAULT_DOMAIN{"127.0.0.1"};
Setting<int64_t> MAX_NOTES_TO_SEND{1000};
Setting<std::string> EXPORT_BACKGROUND{"#02203D"};
Setting<std::string> BRAND_COLOR{"#7FA8FF"};
Setting<std::string> PURCHASE_ADDRESS{kDefaultPurchaseAddress};
Setting<std::vector<std::string>> Guardians{DefaultGuardians()};
Setting<std::optional<std::vector<std::string>>> LocalNovkas{std::nullopt};
Setting<std::string> PROTOCOL_MODE{"auto"};
Setting<bool> SERIAL_MODE{false};
Setting<bool> HTTP_MODE{false};
Setting<int64_t> DEFAULT_TIMEOUT_MULT{100};
Setting<int64_t> ECHO_TIMEOUT_MULT{100};
Setting<int64_t> PUBLIC_CHANGE_SN{2};
Setting<bool> ENCRYPTION_DISABLED{false};
Setting<bool> USE_LOCAL_NOVKAS{false};
Setting<std::string> ADMIN_KEY{""};
Setting<bool> IS_DOING_ASYNC{false};

Setting<bool> CmdDebug{false};
Setting<bool> CmdCli{false};
Setting<std::string> CmdCliPort{""};
Setting<bool> CmdHelp{false};
Setting<std::string> CmdUIPath{""};
Setting<bool> CmdVersion{false};

void ResetToBuiltIn() {
  COIN_ID.store(4);
  TOPDIR.store("toyvane_manager");
  ROOT_PATH.store("");
  IS_CHAT.store(false);
  IS_SPECTREL_CHAT.store(false);
  HTTP_PORT.store(3088);
  HTTP_TIMEOUT.store(3);
  DEFAULT_DOMAIN.store("127.0.0.1");
  MAX_NOTES_TO_SEND.store(1000);
  EXPORT_BACKGROUND.store("#02203D");
  BRAND_COLOR.store("#7FA8FF");
  PURCHASE_ADDRESS.store(kDefaultPurchaseAddress);
  Guardians.store(DefaultGuardians());
  LocalNovkas.store(std::nullopt);
  PROTOCOL_MODE.store("auto");
  SERIAL_MODE.store(false);
  HTTP_MODE.store(false);
  DEFAULT_TIMEOUT_MULT.store(100);
  ECHO_TIMEOUT_MULT.store(100);
  PUBLIC_CHANGE_SN.store(2);
  ENCRYPTION_DISABLED.store(false);
  USE_LOCAL_NOVKAS.store(false);
  ADMIN_KEY.store("");
  IS_DOING_ASYNC.store(false);
  CmdDebug.store(false);
  CmdCli.store(false);
  CmdCliPort.store("");
  CmdHelp.store(false);
  CmdUIPath.store("");
  CmdVersion.store(false);
}

}  // namespace zm::config
