#include "locations/rootlock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace zm::locations {

namespace {

std::mutex mu;
std::string heldRoot;  // the data root whose lock this process holds (empty: none)
int heldFd = -1;

// The pid the holder wrote, or "unknown" while it has not written it yet.
std::string HolderOf(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string pid(buf, n > 0 ? static_cast<size_t>(n) : 0);
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return "unknown";
  return pid;
}

}  // namespace

Result<> LockDataRoot(const std::string& root) {
  std::lock_guard g(mu);
  if (heldFd >= 0 && heldRoot == root) return {};
  const std::string path = root + "/" + ROOT_LOCK_FILE;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(4100, fmt::format("Failed to open the data root lock {}: {}", path, std::strerror(errno)));
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int e = errno;
    std::string text = e == EWOULDBLOCK
                           ? fmt::format("The data root {} is in use by another process (pid {})", root, HolderOf(fd))
                           : fmt::format("Failed to lock the data root {}: {}", root, std::strerror(e));
    ::close(fd);
    return Fail(4100, text);
  }
  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the name in the message of a second process is missing.
  }
  if (heldFd >= 0) ::close(heldFd);
  heldFd = fd;
  heldRoot = root;
  return {};
}

bool HoldsDataRoot(const std::string& root) {
  std::lock_guard g(mu);
  return heldFd >= 0 && heldRoot == root;
}

}  // namespace zm::locations
