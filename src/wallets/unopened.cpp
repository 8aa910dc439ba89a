// unopened.db: the locker codes not yet opened, one "code,unix-time" line each. Codes are bearer
// secrets: never logged, and the file is private to the user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <fstream>
#include <mutex>

#include "locations/durable.hpp"
#include "wallets/wallets.hpp"

namespace zm::wallets {

namespace {

constexpr unsigned UNOPENED_MODE = 0600;

bool ValidCode(const std::string& code) {
  return !code.empty() && code.find_first_of(",\r\n") == std::string::npos && code.find('\0') == std::string::npos;
}

std::string Line(const std::string& code, long long now) { return code + "," + std::to_string(now) + "\n"; }

// Appends and rewrites of unopened.db never interleave: a rewrite that read the file keeps every
// code appended before it writes.
std::mutex& UnopenedMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Result<std::string> Wallet::GetUnopenedLockersFilePath(const Context& ctx) const {
  auto root = Root(ctx);
  if (!root) return root;
  return *root + "/" + UNOPENED_FILE;
}

Result<> Wallet::InitUnopenedLockersFile(const Context& ctx) {
  const auto& log = logger::L(ctx);
  auto path = GetUnopenedLockersFilePath(ctx);
  if (!path) return std::unexpected(path.error());
  struct stat st{};
  if (::stat(path->c_str(), &st) != 0) {
    if (errno != ENOENT) {
      std::string err = std::strerror(errno);
      log.Errorf("Failed to stat unopened lockers file {}: {}", *path, err);
      return Fail(4100, "Failed to stat unopened lockers file: " + err);
    }
    log.Debug("Unopened lockers don't exist. Creating them");
    int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, UNOPENED_MODE);
    if (fd < 0) {
      std::string err = std::strerror(errno);
      log.Errorf("Failed to create unopened lockers file: {}", err);
      return Fail(4100, "Failed to create unopened lockers file: " + err);
    }
    ::close(fd);
  }
  UnopenedLockers = std::vector<std::string>{};
  return {};
}

Result<> Wallet::AppendNewLockerCode(const Context& ctx, const std::string& code) {
  const auto& log = logger::L(ctx);
  log.Debug("Appending Locker Code");
  std::lock_guard g(UnopenedMutex());
  if (auto r = InitUnopenedLockersFile(ctx); !r) return r;
  if (auto r = LoadUnopenedLockers(ctx); !r) {
    log.Debugf("Failed to load unopened lockers: {}", r.error().Message);
    return r;
  }
  if (auto r = DoAppendUnopenedLockerCode(ctx, code); !r) {
    log.Debugf("Failed to append locker code: {}", r.error().Message);
    return r;
  }
  return {};
}

Result<> Wallet::DoAppendUnopenedLockerCode(const Context& ctx, const std::string& code) {
  const auto& log = logger::L(ctx);
  if (!ValidCode(code)) return Fail(4100, "Invalid locker code");
  auto path = GetUnopenedLockersFilePath(ctx);
  if (!path) return std::unexpected(path.error());
  int fd = ::open(path->c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, UNOPENED_MODE);
  if (fd < 0) {
    std::string err = std::strerror(errno);
    log.Errorf("Failed to open unopened lockers file for {}:{}", Name, err);
    return Fail(4100, "Failed to open unopened lockers file: " + err);
  }
  std::string line = Line(code, static_cast<long long>(std::time(nullptr)));
  // A last line cut short by a crash is ended first, so that the new code is not glued onto it
  // (and lost as part of an unreadable line).
  struct stat st{};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
    line.insert(line.begin(), '\n');
  ssize_t n = ::write(fd, line.data(), line.size());
  int e = n == ssize_t(line.size()) ? 0 : (n < 0 ? errno : EIO);
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  ::close(fd);
  if (e != 0) {
    log.Errorf("Failed to write string to file {}:{}", *path, std::strerror(e));
    return Fail(4100, std::string("Failed to write locker code: ") + std::strerror(e));
  }
  if (!UnopenedLockers) UnopenedLockers.emplace();
  UnopenedLockers->push_back(code);
  return {};
}

Result<> Wallet::SyncUnopenedLockerCodes(const Context& ctx, const std::vector<std::string>& codes) {
  const auto& log = logger::L(ctx);
  log.Debugf("Relocating {} codes", codes.size());
  std::lock_guard g(UnopenedMutex());
  for (const auto& c : codes)
    if (!ValidCode(c)) return Fail(4100, "Invalid locker code");
  auto path = GetUnopenedLockersFilePath(ctx);
  if (!path) return std::unexpected(path.error());
  const long long now = static_cast<long long>(std::time(nullptr));
  std::string text;
  for (const auto& c : codes) text += Line(c, now);
  // Replaced whole: a failure keeps the old file.
  if (auto r = durable::WriteFileAtomic(*path, text, UNOPENED_MODE); !r) {
    log.Errorf("Failed to write string to file {}:{}", *path, r.error().Message);
    return r;
  }
  UnopenedLockers = codes;
  return {};
}

Result<> Wallet::DropUnopenedLockerCodes(const Context& ctx, const std::vector<std::string>& used) {
  const auto& log = logger::L(ctx);
  // Read and rewritten under the lock of the appends: a code appended since the caller read the
  // list is in the file read here, and kept.
  std::lock_guard g(UnopenedMutex());
  if (auto r = LoadUnopenedLockers(ctx); !r) return r;
  std::vector<std::string> kept;
  for (const auto& c : UnopenedLockers.value_or(std::vector<std::string>{}))
    if (std::find(used.begin(), used.end(), c) == used.end()) kept.push_back(c);
  log.Debugf("Relocating {} codes", kept.size());
  auto path = GetUnopenedLockersFilePath(ctx);
  if (!path) return std::unexpected(path.error());
  const long long now = static_cast<long long>(std::time(nullptr));
  std::string text;
  for (const auto& c : kept) text += Line(c, now);
  if (auto r = durable::WriteFileAtomic(*path, text, UNOPENED_MODE); !r) {
    log.Errorf("Failed to write string to file {}:{}", *path, r.error().Message);
    return r;
  }
  UnopenedLockers = std::move(kept);
  return {};
}

Result<> Wallet::LoadUnopenedLockers(const Context& ctx) {
  const auto& log = logger::L(ctx);
  log.Debugf("Getting Unopened Lockers For Wallet {}", Name);
  auto path = GetUnopenedLockersFilePath(ctx);
  if (!path) return std::unexpected(path.error());
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) {
      log.Warnf("Unopened Lockers file doesn't exist for {}", Name);
      int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, UNOPENED_MODE);
      if (fd < 0) {
        std::string err = std::strerror(errno);
        log.Errorf("Failed to create unopened locker file for {}: {}", Name, err);
        return Fail(4158, "Failed to create unopened lockers: " + err);
      }
      ::close(fd);
    } else {
      std::string err = std::strerror(errno);
      log.Errorf("Failed to open {}: {}", *path, err);
      return Fail(4158, "Failed to create unopened lockers: " + err);
    }
  }
  std::vector<std::string> codes;
  std::string line;
  while (in && std::getline(in, line)) {
    if (line.size() > 64 * 1024) continue;
    auto comma = line.find(',');
    // A code that could not be written back (empty, CR, NUL) is skipped too, so that one bad
    // line does not make every later sync of the list fail.
    if (comma == std::string::npos || line.find(',', comma + 1) != std::string::npos ||
        !ValidCode(line.substr(0, comma))) {
      log.Debug("Invalid record, skipping it");  // the line may hold a code: not logged
      continue;
    }
    codes.push_back(line.substr(0, comma));
  }
  if (in.bad()) {
    std::string err = std::strerror(errno);
    log.Errorf("Failed to read {}: {}", *path, err);
    return Fail(4158, "Failed to scan locker codes: " + err);
  }
  UnopenedLockers = std::move(codes);
  return {};
}

Result<> Wallet::DeleteUnopenedLockers(const Context& ctx) {
  const auto& log = logger::L(ctx);
  log.Debugf("Deleting Unopened Lockers For Wallet {}", Name);
  auto path = GetUnopenedLockersFilePath(ctx);
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0) {
    std::string err = std::strerror(errno);
    log.Errorf("Failed to delete unopened lockers: {}", err);
    return Fail(4198, "Failed to delete unopened lockers: " + err);
  }
  return InitUnopenedLockersFile(ctx);
}

}  // namespace zm::wallets
