#include "locations/durable.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "utils/utils.hpp"

namespace zm::durable {

namespace {

std::mutex hookMu;
std::function<bool(const std::string&)> writeHook;

bool WriteAllowed(const std::string& finalPath) {
  std::lock_guard g(hookMu);
  return !writeHook || writeHook(finalPath);
}

std::unexpected<ProgramError> Errno(int e, const std::string& what) {
  return Fail(4100, what + ": " + std::strerror(e));
}

std::string TempName(const std::string& finalPath) {
  return DirOf(finalPath) + "/." + BaseOf(finalPath) + ".tmp-" + utils::ToHex(utils::GenerateRandomBytes(6));
}

// The process's file creation mask, read once (nothing in the wallet changes it); -1 when it
// cannot be read.
int CreationMask() {
  static const int mask = [] {
    FILE* f = std::fopen("/proc/self/status", "re");
    if (f == nullptr) return -1;
    char line[256];
    int m = -1;
    unsigned u = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::sscanf(line, "Umask: %o", &u) == 1) {
        m = static_cast<int>(u & 0777);
        break;
      }
    std::fclose(f);
    return m;
  }();
  return mask;
}

}  // namespace

unsigned Masked(unsigned mode) {
  const int mask = CreationMask();
  return mode & ~(mask < 0 ? 022u : static_cast<unsigned>(mask));
}

namespace {

// Writes data to a new O_EXCL file; on failure removes it. Does not sync.
Result<> WriteNew(const std::string& tmp, const std::string& finalPath, std::span<const uint8_t> data, unsigned mode) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Errno(errno, "open " + tmp);
  // The mode exactly, whatever the creation mask: set again only when the mask took bits of it.
  if (const int mask = CreationMask(); mask < 0 || (static_cast<unsigned>(mask) & mode) != 0) ::fchmod(fd, mode);
  if (!WriteAllowed(finalPath)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Errno(ENOSPC, "write " + tmp);
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Errno(e, "write " + tmp);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Errno(e, "close " + tmp);
  }
  return {};
}

Result<> SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno(errno, "open " + path);
  int r = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (r != 0) return Errno(e, "fsync " + path);
  return {};
}

}  // namespace

namespace {

std::mutex threadHookMu;
std::function<bool()> threadHook;

bool ThreadAllowed() {
  std::lock_guard g(threadHookMu);
  return !threadHook || threadHook();
}

}  // namespace

void SetThreadFaultForTesting(std::function<bool()> allow) {
  std::lock_guard g(threadHookMu);
  threadHook = std::move(allow);
}

void SetWriteFaultForTesting(std::function<bool(const std::string&)> hook) {
  std::lock_guard g(hookMu);
  writeHook = std::move(hook);
}

