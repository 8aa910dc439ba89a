// An error of another kind than a program error: a platform or library failure passed up as its
// bare text (an open error, a stat error, a plain check such as the local server count).
// It travels in the same record as a ProgramError, with code 0, which no ProgramError uses
// (program codes start at 1122 and 4096). The fatal exit shows it as 4100 "Internal Error: "
// followed by its text; callers that compare codes first check IsPlainError.
#pragma once

#include <string>

#include "perror/perror.hpp"

namespace zm::config {

inline constexpr int kPlainErrorCode = 0;

inline ProgramError PlainError(std::string text) { return perror::New(kPlainErrorCode, std::move(text)); }
inline std::unexpected<ProgramError> FailPlain(std::string text) { return std::unexpected(PlainError(std::move(text))); }
inline bool IsPlainError(const ProgramError& e) { return e.Code == kPlainErrorCode; }

// "op path: reason" from errno, in the form the platform's own calls report.
std::string OsError(const char* op, const std::string& path, int err);

}  // namespace zm::config
