// Start-up failure slot, fatal exit, root folders.
#include "core/core.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "config/config.hpp"

namespace zm::core {

namespace {

std::mutex g_fatalMutex;
std::optional<ProgramError> g_fatal;  // guarded by g_fatalMutex
std::mutex g_exitMutex;               // held by the exiting thread until the process is gone
// Atomic, so the handle can be set and read from different threads without a lock.
std::atomic<void*> g_wh{nullptr};

// Shared body of both MkDir forms; a null ctx means that the creation is not logged.
Result<> MkDirCommon(const Context* ctx, const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return {};
  if (::mkdir(path.c_str(), 0700) != 0)
    return Fail(4099, "Failed to create folder: " + config::OsError("mkdir", path, errno));
  if (ctx != nullptr) logger::L(*ctx).Debugf("Created {}", path);
  return {};
}

}  // namespace

void SetError(ProgramError e) {
  std::lock_guard g(g_fatalMutex);
  g_fatal = std::move(e);
}

std::optional<ProgramError> FatalError() {
  std::lock_guard g(g_fatalMutex);
  // Returns a copy made under the lock, so the caller can use it while another thread replaces the
  // slot.
  return g_fatal;
}

void ClearFatalError() {
  std::lock_guard g(g_fatalMutex);
  g_fatal.reset();
}

ProgramError ExitRecord(const ProgramError& e) {
  if (config::IsPlainError(e)) return perror::New(4100, "Internal Error: " + e.Message);
  return e;
}

// _exit does not flush the stdio buffers, so the log and both streams are flushed by hand first.
void Exit(int status) {
  g_exitMutex.lock();  // never released: the process ends below
  logger::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

void ExitError(const ProgramError& e) {
  std::string text = ExitRecord(e).ToJson() + "\n";
  // The same mutex as in Exit, so whichever thread comes first decides the status, and at most one
  // error record is printed.
  g_exitMutex.lock();
  logger::Flush();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(1);
}

Result<> MkDir(const std::string& path) { return MkDirCommon(nullptr, path); }

Result<> MkDir(const Context& ctx, const std::string& path) { return MkDirCommon(&ctx, path); }

// The order matters: MkDir makes no parents, so Templates can only be created once the root
// exists.
Result<> CreateRootFolder() {
  if (auto r = MkDir(config::ROOT_PATH.load()); !r) return r;
  return MkDir(GetTemplateDirPath());
}

void SetUIHandle(void* handle) {
  g_wh.store(handle);
  logger::L().Debugf("Set UI pointer {}", fmt::ptr(handle));
}

void* UIHandle() { return g_wh.load(); }

// Built from ROOT_PATH on each call, so a changed root applies from the next call on.
std::string GetTemplateDirPath() { return config::ROOT_PATH.load() + "/Templates"; }

std::string GetCoinTemplatePath() { return GetTemplateDirPath() + "/userbg.png"; }

}  // namespace zm::core
