/*
 * Ends the process when a window is asked for: the three arguments go to the log, then ExitError
 * gets the message.
 */
#include "main/ui_stub.hpp"

#include "config/plain_error.hpp"
#include "core/core.hpp"
#include "logger/logger.hpp"

namespace zm::ui {

void DoUI(const std::string& path, int windowKind, int uiPort) {
  logger::L().Debug("UI launched");
  logger::L().Errorf("No window in this build (path {}, kind {}, port {})", path, windowKind, uiPort);
  core::ExitError(config::PlainError("this build has no window: start the wallet with -cli"));
}

}  // namespace zm::ui
