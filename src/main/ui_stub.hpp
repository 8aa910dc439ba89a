// Interim window: this build has no native window, so window mode ends with an error that says
// so. The window component replaces these two files.
#pragma once

#include <string>

namespace zm::ui {

// Never returns: ends the process through ExitError.
[[noreturn]] void DoUI(const std::string& path, int windowKind, int uiPort);

}  // namespace zm::ui
