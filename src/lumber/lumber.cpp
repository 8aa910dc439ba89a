// The rotating log-file writer.
#include "lumber/lumber.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

namespace zm::lumber {

namespace {

using std::chrono::system_clock;
using Millis = std::chrono::milliseconds;

constexpr std::string_view kZipSuffix = ".zip";
// The single entry of every archive, whatever the backup's own name.
constexpr const char* kZipEntryName = "main.log";

// Reads the current errno, so it must run before another system call can change it; callers that
// still have a descriptor to close take this text first.
std::string Errno() { return std::strerror(errno); }

std::unexpected<ProgramError> Err(std::string msg) { return Fail(4100, std::move(msg)); }

// "logs/main.log" gives "logs", "/main.log" gives "/" and a bare "main.log" gives ".", so the
// result can be opened as a folder in each case. "/" and "." map to themselves, which is what ends
// the recursion in MkdirAll.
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

// The file name splits at its last "." into a stem and an extension that keeps the point.
void StemExt(const std::string& path, std::string& stem, std::string& ext) {
  // Splitting the base name rather than the whole path keeps a dot in a folder name out of it:
  // "app.d/main" has the stem "main" and an empty extension, "app.d/main.log" has "main" and
  // ".log".
  std::string base = BaseOf(path);
  auto p = base.rfind('.');
  if (p == std::string::npos) {
    stem = base;
    ext.clear();
  } else {
    stem = base.substr(0, p);
    ext = base.substr(p);
  }
}

// lstat does not follow links, so a dangling symbolic link also counts as a taken name.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates the folder and its missing parents with mode.
bool MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    // stat succeeded here, so errno is set by hand for the caller, which builds its message from
    // it.
    errno = ENOTDIR;
    return false;
  }
  std::string parent = DirOf(dir);
  if (parent != dir && !MkdirAll(parent, mode)) return false;
  // EEXIST is accepted because someone else may create the folder between the stat above and this
  // call.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
  return true;
}

// write may take fewer bytes than asked, so the loop moves on by what was taken; a call
// interrupted by a signal is repeated. On false, errno still holds the cause and part of the data
// may already be in the file.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string ZipErrorText(zip_error_t* ze) { return zip_error_strerror(ze); }

// Packs src into an archive at dst holding the one entry, written into the open dstFd.
Result<> ZipInto(const std::string& src, int dstFd) {
  zip_error_t ze;
  zip_error_init(&ze);
  // An empty in-memory source that libzip fills with the archive, so the whole compressed result
  // is held in memory until it is copied to dstFd.
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (out == nullptr) {
    std::string e = ZipErrorText(&ze);
    zip_error_fini(&ze);
    return Err(fmt::format("failer to create zip writer: {}", e));
  }
  // A second reference: the opened archive takes over one and releases it on zip_close or
  // zip_discard, while the other keeps the buffer readable afterwards. If the open fails, nothing
  // was taken over and both references are released here.
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &ze);
  if (za == nullptr) {
    std::string e = ZipErrorText(&ze);
    zip_error_fini(&ze);
    zip_source_free(out);
    zip_source_free(out);
    return Err(fmt::format("failer to create zip writer: {}", e));
  }
  zip_error_fini(&ze);
  // Only names the file, from offset 0 to its end; the contents are read during zip_close, so src
  // must stay in place until then.
  zip_source_t* in = zip_source_file(za, src.c_str(), 0, -1);
  zip_int64_t idx = in ? zip_file_add(za, kZipEntryName, in, ZIP_FL_ENC_UTF_8) : -1;
  if (idx < 0) {
    std::string e = zip_strerror(za);
    // The archive owns the input source only once zip_file_add has succeeded; before that it has
    // to be freed here.
    if (in) zip_source_free(in);
    zip_discard(za);
    zip_source_free(out);
    return Err(fmt::format("failer to create zip writer: {}", e));
  }
  // The fastest deflate: a log packs to about a sixth of its size at a fraction of the default
  // level's work, and the packing runs while the wallet works.
  zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
  // Reading, compressing and writing to the buffer all happen in this call. On failure the archive
  // is still open, so it must be discarded as well.
  if (zip_close(za) != 0) {
    std::string e = zip_strerror(za);
    zip_discard(za);
    zip_source_free(out);
    return Err(fmt::format("failed to compress log file: {}", e));
  }
  // The archive now lies in the buffer source: copy it into the file.
  Result<> res;
  if (zip_source_open(out) != 0) {
    res = Err("failed to compress log file: cannot read archive buffer");
  } else {
    uint8_t buf[64 * 1024];
    for (;;) {
      zip_int64_t n = zip_source_read(out, buf, sizeof buf);
      if (n < 0) {
        res = Err("failed to compress log file: cannot read archive buffer");
        break;
      }
      if (n == 0) break;
      if (!WriteAll(dstFd, buf, static_cast<size_t>(n))) {
        res = Err(fmt::format("failed to compress log file: {}", Errno()));
        break;
      }
    }
    zip_source_close(out);
  }
  zip_source_free(out);
  return res;
}

