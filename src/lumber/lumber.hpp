// The rotating log-file writer. Each Write appends one whole line to the current file; when the
// next line would pass the size limit the file is renamed to a backup named by the time
// (stem-2024-11-19T13-03-07.045.ext) and a new file is started. A background task per writer
// deletes backups beyond the count and age limits and packs the others into zip archives when
// compression is on. Only files named as this writer's backups are ever touched.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "perror/perror.hpp"

namespace zm::lumber {

inline constexpr int64_t kMegabyte = 1024 * 1024;

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Settings, read at every use; set them before the first Write.
  std::string Filename;     // path of the current log file
  int MaxSize = 100;        // size limit in mebibytes
  int MaxAge = 0;           // days a backup is kept; 0: no age limit
  int MaxBackups = 0;       // backups kept; 0: no count limit
  bool LocalTime = false;   // backup names in local time (else UTC)
  bool Compress = false;    // backups packed into zip archives

  // Test seams: the size limit in bytes (0: MaxSize mebibytes) and the clock that stamps
  // backup names and ages them.
  int64_t MaxBytes = 0;
  Clock Now;
  // Test seam: called on the cleanup task with a backup's path before it is packed.
  std::function<void(const std::string&)> BeforeCompress;
  // How long rotations must pause before the cleanup task packs backups. While a burst of lines
  // rotates the file every few seconds, the backups that the count limit would remove right after
  // are never packed; removals are not delayed.
  std::chrono::milliseconds PackQuiet{2000};

  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  // Stops the cleanup task (the program itself never destroys its writers).
  ~Logger();

  // Appends one whole line. Returns the bytes written.
  Result<size_t> Write(std::string_view data);
  // Closes the current file and starts a new one.
  Result<> Rotate();
  // Closes the current file.
  Result<> Close();

  // One cleanup pass, run on the calling thread (the cleanup task runs the same).
  Result<> CleanupPass();
  // Blocks until the cleanup task has no signal pending, no pass running and no backup waiting
  // to be packed; the packing is done at once, without waiting for rotations to pause.
  void WaitForCleanup();

  // The backup name for a time: stem-time.ext in the current file's folder.
  std::string BackupName(std::chrono::system_clock::time_point t) const;

  // A backup of this writer found in its folder.
  struct Backup {
    std::string name;  // file name without folder
    std::chrono::system_clock::time_point time;
  };
  // This writer's backups, newest first.
  Result<std::vector<Backup>> ListBackups() const;

 private:
  void RemoveUnfinishedArchives() const;
  int64_t Max() const;
  std::chrono::system_clock::time_point CurrentTime() const;
  Result<> OpenExistingOrNew(size_t writeLen);
  Result<> OpenNew();
  Result<> CloseFile();
  Result<> RotateLocked();
  std::string NextBackupName();
  void Mill();
  void MillLoop(std::stop_token st);
  // A pass; with pack off, backups are removed but none is packed. unpacked: whether a backup
  // was left to pack.
  Result<> Pass(bool pack, bool* unpacked);

  std::mutex mu_;  // serialises Write, Rotate and Close
  int fd_ = -1;
  int64_t size_ = 0;
  std::optional<std::chrono::system_clock::time_point> lastBackup_;

  std::mutex millMu_;
  std::condition_variable_any millCv_;
  bool millPending_ = false;
  bool millRunning_ = false;
  bool packDue_ = false;  // a pass left backups to pack once rotations pause
  bool packNow_ = false;  // WaitForCleanup asks for them to be packed at once
  std::chrono::steady_clock::time_point lastSignal_{};
  std::jthread mill_;  // started the first time it is woken
};

// Parses "2006-01-02T15-04-05.000" as UTC; none when it is not a valid time of that form.
std::optional<std::chrono::system_clock::time_point> ParseBackupTime(std::string_view text);

}  // namespace zm::lumber
