/*
 * Reads whole files into memory under a byte limit. ReadRequestFile checks type and size before
 * reading and explains each failure; ReadSmallFile skips those checks and finds an oversized file
 * by reading past the limit.
 */
#include "utils/readfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zm::utils {

zm::Result<Bytes> ReadRequestFile(const std::string& path, uint64_t limit) {
  // Non-blocking, so that a FIFO or device named in a request cannot hold the task.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(4097, "open " + path + ": " + std::strerror(errno));
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Checks the opened descriptor and not the path, so the file examined is the file read even if
  // the path is replaced meanwhile.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(4097, "stat " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Fail(4097, path + " is not a regular file");
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit)
    return Fail(4097, fmt::format("{} is larger than {} bytes", path, limit));
  Bytes buf;
  buf.reserve(static_cast<size_t>(st.st_size));
  uint8_t chunk[65536];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(4097, "read " + path + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    // A file that grows while it is read is still held to the limit.
    if (buf.size() + static_cast<uint64_t>(n) > limit)
      return Fail(4097, fmt::format("{} is larger than {} bytes", path, limit));
    buf.insert(buf.end(), chunk, chunk + n);
  }
  return buf;
}

std::optional<Bytes> ReadSmallFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The extra byte detects an overlong file: with a limit of 100, a file of 101 bytes or more
  // fills all 101 and is refused.
  Bytes buf(limit + 1);
  size_t off = 0;
  while (off < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + off, buf.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  if (off > limit) return std::nullopt;
  buf.resize(off);
  return buf;
}

}  // namespace zm::utils