// The temporary an archive is written under, beside its final name: hidden, so that no listing of
// backups counts it, and known to the cleanup, which removes what an interrupted pass left.
constexpr std::string_view kTempSuffix = ".tmp";
// "logs/main-X.log.zip" becomes "logs/.main-X.log.zip.tmp". Staying in the same folder lets the
// later rename replace the name in one step, and the leading dot fails the "main-" prefix test in
// ListBackups.
std::string TempArchiveName(const std::string& dst) {
  auto slash = dst.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : dst.substr(0, slash + 1);
  return dir + "." + dst.substr(slash == std::string::npos ? 0 : slash + 1) + std::string(kTempSuffix);
}

// Compresses one backup into name + ".zip" and removes the backup. The archive is written to a
// temporary name, made durable and renamed into place; the backup goes only after that, so a stop
// at any point leaves the backup or a whole archive (or both: the next pass finishes the job).
Result<> CompressLogFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Err(fmt::format("failed to open log file: {}", Errno()));
  struct stat st{};
  if (::fstat(in, &st) != 0) {
    std::string e = Errno();
    ::close(in);
    return Err(fmt::format("failed to stat log file: {}", e));
  }
  const std::string tmp = TempArchiveName(dst);
  // O_TRUNC lets a temporary left under the same name be reused instead of blocking this backup.
  int out = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    std::string e = Errno();
    ::close(in);
    return Err(fmt::format("failed to open compressed log file: {}", e));
  }
  ::fchmod(out, st.st_mode & 07777);  // the backup's permissions, whatever the creation mask
  Result<> r = ZipInto(src, out);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete archive, with the backup already removed.
  if (r && ::fsync(out) != 0) r = Err(fmt::format("failed to compress log file: {}", Errno()));
  // close can report a late write error, so its result counts too. The else branch closes the
  // descriptor after an earlier failure, so it is closed once on either path.
  if (r && ::close(out) != 0) r = Err(fmt::format("failed to compress log file: {}", Errno()));
  else if (!r) ::close(out);
  ::close(in);
  // Replaces an archive already at dst, as when an earlier pass stopped between the rename and the
  // removal of the backup.
  if (r && ::rename(tmp.c_str(), dst.c_str()) != 0) r = Err(fmt::format("failed to compress log file: {}", Errno()));
  if (r) {
    if (int d = ::open(DirOf(dst).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
      (void)::fsync(d);  // the archive's name is durable before the backup goes
      ::close(d);
    }
  }
  if (r && ::unlink(src.c_str()) != 0) r = Err(fmt::format("failed to compress log file: {}", Errno()));
  if (!r) {
    ::unlink(tmp.c_str());
    const std::string& m = r.error().Message;
    if (m.rfind("failed to compress log file: ", 0) != 0 && m.rfind("failer to create zip writer: ", 0) != 0)
      return Err("failed to compress log file: " + m);
  }
  return r;
}

