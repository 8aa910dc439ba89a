// The start-up failure slot, the one exit routine of the process, the data root's folders and
// the native window handle.
#pragma once

#include <optional>
#include <string>

#include "config/plain_error.hpp"
#include "logger/logger.hpp"
#include "perror/perror.hpp"

namespace zm::core {

// Puts the failure into FatalError, replacing what it held. A plain error (config::PlainError)
// is kept as it is and shown as 4100 "Internal Error: ..." at the exit.
void SetError(ProgramError e);
// The last recorded start-up failure, or none.
std::optional<ProgramError> FatalError();
// Empties the slot (tests).
void ClearFatalError();

// The error as the fatal exit prints it: a ProgramError as it is, a plain error as 4100
// "Internal Error: " and its text.
ProgramError ExitRecord(const ProgramError& e);

// The fatal exit: the JSON of ExitRecord(e) and a line break on standard output, status 1.
[[noreturn]] void ExitError(const ProgramError& e);

// The one way the process ends: flushes standard output and standard error and ends the process
// at once with the status, from any thread (no static destructors run under live tasks). A second
// caller while an exit is under way waits for it.
[[noreturn]] void Exit(int status);

// Creates the data root and then its Templates folder (permissions 0700); the first failure is
// returned and stops the second.
Result<> CreateRootFolder();
// Creates the one folder when it is missing (no parents); an existing path of any kind, or one
// that cannot be examined, is left alone. 4099 "Failed to create folder: " on failure.
Result<> MkDir(const std::string& path);
// The same, logging "Created <path>" through the context's logger.
Result<> MkDir(const Context& ctx, const std::string& path);

// The native window handle, empty until the window has opened.
void SetUIHandle(void* handle);
void* UIHandle();

// ROOT_PATH + "/Templates".
std::string GetTemplateDirPath();
// The Templates folder + "/userbg.png".
std::string GetCoinTemplatePath();

}  // namespace zm::core
