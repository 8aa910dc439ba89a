#include "config/config.hpp"

namespace zm::config {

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
Setting<std::vector<std::string>> Guardians{{}};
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

}  // namespace zm::config
