// The template refresh from backassets.
#include "core/assets.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/core.hpp"
#include "logger/logger.hpp"
#include "utils/utils.hpp"

namespace zm::core {

namespace {

// Reads errno when called, so it has to run before another system call can overwrite the value.
std::string Errno() { return std::strerror(errno); }

// Closes the descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // A copy would give two owners the same descriptor number, and the second close could hit a file
  // opened in between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Copies everything from in (from its current position) to out; false with errno on failure.
bool CopyAll(int in, int out) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A read of zero bytes is the end of the input, so an empty source copies successfully.
    if (n == 0) return true;
    const char* p = buf;
    // A write may take fewer bytes than offered. If 65536 were read and 40000 written, p moves on
    // by 40000 and the loop writes the remaining 25536.
    while (n > 0) {
      ssize_t w = ::write(out, p, static_cast<size_t>(n));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += w;
      n -= w;
    }
  }
}

// Together with the process id this gives every attempt its own temporary name, across threads and
// across processes.
std::atomic<unsigned> g_tmpSeq{0};

// Writes the source's content to a temporary file beside the target and renames it over the
// target: a failed copy leaves the old file, and a symlink at the target is replaced, never
// followed. Logs the failures; true when the target now holds the content.
bool ReplaceWithCopy(const std::string& source, int srcFd, const std::string& dstDir, const std::string& name) {
  const auto& log = logger::L();
  std::string target = dstDir + "/" + name;
  std::string tmp;
  int fd = -1;
  // Only a name that is already taken is worth another try. Any other failure, such as a missing
  // folder, would repeat, so the loop ends at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = fmt::format("{}/.{}.tmp-{}-{}", dstDir, name, ::getpid(), g_tmpSeq.fetch_add(1));
    // O_EXCL makes the open fail on an existing name, even a symlink, so nothing that was there
    // before is written to.
    fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    log.Warnf("Failed to create file {}: {}", target, Errno());
    return false;
  }
  Fd out(fd);
  // The data is forced to disk before the rename. Otherwise a crash could leave the target's name
  // on a file whose content was not yet stored.
  if (!CopyAll(srcFd, out.get()) || ::fsync(out.get()) != 0) {
    // The text is taken before unlink, which may change errno.
    std::string e = Errno();
    ::unlink(tmp.c_str());
    log.Warnf("Failed to copy file {}: {}", source, e);
    return false;
  }
  // Both names are in the same folder, so the rename stays within one file system and swaps the
  // file in one step; a reader sees the old content or the new.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    std::string e = Errno();
    ::unlink(tmp.c_str());
    log.Warnf("Failed to create file {}: {}", target, e);
    return false;
  }
  return true;
}

