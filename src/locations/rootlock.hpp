// One process per data root: the process that uses a data root holds an advisory lock (flock) on
// the file ".lock" in it for its whole life, and writes its pid there, so that a second process on
// the same data root ends at once with an error naming the first.
#pragma once

#include <string>

#include "perror/perror.hpp"

namespace zm::locations {

inline constexpr const char* ROOT_LOCK_FILE = ".lock";

// Takes the lock on the data root for the rest of the process's life. A second call for the same
// root succeeds at once. Fails with 4100 "The data root <root> is in use by another process
// (pid <pid>)" when another holds it; the lock file is opened close-on-exec, so programs this
// process starts never hold it.
Result<> LockDataRoot(const std::string& root);

// Whether this process holds the lock on root.
bool HoldsDataRoot(const std::string& root);

}  // namespace zm::locations
