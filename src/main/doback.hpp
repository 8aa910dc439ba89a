// The back-end start: configuration, tasks, storage, the coin-server directory, the monitors and
// finally the local HTTP API, in one fixed order.
#pragma once

#include <string>
#include <vector>

#include "config/config.hpp"

namespace zm::mainpkg {

// True when the executable's base name begins with "zelmark_key_manager". Written once at start,
// before any other task exists.
extern config::Setting<bool> keyManager;

struct StartInfo {
  std::vector<std::string> argv;        // the whole command line, argument 0 included
  std::vector<std::string> positional;  // the arguments left after the flags
};

// Never returns: ends the process (command-line mode with a recorded failure, key-manager mode)
// or serves the local HTTP API for the life of the process.
[[noreturn]] void DoBack(const StartInfo& info);

}  // namespace zm::mainpkg