std::string DirOf(const std::string& path) {
  auto p = path.rfind('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}

std::string BaseOf(const std::string& path) {
  auto p = path.rfind('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

int EachName(const std::string& dir, const std::function<void(std::string_view name)>& fn) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (!(n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))) fn(std::string_view(n));
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  return err;
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void ForEachAtOnce(size_t n, const std::function<void(size_t)>& work) {
  auto run = [&](size_t first, size_t step) {
    for (size_t i = first; i < n; i += step) work(i);
  };
  // A thread per 64 items, at most 8: a few items run on the calling thread alone.
  const size_t threads = std::min<size_t>(8, (n + 63) / 64);
  if (threads <= 1) {
    run(0, 1);
    return;
  }
  std::vector<std::jthread> pool;
  pool.reserve(threads - 1);
  // A thread the system refuses (at its thread limit) leaves its share to the calling thread.
  size_t started = 1;
  try {
    for (; started < threads; started++) {
      if (!ThreadAllowed()) break;
      pool.emplace_back(run, started, threads);
    }
  } catch (const std::system_error&) {
  }
  run(0, threads);
  for (size_t t = started; t < threads; t++) run(t, threads);
  pool.clear();  // joins
}

namespace {

// The descriptors held now, under the process-wide budget.
std::atomic<size_t> g_held{0};

// The closer: one thread, started at the first use, that closes what it is handed in order.
class Closer {
 public:
  void Add(std::vector<int> fds) {
    std::lock_guard lk(mu_);
    for (int fd : fds)
      if (fd >= 0) queue_.push_back(fd);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    cv_.notify_one();
  }

 private:
  void Run(std::stop_token st) {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, st, [&] { return !queue_.empty(); });
      if (queue_.empty()) return;
      std::vector<int> batch;
      batch.swap(queue_);
      lk.unlock();
      for (int fd : batch) CloseHeld(fd);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<int> queue_;
  std::jthread thread_;
};

}  // namespace

bool TakeHeldSlot() {
  const size_t budget = HoldBudget();
  size_t cur = g_held.load();
  while (cur < budget)
    if (g_held.compare_exchange_weak(cur, cur + 1)) return true;
  return false;
}

void GiveBackHeldSlot() { g_held.fetch_sub(1); }

void CloseHeld(int fd) {
  if (fd < 0) return;
  ::close(fd);
  GiveBackHeldSlot();
}

size_t HeldNow() { return g_held.load(); }

void CloseLater(std::vector<int> fds) {
  static Closer* closer = new Closer;  // lives to the process's end: exits never wait for it
  closer->Add(std::move(fds));
}

size_t HoldBudget() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 4096;
  return std::min<size_t>(4096, static_cast<size_t>(rl.rlim_cur) / 4);
}

std::vector<int> RemoveFiles(const std::vector<std::string>& paths) {
  std::vector<int> errs(paths.size(), 0);
  ForEachAtOnce(paths.size(), [&](size_t i) {
    if (::unlink(paths[i].c_str()) != 0) errs[i] = errno;
  });
  return errs;
}

int RenameNoReplace(const std::string& src, const std::string& dst) {
#ifdef SYS_renameat2
  if (::syscall(SYS_renameat2, AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  // File systems without renameat2: a hard link refuses an existing name.
  if (::link(src.c_str(), dst.c_str()) != 0) return errno;
  ::unlink(src.c_str());
  return 0;
}

namespace {
// A temp file beside path renamed over it; with sync, the file before the rename and the folder
// after it are made durable.
Result<> Replace(const std::string& path, std::span<const uint8_t> data, unsigned mode, bool sync) {
  const std::string tmp = TempName(path);
  if (auto r = WriteNew(tmp, path, data, mode); !r) return r;
  if (sync)
    if (auto r = SyncFile(tmp); !r) {
      ::unlink(tmp.c_str());
      return r;
    }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Errno(e, "rename " + path);
  }
  if (sync) SyncDir(DirOf(path));
  return {};
}
}  // namespace

Result<> WriteFileAtomic(const std::string& path, std::span<const uint8_t> data, unsigned mode) {
  return Replace(path, data, mode, true);
}

Result<> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  return WriteFileAtomic(path, utils::AsBytes(data), mode);
}

Result<> ReplaceFile(const std::string& path, std::string_view data, unsigned mode) {
  return Replace(path, utils::AsBytes(data), mode, false);
}

Batch::~Batch() {
  for (auto& e : entries_)
    if (!e.placed && !e.kept) ::unlink(e.tmpPath.c_str());
  for (auto& d : dirs_)
    if (d.fd >= 0) ::close(d.fd);
}

int Batch::dirFd(const std::string& dir) {
  // A batch writes to one or two folders: a short list beats a map.
  for (auto& d : dirs_)
    if (d.path == dir) return d.fd;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  dirs_.push_back({dir, fd});
  return fd;
}

Result<size_t> Batch::Stage(const std::string& finalPath, std::span<const uint8_t> data, unsigned mode, bool replace) {
  Entry e{finalPath, TempName(finalPath), replace, false};
  (void)dirFd(DirOf(finalPath));
  if (auto r = WriteNew(e.tmpPath, finalPath, data, mode); !r) return std::unexpected(r.error());
  entries_.push_back(std::move(e));
  return entries_.size() - 1;
}

std::vector<Result<size_t>> Batch::StageAll(std::span<const File> files) {
  // Names and folders are taken here; only the writes run several at a time.
  std::vector<Entry> entries;
  entries.reserve(files.size());
  for (const auto& f : files) {
    entries.push_back({f.finalPath, TempName(f.finalPath), f.replace, false});
    (void)dirFd(DirOf(f.finalPath));
  }
  std::vector<Result<>> wrote(files.size());
  ForEachAtOnce(files.size(), [&](size_t i) {
    wrote[i] = WriteNew(entries[i].tmpPath, files[i].finalPath, files[i].data, files[i].mode);
  });
  std::vector<Result<size_t>> out;
  out.reserve(files.size());
  for (size_t i = 0; i < files.size(); i++) {
    if (!wrote[i]) {
      out.push_back(std::unexpected(wrote[i].error()));
      continue;
    }
    entries_.push_back(std::move(entries[i]));
    out.push_back(entries_.size() - 1);
  }
  return out;
}

Result<> Batch::Sync() {
  bool pending = false;
  for (auto& e : entries_) pending = pending || !e.placed;
  if (!pending) return {};
  // One syncfs per file system: it writes back and commits every file of the batch together.
  std::vector<dev_t> done;
  bool fallback = false;
  for (auto& d : dirs_) {
    struct stat st{};
    if (d.fd < 0 || ::fstat(d.fd, &st) != 0) {
      fallback = true;
      continue;
    }
    if (std::find(done.begin(), done.end(), st.st_dev) != done.end()) continue;
    if (::syncfs(d.fd) != 0) {
      if (errno == ENOSYS) {
        fallback = true;
        continue;
      }
      return Errno(errno, "syncfs " + d.path);
    }
    done.push_back(st.st_dev);
  }
  if (!fallback) return {};
  for (auto& e : entries_)
    if (!e.placed)
      if (auto r = SyncFile(e.tmpPath); !r) return r;
  return {};
}

int Batch::Place(size_t i) {
  auto& e = entries_[i];
  int r = 0;
  if (e.replace) r = ::rename(e.tmpPath.c_str(), e.finalPath.c_str()) == 0 ? 0 : errno;
  else r = RenameNoReplace(e.tmpPath, e.finalPath);
  if (r == 0) e.placed = true;
  return r;
}

std::vector<int> Batch::PlaceAll(std::span<const size_t> entries) {
  // On disks where a rename over a file waits for the old one to be freed, one after the other
  // they cost a wait each.
  std::vector<int> errs(entries.size(), 0);
  ForEachAtOnce(entries.size(), [&](size_t k) { errs[k] = Place(entries[k]); });
  return errs;
}

void Batch::SyncDirs() {
  std::set<std::string> dirs;
  for (auto& e : entries_)
    if (e.placed) dirs.insert(DirOf(e.finalPath));
  for (auto& d : dirs) {
    int fd = dirFd(d);
    if (fd >= 0) ::fsync(fd);
    else SyncDir(d);
  }
}

}  // namespace zm::durable
