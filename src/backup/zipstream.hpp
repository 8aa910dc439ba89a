// A zip archive written entry by entry to an open file: each entry is deflated on its own and
// written as it is added, and the central directory follows at the end (with the zip64 records
// once the entries or offsets pass the classic format's limits). Memory holds one entry and the
// central directory's records (a few dozen bytes per entry), never the archive.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <zlib.h>

#include "perror/perror.hpp"

namespace zm::backup {

class ZipStream {
 public:
  // Writes to fd from its current position, which must be the start of the file.
  explicit ZipStream(int fd);
  ~ZipStream();
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;

  // Failures: 4100 "Failed to write zip subfile <name>: ..." when it cannot be deflated;
  // a failed write of the file gives the system's text ("write: ...") with code 4195.
  Result<> Add(std::string_view name, std::span<const uint8_t> data);
  // Writes the central directory and the end records, and everything still buffered.
  Result<> Finish();
  uint64_t Entries() const { return entries_; }

 private:
  Result<> put(std::string_view bytes);
  Result<> flush();

  const int fd_;
  z_stream z_{};
  bool zReady_ = false;
  uint16_t dosTime_ = 0, dosDate_ = 0;
  uint64_t offset_ = 0;   // bytes of the archive so far, buffered ones included
  uint64_t entries_ = 0;
  std::string buf_;       // written out once it holds a good share
  std::string central_;   // the central directory's records
  std::string deflated_;  // one entry's compressed bytes
};

}  // namespace zm::backup