// Writes the 23-character stamp that ParseBackupTime reads back; the two forms must change
// together, or the cleanup no longer recognises the backups.
std::string FormatStamp(system_clock::time_point t, bool local) {
  auto ms = std::chrono::duration_cast<Millis>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  // Division rounds toward zero, so times before 1970 need a correction: -1 ms gives secs 0 and
  // frac -1, which become secs -1 and frac 999.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (local) localtime_r(&tt, &tm);
  else gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// Does no bounds check of its own: the caller must make sure that at + n lies within s, as
// ParseBackupTime does by testing the length first.
bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

// Decides which files count as backups. "2024-11-19T14-03-07.045" is accepted, while the "old" of
// "main-old.log" is not, so such a file is neither counted, removed nor compressed.
std::optional<system_clock::time_point> ParseBackupTime(std::string_view s) {
  // 2006-01-02T15-04-05.000
  if (s.size() != 23) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' || s[16] != '-' || s[19] != '.') return std::nullopt;
  int y, mo, d, h, mi, se, ms;
  if (!Digits(s, 0, 4, y) || !Digits(s, 5, 2, mo) || !Digits(s, 8, 2, d) || !Digits(s, 11, 2, h) ||
      !Digits(s, 14, 2, mi) || !Digits(s, 17, 2, se) || !Digits(s, 20, 3, ms))
    return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  // ok() rejects dates that are not in the calendar, such as month 13 or 30 February.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  return std::chrono::time_point_cast<system_clock::duration>(
      std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(se) +
      Millis(ms));
}

// The cleanup thread is stopped and joined first because its pass uses this object's members. A
// pass already running is finished, so destruction can take as long as a compression; backups
// still waiting for the quiet period stay unpacked on disk.
Logger::~Logger() {
  if (mill_.joinable()) {
    mill_.request_stop();
    millCv_.notify_all();
    mill_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

// MaxBytes, when positive, takes precedence over MaxSize. The widening to 64 bits comes before the
// multiplication, so a large MaxSize does not overflow an int.
int64_t Logger::Max() const { return MaxBytes > 0 ? MaxBytes : int64_t{MaxSize} * kMegabyte; }

system_clock::time_point Logger::CurrentTime() const { return Now ? Now() : system_clock::now(); }

std::string Logger::BackupName(system_clock::time_point t) const {
  std::string stem, ext;
  StemExt(Filename, stem, ext);
  return DirOf(Filename) + "/" + stem + "-" + FormatStamp(t, LocalTime) + ext;
}

// A backup name made now. Two rotations within one millisecond (or a name already taken by an
// earlier run) move the time on by a millisecond, so no older backup is ever overwritten and
// the name keeps the form that the cleanup counts, ages and compresses.
std::string Logger::NextBackupName() {
  // Cut to the millisecond the name can show, so that two calls at .0451 and .0459 compare as
  // equal. If the last backup was .045 and the clock says .045 or earlier, the new one becomes
  // .046, which also keeps names ascending when the clock is set back.
  auto t = std::chrono::time_point_cast<Millis>(CurrentTime());
  if (lastBackup_ && t <= *lastBackup_) t = std::chrono::time_point_cast<Millis>(*lastBackup_) + Millis(1);
  std::string name = BackupName(t);
  // The archive's name is tested too, since a backup already compressed exists only under name +
  // ".zip".
  while (Exists(name) || Exists(name + std::string(kZipSuffix))) {
    t += Millis(1);
    name = BackupName(t);
  }
  lastBackup_ = t;
  return name;
}

// Opens the file on first use, rotates when the data would not fit, then appends. The data goes
// whole into one file unless a write fails midway. The lock is held throughout, so lines from
// several threads do not mix.
Result<size_t> Logger::Write(std::string_view data) {
  std::lock_guard g(mu_);
  int64_t len = static_cast<int64_t>(data.size());
  // Tested before anything is opened, since rotating could not make room for data larger than an
  // empty file's limit. A length equal to the limit is allowed.
  if (len > Max()) return Err(fmt::format("write length {} exceeds maximum file size {}", len, Max()));
  if (fd_ < 0) {
    if (auto r = OpenExistingOrNew(data.size()); !r) return std::unexpected(r.error());
  }
  if (size_ + len > Max()) {
    if (auto r = RotateLocked(); !r) return std::unexpected(r.error());
  }
  const char* p = data.data();
  size_t left = data.size();
  size_t written = 0;
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = Errno();
      // Bytes written before the error are in the file, so they count toward its size for the next
      // rotation check.
      size_ += static_cast<int64_t>(written);
      return Err(fmt::format("write {}: {}", Filename, e));
    }
    p += n;
    left -= static_cast<size_t>(n);
    written += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(written);
  return written;
}

Result<> Logger::Rotate() {
  std::lock_guard g(mu_);
  return RotateLocked();
}

// Not final: a later Write finds no open descriptor and opens the file again.
Result<> Logger::Close() {
  std::lock_guard g(mu_);
  return CloseFile();
}

Result<> Logger::CloseFile() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before closing, so a failed close does not leave a stale descriptor that a later Write
  // or the destructor would use.
  fd_ = -1;
  if (::close(fd) != 0) return Err(fmt::format("close {}: {}", Filename, Errno()));
  return {};
}