// readdir gives no fixed order, so the names are sorted to make the refresh and its log the same
// on every run.
std::vector<std::string> ListNames(DIR* d) {
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Brings one file up to date: copied when missing, left alone when the MD5 sums match, otherwise
// replaced. Each failure is logged and ends the work on this name only.
void RefreshOne(const std::string& srcDir, const std::string& dstDir, const std::string& name) {
  const auto& log = logger::L();
  std::string source = srcDir + "/" + name;
  std::string target = dstDir + "/" + name;
  log.Debugf("Found {}. Dst {}", source, target);

  // Only regular files are shipped templates: folders, devices and pipes are skipped.
  Fd src(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!src) {
    log.Warnf("Unable to read {}, skipping it: {}", source, Errno());
    return;
  }
  // The type is checked on the open descriptor, so the file examined is the one copied. The
  // non-blocking open before it keeps a pipe without a writer from hanging the start.
  struct stat sst{};
  if (::fstat(src.get(), &sst) != 0) {
    log.Warnf("Unable to read {}, skipping it: {}", source, Errno());
    return;
  }
  if (!S_ISREG(sst.st_mode)) {
    log.Warnf("Unable to read {}, skipping it: {}", source, "not a regular file");
    return;
  }

  struct stat tst{};
  // lstat looks at the link itself, so a dangling symlink counts as present and goes on to the
  // link branch.
  bool missing = ::lstat(target.c_str(), &tst) != 0 && errno == ENOENT;
  if (missing) {
    log.Debugf("Copying file {} to Templates", source);
    if (ReplaceWithCopy(source, src.get(), dstDir, name)) log.Debugf("Copied {}", source);
    return;
  }

  std::string srcSum;
  std::string dstSum;
  if (S_ISLNK(tst.st_mode)) {
    // A link planted in Templates is replaced by the shipped file, never read through.
    dstSum.clear();
  } else {
    Fd dst(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!dst) {
      log.Warnf("Unable to read {}, skipping it: {}", target, Errno());
      return;
    }
    struct stat dst2{};
    if (::fstat(dst.get(), &dst2) != 0 || !S_ISREG(dst2.st_mode)) {
      log.Warnf("Unable to read {}, skipping it: {}", target, "not a regular file");
      return;
    }
    auto s = utils::GetMD5File(src.get());
    if (!s) {
      log.Warnf("Cant get md5 for {}", source);
      return;
    }
    auto t = utils::GetMD5File(dst.get());
    if (!t) {
      log.Warnf("Cant get md5 for {}", target);
      return;
    }
    srcSum = *s;
    dstSum = *t;
    // Equal sums end the work here, so an unchanged template is not rewritten at each start.
    if (srcSum == dstSum) {
      log.Debugf("File hash {}:{}", srcSum, dstSum);
      return;
    }
  }

  log.Debugf("Updating {}", source);
  // CopyAll starts at the current position, so the source is rewound after hashing; otherwise the
  // copy could lack its beginning.
  if (::lseek(src.get(), 0, SEEK_SET) != 0) {
    log.Warnf("Failed to seek file {}", target);
    return;
  }
  // Empty only after the link branch, which hashed nothing. The sum is wanted for the last log
  // line, and computing it moves the position, hence the second rewind.
  if (srcSum.empty()) {
    auto s = utils::GetMD5File(src.get());
    if (!s) {
      log.Warnf("Cant get md5 for {}", source);
      return;
    }
    srcSum = *s;
    if (::lseek(src.get(), 0, SEEK_SET) != 0) {
      log.Warnf("Failed to seek file {}", target);
      return;
    }
  }
  if (ReplaceWithCopy(source, src.get(), dstDir, name)) {
    log.Debugf("Replaced {}", source);
    log.Debugf("File hash {}:{}", srcSum, dstSum);
  }
}

}  // namespace

void UpdateAssetsFrom(const std::string& srcDir, const std::string& dstDir) {
  DIR* d = ::opendir(srcDir.c_str());
  if (d == nullptr) {
    logger::L().Warnf("Can't read original assets dir {}: {}", srcDir, Errno());
    return;
  }
  // All names are collected and the folder closed before the first file is handled.
  std::vector<std::string> names = ListNames(d);
  ::closedir(d);
  for (const auto& n : names) RefreshOne(srcDir, dstDir, n);
}

Result<> UpdateAssets() {
  std::string dstDir = GetTemplateDirPath();
  auto exe = utils::ExecutablePath();
  if (!exe) {
    logger::L().Debugf("Failed to get exec path: {}", exe.error().Message);
    return Fail(4097, "Failed to get exec path");
  }
  std::string exeDir = *exe;
  auto slash = exeDir.rfind('/');
  // Cuts the file name off: "/opt/zm/app" gives "/opt/zm", "/app" gives "/", and a bare "app"
  // gives ".".
  exeDir = slash == std::string::npos ? "." : (slash == 0 ? "/" : exeDir.substr(0, slash));
  logger::L().Debugf("Exec path {}: {}", exeDir, dstDir);
  UpdateAssetsFrom(exeDir + "/backassets", dstDir);
  return {};
}

}  // namespace zm::core
