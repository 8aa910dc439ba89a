// Interim key-manager command handler: no command is known yet, so every command is answered as
// an unknown one. The command component replaces these two files.
#pragma once

#include <string>
#include <vector>

#include "logger/logger.hpp"
#include "perror/perror.hpp"

namespace zm::cmd {

// The command's output (JSON, or empty) or its failure; here always 4121 "Invalid command".
Result<std::string> HandleCommand(const Context& ctx, const std::string& name, const std::vector<std::string>& args);

}  // namespace zm::cmd
