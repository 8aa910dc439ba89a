// Reading a whole local file named in a request: only a regular file, its size checked against
// the caller's limit before any byte is read, never blocking on a FIFO or a device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "perror/perror.hpp"
#include "utils/utils.hpp"

namespace zm::utils {

// The largest coin file a request may name.
inline constexpr uint64_t MAX_REQUEST_FILE_SIZE = 64ull << 20;

// The whole file at path, read only when it is a regular file of at most limit bytes. Failures
// (4097) carry the system's text ("open ...: No such file or directory", "... is not a regular file").
zm::Result<Bytes> ReadRequestFile(const std::string& path, uint64_t limit = MAX_REQUEST_FILE_SIZE);

// The whole file when it holds at most limit bytes; none otherwise or when it cannot be read
// (a wallet's own file, which another operation may move at any moment).
std::optional<Bytes> ReadSmallFile(const std::string& path, size_t limit);

}  // namespace zm::utils
