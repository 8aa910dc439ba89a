// A zip archive written entry by entry to an open file: each entry is deflated on its own and
// written in the order added, and the central directory follows at the end (with the zip64
// records once the entries or offsets pass the classic format's limits). Entries are deflated and
// written on a thread of the stream's own while the caller gathers the next ones. Memory holds a
// few batches of entries and up to a MiB of the central directory's records (the rest wait in a
// file), never the archive.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <zlib.h>

#include "perror/perror.hpp"

namespace zm::backup {

class ZipStream {
 public:
  // Writes to fd from its current position, which must be the start of the file. The central
  // directory's records wait, past a first MiB, in a nameless file in spillFolder (in memory when
  // none is given or none can be made there).
  explicit ZipStream(int fd, std::string spillFolder = {});
  ~ZipStream();
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;

  // Failures: 4100 "Failed to write zip subfile <name>: ..." when it cannot be deflated;
  // a failed write of the file gives the system's text ("write: ...") with code 4195. Entries
  // are written after Add returns, so a failure is answered by a later Add or by Finish; once
  // one is answered, every later call answers it too.
  Result<> Add(std::string_view name, std::span<const uint8_t> data);
  // Writes whatever was added, the central directory and the end records.
  Result<> Finish();
  // The entries written; all of them once Finish has succeeded (read it only then).
  uint64_t Entries() const { return written_; }

 private:
  // Entries one after the other: each name's bytes, then its data's.
  struct Batch {
    std::string bytes;
    std::vector<std::pair<size_t, size_t>> sizes;  // per entry: its name's and its data's length
  };

  void run();
  Result<> writeBatch(const Batch& b);
  // Hands the batch being filled to the writer (waiting while it has enough queued), or writes it
  // here when there is no writer.
  void submit();
  // Ends the writer once it has written every batch queued, or, abandoning, at once.
  void stop(bool abandon);
  Result<> write(std::string_view name, std::span<const uint8_t> data);
  Result<> put(std::string_view bytes);
  Result<> flush();
  // Moves the central directory's records held to the spill file.
  Result<> spill();
  // Puts what went to the spill file into the archive.
  Result<> putSpilled();

  const int fd_;
  std::string spillFolder_;
  int spill_ = -1;
  uint64_t spilled_ = 0;  // central directory bytes in the spill file
  // The writer's while it runs, the caller's after.
  z_stream z_{};
  bool zReady_ = false;
  uint16_t dosTime_ = 0, dosDate_ = 0;
  uint64_t offset_ = 0;   // bytes of the archive so far, buffered ones included
  uint64_t written_ = 0;  // entries written
  std::string buf_;       // written out once it holds a good share
  std::string central_;   // the central directory's records not yet spilled
  std::string deflated_;  // one entry's compressed bytes

  // The caller's.
  Batch filling_;
  bool finished_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Batch> queue_;             // guarded by mu_
  std::vector<Batch> spare_;            // written batches, kept for their buffers; guarded by mu_
  std::optional<ProgramError> failed_;  // guarded by mu_ while the writer runs
  bool closing_ = false;                // guarded by mu_
  bool abandon_ = false;                // guarded by mu_
  std::thread writer_;
};

}  // namespace zm::backup