// The caller must hold mu_. The cleanup is signalled after the rename in OpenNew, so its pass can
// see the new backup.
Result<> Logger::RotateLocked() {
  if (auto r = CloseFile(); !r) return r;
  if (auto r = OpenNew(); !r) return r;
  Mill();
  return {};
}

Result<> Logger::OpenExistingOrNew(size_t writeLen) {
  // Signalled on opening as well, so backups and temporaries left by an earlier run are handled
  // without waiting for a rotation.
  Mill();
  struct stat st{};
  if (::stat(Filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return Err(fmt::format("error getting log file info: {}", Errno()));
  }
  // Rotates already when the limit is reached exactly, unlike the check in Write. With a limit of
  // 100 and 60 bytes on disk, a write of 40 rotates here, but is appended when the file is already
  // open.
  if (static_cast<int64_t>(st.st_size) + static_cast<int64_t>(writeLen) >= Max()) return RotateLocked();
  int fd = ::open(Filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that exists but cannot be opened for appending is moved aside as a backup and a new one
  // started.
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = static_cast<int64_t>(st.st_size);
  return {};
}

// Expects mu_ held and no open descriptor, as fd_ is overwritten. If creation fails after the
// rename, fd_ stays negative and the next Write finds no file and tries again.
Result<> Logger::OpenNew() {
  if (!MkdirAll(DirOf(Filename), 0744)) return Err(fmt::format("can't make directories for new logfile: {}", Errno()));
  mode_t mode = 0644;
  struct stat st{};
  if (::stat(Filename.c_str(), &st) == 0) {
    // The new file asks for the permissions of the one it replaces; 0644 applies when there was
    // none.
    mode = st.st_mode & 07777;
    std::string backup = NextBackupName();
    if (::rename(Filename.c_str(), backup.c_str()) != 0) return Err(fmt::format("can't rename log file: {}", Errno()));
  }
  int fd = ::open(Filename.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Err(fmt::format("can't open new logfile: {}", Errno()));
  fd_ = fd;
  size_ = 0;
  return {};
}

// Wakes the cleanup task, starting it the first time; never waits. Signals that arrive while
// one is pending merge into it.
void Logger::Mill() {
  // Taken while the writer holds mu_. The cleanup thread does not take mu_, so this order cannot
  // deadlock, and millMu_ is free during a pass, so a writer does not wait for a compression.
  std::lock_guard g(millMu_);
  if (!mill_.joinable()) mill_ = std::jthread([this](std::stop_token st) { MillLoop(st); });
  millPending_ = true;
  lastSignal_ = std::chrono::steady_clock::now();
  millCv_.notify_all();
}

// Alternates between waiting and running one pass. A pass soon after a signal only removes files
// and notes whether backups remain to be packed; the packing follows once PackQuiet has gone by
// without a new signal, or at once when WaitForCleanup asks.
void Logger::MillLoop(std::stop_token st) {
  std::unique_lock lk(millMu_);
  for (;;) {
    if (packDue_ && !packNow_) {
      // Backups wait to be packed: until rotations pause, a new signal, or WaitForCleanup.
      const auto due = lastSignal_ + PackQuiet;
      // Three ways out: a signal, which moves lastSignal_ and so restarts the quiet period; a
      // packing request; or the deadline, after which the test below allows packing.
      millCv_.wait_until(lk, st, due, [this] { return millPending_ || packNow_; });
      if (st.stop_requested()) return;
    } else if (!packDue_) {
      // Returns false only when a stop is requested with nothing pending, so a signal given before
      // the stop still gets its pass.
      if (!millCv_.wait(lk, st, [this] { return millPending_ || packNow_; })) return;
    }
    const bool pack = packNow_ || std::chrono::steady_clock::now() - lastSignal_ >= PackQuiet;
    // Cleared before the pass, not after, so a signal that arrives while it runs leads to another
    // pass instead of being lost.
    millPending_ = false;
    packNow_ = false;
    millRunning_ = true;
    lk.unlock();
    bool unpacked = false;
    (void)Pass(pack, &unpacked);  // a pass's error is dropped; the next pass tries again
    lk.lock();
    // A packing pass leaves unpacked false even if a compression failed. That keeps the loop and
    // WaitForCleanup from retrying endlessly; the backup is listed again after the next signal.
    packDue_ = unpacked;
    millRunning_ = false;
    millCv_.notify_all();
  }
}

// Skips the quiet period by asking for packing now, then waits until nothing is pending, due or
// running. The loop checks again after each wake-up because a rotation meanwhile can add work.
// Returns at once if the cleanup was never signalled.
void Logger::WaitForCleanup() {
  std::unique_lock lk(millMu_);
  for (;;) {
    if (packDue_ && !packNow_) {
      packNow_ = true;
      millCv_.notify_all();
    }
    if (!millPending_ && !millRunning_ && !packDue_ && !packNow_) return;
    millCv_.wait(lk);
  }
}

Result<std::vector<Logger::Backup>> Logger::ListBackups() const {
  std::string dir = DirOf(Filename);
  std::string stem, ext;
  StemExt(Filename, stem, ext);
  std::string prefix = stem + "-";
  std::string zipExt = ext + std::string(kZipSuffix);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Err(fmt::format("can't read log file directory: {}", Errno()));
  std::vector<Backup> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    struct stat st{};
    // Links are judged as themselves and not followed; folders and entries that have vanished
    // since the listing are passed over.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    std::optional<system_clock::time_point> t;
    // The longer ending is tried first. For "main.log", "main-2024-11-19T14-03-07.045.log.zip"
    // loses "main-" and ".log.zip", leaving the stamp to parse.
    if (rest.size() >= zipExt.size() && rest.substr(rest.size() - zipExt.size()) == zipExt) {
      t = ParseBackupTime(rest.substr(0, rest.size() - zipExt.size()));
    }
    if (!t && rest.size() >= ext.size() && rest.substr(rest.size() - ext.size()) == ext) {
      t = ParseBackupTime(rest.substr(0, rest.size() - ext.size()));
    }
    if (t) out.push_back({name, *t});
  }
  ::closedir(d);
  // Newest first, which the counting in Pass relies on. At equal times the longer name sorts
  // first, so an archive comes directly before its backup.
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) {
    if (a.time != b.time) return a.time > b.time;
    return a.name > b.name;
  });
  return out;
}

