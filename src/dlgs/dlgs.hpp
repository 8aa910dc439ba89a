// The native open-file and choose-folder dialogs for the API's file picker, shown by the desktop's
// dialog program, zenity. Every text (title, filter) is passed as one argument of its own, so it
// reaches the dialog unchanged and can never become a command or an option.
#pragma once

#include <string>
#include <vector>

#include "perror/perror.hpp"
#include "utils/spawn.hpp"

namespace zm::dlgs {

// The dialog program, looked up on the search path.
inline constexpr const char* kDialogProgram = "zenity";

// One chosen path; ok is false when the user cancelled (no error then).
struct Choice {
  std::string path;
  bool ok = false;
};

// Several chosen paths in the dialog's order; ok is false when the user cancelled.
struct Choices {
  std::vector<std::string> paths;
  bool ok = false;
};

// The single-choice dialog: a folder when folder is set (the filter is then ignored), else a file
// restricted to the filter's patterns ("*.bin *.png"; empty: any file). wh, the parent window
// handle, is accepted and not used here. The error when the dialog cannot be shown or fails.
Result<Choice> File(const std::string& title, const std::string& filter, bool folder, void* wh);

// The multiple-file dialog, restricted to the filter's patterns whenever the filter is not empty.
Result<Choices> FileMulti(const std::string& title, const std::string& filter, void* wh);

// Runs the dialog program with the arguments (after its name) and returns how it ended: its
// standard output and exit status. A program that cannot be started is the error.
Result<utils::RunOutput> zenityExecute(const std::vector<std::string>& args);

// Whether a display server is there to show a dialog or a window on: WAYLAND_DISPLAY (a name in
// XDG_RUNTIME_DIR or an absolute path) or DISPLAY (":N", "unix:N", "host:N") names a socket
// that accepts a connection. The error says which one is missing or cannot be reached.
Result<> CheckDisplay();

}  // namespace zm::dlgs
