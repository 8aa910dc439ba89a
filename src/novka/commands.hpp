// The command codes the wallet knows, their names and the servers' status texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace zm::novka {

// Command code -> name, used in log lines and for time limits.
const std::map<uint16_t, std::string>& CommandNames();
// The code's name, or none when the code is not known.
std::optional<std::string> GetCommandName(uint16_t code);

// Outcome key -> text: 20000 + a server status, or a reply status byte.
const std::map<int, std::string>& ErrHash();

}  // namespace zm::novka
