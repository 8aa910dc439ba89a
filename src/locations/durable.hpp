// Durable file writes for files that hold money or state: a new file is written to a temporary
// name in its own folder and renamed into place, so a reader sees the old file or the new one,
// never a partial one. Batches write every file first, make them durable together, then put
// them in place.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "perror/perror.hpp"

namespace zm::durable {

// Failures are ProgramError 4100 with the system's error text.
// Replaces (or creates) path with data: temp file, fsync, rename over, fsync of the folder.
Result<> WriteFileAtomic(const std::string& path, std::span<const uint8_t> data, unsigned mode);
Result<> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);
// The same without the two fsyncs, for a file whose loss in a crash costs nothing but a choice
// made again (a cache): a reader still finds the old whole file or the new one.
Result<> ReplaceFile(const std::string& path, std::string_view data, unsigned mode);

// The mode with the process's file-creation mask taken off, as a plain open(2) would create the
// file: for files whose mode is given "before the creation mask". The writers above apply a
// mode exactly. When the mask cannot be read, 022 is taken off.
unsigned Masked(unsigned mode);

// Puts src at dst only when nothing lies at dst (renameat2 RENAME_NOREPLACE, or link+unlink).
// Returns the errno (0 on success; EEXIST when dst is taken).
int RenameNoReplace(const std::string& src, const std::string& dst);

// Removes every path (unlink), several at a time: on disks where each removal waits for the
// device, one after the other they cost a wait each. One errno per path, in order (0: removed).
std::vector<int> RemoveFiles(const std::vector<std::string>& paths);

// Replaced files held open. A file renamed over while a descriptor holds it is freed only when
// that closes, so a filing keeps the freeing of the files it replaces off its own path by holding
// them and closing them later. One budget serves the whole process, however many filings run at
// once: a descriptor is held only under a slot taken from it (TakeHeldSlot; past the budget the
// file is closed at once), and the slot comes back when the descriptor is closed (CloseHeld,
// CloseLater) or was never kept (GiveBackHeldSlot).
bool TakeHeldSlot();
void GiveBackHeldSlot();
void CloseHeld(int fd);
// Closes held descriptors on a thread of its own and returns at once; each gives its slot back
// once closed. Descriptors below 0 are skipped.
void CloseLater(std::vector<int> fds);
// The size of that budget: a quarter of the process's open-file limit, at most 4096.
size_t HoldBudget();
// How many descriptors are held now.
size_t HeldNow();

// Calls work(i) for every i below n, several at a time (a thread per 64 items, at most 8; a few
// items run on the calling thread alone). work must be safe to run on several threads at once.
void ForEachAtOnce(size_t n, const std::function<void(size_t)>& work);

// fsync of a folder (so renames and creations in it survive a crash). Errors are ignored.
void SyncDir(const std::string& dir);

// One walk of a folder's entry names in the order the folder gives them ("." and ".." left
// out); nothing is sorted, kept or examined beyond the name. Returns the errno of the walk (0 when
// it read to the end; ENOENT when the folder is absent).
int EachName(const std::string& dir, const std::function<void(std::string_view name)>& fn);

// The folder part of a path ("." when it has none).
std::string DirOf(const std::string& path);
std::string BaseOf(const std::string& path);

// Several new files written together: Stage writes each to an O_EXCL temporary in its target
// folder; Sync makes them all durable at once (one syncfs per file system the batch writes to,
// whatever the number of files); Place renames each one into place (no-replace, or replacing for
// Replace entries); SyncDirs makes the renames durable, one fsync per folder. Temporaries not
// placed are removed by the destructor.
class Batch {
 public:
  Batch() = default;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch();

  // Returns the index of the staged entry, or the failure (nothing left behind for it).
  Result<size_t> Stage(const std::string& finalPath, std::span<const uint8_t> data, unsigned mode, bool replace);
  // Stages several files, written several at a time: one result per file, in order (the index
  // of its entry, or its failure, with nothing left behind for it).
  struct File {
    std::string finalPath;
    std::span<const uint8_t> data;
    unsigned mode;
    bool replace;
  };
  std::vector<Result<size_t>> StageAll(std::span<const File> files);
  // Makes every staged temporary durable: one syncfs per file system of the batch's folders
  // (fsync of each file where syncfs is missing).
  Result<> Sync();
  // Renames entry i into place; errno on failure (EEXIST when a no-replace target is taken).
  int Place(size_t i);
  // Renames the given entries into place, several at a time; one errno per given entry, in
  // order (0: placed). Each entry is tried, whatever befalls the others.
  std::vector<int> PlaceAll(std::span<const size_t> entries);
  // fsync every folder touched by a placed entry.
  void SyncDirs();
  // Leaves entry i's temporary where it lies when the batch ends unplaced (for a later settling).
  void Keep(size_t i) { entries_[i].kept = true; }
  const std::string& FinalPath(size_t i) const { return entries_[i].finalPath; }
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string finalPath, tmpPath;
    bool replace = false, placed = false, kept = false;
  };
  std::vector<Entry> entries_;
  // The folders written to, each opened once before its first file is written (so a write-back
  // error after that is reported by the syncfs through it).
  struct Dir {
    std::string path;
    int fd = -1;
  };
  std::vector<Dir> dirs_;
  int dirFd(const std::string& dir);
};

// Test seam: when set, called before each data write of a staged or atomic file with the final
// path; returning false makes that write fail as a full disk would (ENOSPC).
void SetWriteFaultForTesting(std::function<bool(const std::string& finalPath)> hook);

// Test seam: when set and returning false, starting a helper thread of ForEachAtOnce fails as it
// would at the system's thread limit.
void SetThreadFaultForTesting(std::function<bool()> allow);

}  // namespace zm::durable