// The temporaries of archives whose pass was interrupted: their backups are still in place and
// are compressed again.
void Logger::RemoveUnfinishedArchives() const {
  std::string stem, ext;
  StemExt(Filename, stem, ext);
  const std::string prefix = "." + stem + "-";
  const std::string suffix = ext + std::string(kZipSuffix) + std::string(kTempSuffix);
  DIR* d = ::opendir(DirOf(Filename).c_str());
  if (d == nullptr) return;
  // Names are gathered first and removed after the scan, so the folder is not changed while it is
  // being read.
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() > prefix.size() + suffix.size() && n.starts_with(prefix) && n.ends_with(suffix))
      stale.emplace_back(n);
  }
  for (const auto& n : stale) ::unlinkat(::dirfd(d), n.c_str(), 0);
  ::closedir(d);
}

// Runs on the caller's thread and packs without waiting for a quiet period; unlike the background
// task, it returns the first error.
Result<> Logger::CleanupPass() { return Pass(true, nullptr); }

// Sorts the backups into those to remove and those to compress, then acts. With pack false it only
// removes, and reports through unpacked whether compression is still due. It reads the settings
// without a lock, so they must not change while a pass may run.
Result<> Logger::Pass(bool pack, bool* unpacked) {
  if (MaxBackups == 0 && MaxAge == 0 && !Compress) return {};
  auto listed = ListBackups();
  if (!listed) return std::unexpected(listed.error());
  std::vector<Backup> files = std::move(*listed);
  std::vector<Backup> remove, compress;

  if (MaxBackups > 0 && static_cast<size_t>(MaxBackups) < files.size()) {
    // A backup and its archive of the same name count as one.
    std::set<std::string> preserved;
    std::vector<Backup> remaining;
    // With MaxBackups 2 and the list A.zip, A, B, C, the set grows to {A}, {A}, {A, B}, {A, B, C}:
    // the first three files stay and C is removed.
    for (auto& f : files) {
      std::string n = f.name;
      if (n.size() >= kZipSuffix.size() && n.compare(n.size() - kZipSuffix.size(), kZipSuffix.size(), kZipSuffix) == 0)
        n.resize(n.size() - kZipSuffix.size());
      preserved.insert(n);
      if (preserved.size() > static_cast<size_t>(MaxBackups)) remove.push_back(f);
      else remaining.push_back(f);
    }
    files = std::move(remaining);
  }
  if (MaxAge > 0) {
    // MaxAge counts days of 24 hours. Only files that passed the count limit are tested, so no
    // file is put on the removal list twice.
    auto cutoff = CurrentTime() - std::chrono::hours(24) * MaxAge;
    std::vector<Backup> remaining;
    for (auto& f : files) {
      if (f.time < cutoff) remove.push_back(f);
      else remaining.push_back(f);
    }
    files = std::move(remaining);
  }
  if (Compress) {
    // A backup whose archive already exists is taken too: it is packed again over that archive and
    // then removed, which completes an interrupted pass.
    for (auto& f : files) {
      const std::string& n = f.name;
      if (!(n.size() >= kZipSuffix.size() &&
            n.compare(n.size() - kZipSuffix.size(), kZipSuffix.size(), kZipSuffix) == 0))
        compress.push_back(f);
    }
  }

  std::string dir = DirOf(Filename);
  Result<> first;
  RemoveUnfinishedArchives();
  for (auto& f : remove) {
    // A failure does not stop the pass; the remaining files are still handled and the first error
    // is the one returned.
    if (::unlink((dir + "/" + f.name).c_str()) != 0 && first) first = Err(fmt::format("remove {}: {}", f.name, Errno()));
  }
  if (!pack) {
    if (unpacked) *unpacked = !compress.empty();
    return first;
  }
  for (auto& f : compress) {
    std::string src = dir + "/" + f.name;
    if (BeforeCompress) BeforeCompress(src);
    auto r = CompressLogFile(src, src + std::string(kZipSuffix));
    if (!r && first) first = r;
  }
  return first;
}

}  // namespace zm::lumber
