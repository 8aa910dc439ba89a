// The servers' side of the lockers: StoreSum moves coins from a server's coin table into the
// locker its key names, Peek lists a locker (the request enciphered under the locker's key),
// Remove takes listed coins back into the coin table under their new numbers. With the control
// routes that show and fill the lockers of a transmit code.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "testnet/network.hpp"

namespace httplib {
class Server;
}

namespace zm::testnet {

void RegisterLockerHandlers(Network& net);

// The 25 locker keys of a transmit code: server i's key is the MD5 of i in decimal, the code's
// first part, "-" and its second part, with its last four bytes 0xFF. None without a hyphen.
std::optional<std::array<An, kMaxServers>> LockerKeysOf(std::string_view code);

// GET /lockers/{code}, POST /lockers {"code","coins":[{"den","sn"}],"servers"}.
void ApplyLockerRoutes(httplib::Server& s, Network& net);

// The lockers of every server as JSON for the state file, and back.
nlohmann::ordered_json LockersJson(const Network& net);
bool LoadLockersJson(Network& net, const nlohmann::json& j);

}  // namespace zm::testnet
