// Key-manager mode: the services of the key-manager commands, filled with the real mint and file
// store client, and the printing of a command's output.
#pragma once

#include <string>

#include "perror/perror.hpp"

namespace zm::mainpkg {

// Installs the mint and the file store client as the commands' services.
void InstallKeyManagerServices();

// Writes the output line and flushes standard output; a failed or short write is 4100.
Result<> PrintCommandOutput(const std::string& out);

}  // namespace zm::mainpkg
