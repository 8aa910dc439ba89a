// The data root: a base folder (the -home value or the user's home folder) and the data folder.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"

namespace zm::config {

std::string OsError(const char* op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// The current user's home folder from the user database, else $HOME.
Result<std::string> UserHome() {
  uid_t uid = ::getuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 16384));
  struct passwd pw{};
  struct passwd* found = nullptr;
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') return std::string(found->pw_dir);
  const char* env = std::getenv("HOME");
  if (env != nullptr && env[0] != '\0') return std::string(env);
  return FailPlain(fmt::format("user: unknown userid {}", uid));
}

namespace {

Result<> SetRoot(const std::string& home, const std::string& folder) {
  std::string base;
  if (!home.empty()) {
    struct stat st{};
    if (::stat(home.c_str(), &st) != 0) return FailPlain(OsError("stat", home, errno));
    base = home;
  } else {
    auto h = UserHome();
    if (!h) return std::unexpected(h.error());
    base = *h;
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == "/") base.clear();
  ROOT_PATH.store(base + "/" + folder);
  return {};
}

}  // namespace

Result<> SetRootPath(const std::string& home) { return SetRoot(home, TOPDIR.load()); }

Result<> SetExactRootPath(const std::string& home, const std::string& folder) { return SetRoot(home, folder); }

std::string GetConfigPath() { return ROOT_PATH.load() + "/config.toml"; }

}  // namespace zm::config
