/*
 * Gathers added entries into batches on the caller's side and has one writer thread turn them into
 * zip records. Add fills a batch, submit queues it, and run passes it through writeBatch to write,
 * which sends the local header and data through put to the buffer and appends a directory record
 * to central_. The queue, the flags and the first failure are shared under mu_, while the offset,
 * the deflate state and the output buffers belong to the writer until stop has joined it. Finish
 * must therefore drain and join the writer before it appends the directory and the end records.
 */
#include "backup/zipstream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

namespace zm::backup {

namespace {
constexpr size_t kWriteChunk = 256u << 10;
constexpr size_t kBatch = 128;   // entries handed to the writer at once
constexpr size_t kQueued = 4;    // batches waiting for the writer before Add waits
constexpr size_t kSpillAt = 1u << 20;  // central directory bytes held before they go to the spill file
// These two limits are also the marker values that send a reader to the zip64 fields, so a value
// equal to one already counts as too large.
constexpr uint32_t kMax32 = 0xffffffffu;
constexpr uint16_t kMax16 = 0xffffu;
constexpr uint16_t kMadeBy = (3u << 8) | 45u;  // Unix, format 4.5 (zip64)
constexpr uint16_t kNeeded = 20;
constexpr uint16_t kNeeded64 = 45;
constexpr uint32_t kFileMode = 0100600;  // the entries carry authenticity numbers

// Low byte first whatever the host's byte order, as zip wants it: 0x0403 is appended as 03 04. The
// wider helpers build on this one.
void U16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
void U32(std::string& s, uint32_t v) {
  U16(s, static_cast<uint16_t>(v & 0xffff));
  U16(s, static_cast<uint16_t>(v >> 16));
}
void U64(std::string& s, uint64_t v) {
  U32(s, static_cast<uint32_t>(v & kMax32));
  U32(s, static_cast<uint32_t>(v >> 32));
}

// Writes all of bytes to fd; the system's text on failure.
Result<> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take fewer bytes than asked, so the loop goes on with the rest.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(4195, std::string("write: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A file in the folder with no name, gone once closed; -1 when none can be made.
int NamelessFile(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // An empty folder stops here, as the template below would otherwise point into the root
  // directory.
  if (fd >= 0 || folder.empty()) return fd;
  // A file system without such files: a named one, its name removed at once.
  std::string tmpl = folder + "/.zipdir-XXXXXX";
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(tmpl.c_str());
  return fd;
}

bool Ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}
}  // namespace

ZipStream::ZipStream(int fd, std::string spillFolder) : fd_(fd), spillFolder_(std::move(spillFolder)) {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  // The date field counts years from 1980, so an earlier clock is raised to 1980 instead of giving
  // a negative year.
  const int year = t.tm_year + 1900 < 1980 ? 1980 : t.tm_year + 1900;
  // Hours sit from bit 11, minutes from bit 5, and seconds are halved to fit five bits: 13:45:30
  // gives 26624 + 1440 + 15 = 28079. Every entry carries this one time, taken at construction.
  dosTime_ = static_cast<uint16_t>(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
  dosDate_ = static_cast<uint16_t>((year - 1980) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
  // Negative window bits give raw deflate data without the zlib header, as zip entries need. A
  // failure here is reported by the first write.
  zReady_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  buf_.reserve(kWriteChunk + 4096);
  try {
    // Started last, once the fields the thread uses are set. If it cannot start, writer_ stays
    // unjoinable, which is how submit and stop know to do without it.
    writer_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: the entries are written on the caller's, batch by batch.
  }
}

ZipStream::~ZipStream() {
  // The writer must be joined before the deflate state and the spill file it uses are released.
  // Batches still queued are dropped.
  stop(true);
  if (zReady_) deflateEnd(&z_);
  if (spill_ >= 0) ::close(spill_);
}

Result<> ZipStream::spill() {
  // The file is made at the first spill. A failed attempt clears the folder so that it is not
  // tried again, and the records then simply go on growing in central_.
  if (spill_ < 0 && !spillFolder_.empty()) {
    spill_ = NamelessFile(spillFolder_);
    if (spill_ < 0) spillFolder_.clear();  // held in memory then
  }
  if (spill_ < 0) return {};
  if (auto r = WriteAll(spill_, central_); !r) return r;
  spilled_ += central_.size();
  central_.clear();
  return {};
}

Result<> ZipStream::putSpilled() {
  if (spill_ < 0) return {};
  std::string chunk(kWriteChunk, '\0');
  for (uint64_t at = 0; at < spilled_;) {
    const ssize_t n = ::pread(spill_, chunk.data(), chunk.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // Reading nothing before spilled_ bytes are back means the file was cut short; without this
    // case the loop would never end.
    if (n <= 0) return Fail(4195, std::string("read: ") + (n < 0 ? std::strerror(errno) : "the file is short"));
    if (auto r = put(std::string_view(chunk.data(), static_cast<size_t>(n))); !r) return r;
    at += static_cast<uint64_t>(n);
  }
  return {};
}

Result<> ZipStream::writeBatch(const Batch& b) {
  size_t at = 0;
  // With sizes {3,5} and {2,0} the entries start at 0 and 8 and the batch ends at 10. The first
  // failure leaves the rest unwritten.
  for (const auto& [nameLen, dataLen] : b.sizes) {
    const std::string_view name(b.bytes.data() + at, nameLen);
    const std::span data(reinterpret_cast<const uint8_t*>(b.bytes.data()) + at + nameLen, dataLen);
    at += nameLen + dataLen;
    if (auto r = write(name, data); !r) return r;
  }
  return {};
}

void ZipStream::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return closing_ || !queue_.empty(); });
    // Closing alone does not end the loop while batches wait, so a normal stop drains the queue.
    if (queue_.empty() || abandon_) break;
    Batch b = std::move(queue_.front());
    queue_.pop_front();
    // After a failure the batches are still taken, though not written, so that a caller waiting in
    // submit for room is not stuck.
    const bool skip = failed_.has_value();
    // Deflating and writing run without the lock, so Add can go on filling and queueing meanwhile.
    lk.unlock();
    cv_.notify_all();  // room in the queue
    Result<> r;
    if (!skip) r = writeBatch(b);
    b.bytes.clear();
    b.sizes.clear();
    lk.lock();
    if (!r && !failed_) failed_ = r.error();
    spare_.push_back(std::move(b));  // its buffers serve a later batch
  }
}

void ZipStream::submit() {
  if (filling_.sizes.empty()) return;
  if (!writer_.joinable()) {
    auto r = writeBatch(filling_);
    filling_.bytes.clear();
    filling_.sizes.clear();
    if (!r && !failed_) failed_ = r.error();
    return;
  }
  std::unique_lock lk(mu_);
  // This wait bounds the memory: at most 4 batches of 128, or 512 entries, are queued.
  cv_.wait(lk, [&] { return queue_.size() < kQueued; });
  queue_.push_back(std::move(filling_));
  filling_ = Batch();
  if (!spare_.empty()) {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
  }
  lk.unlock();
  cv_.notify_all();
}

void ZipStream::stop(bool abandon) {
  // Once joined, the thread is no longer joinable, so the destructor's call after Finish does
  // nothing.
  if (!writer_.joinable()) return;
  {
    // Set under the lock, so the writer cannot miss the notice between testing the flags and
    // falling asleep.
    std::lock_guard g(mu_);
    closing_ = true;
    abandon_ = abandon_ || abandon;
  }
  cv_.notify_all();
  writer_.join();
}

Result<> ZipStream::flush() {
  auto r = WriteAll(fd_, buf_);
  buf_.clear();
  return r;
}

Result<> ZipStream::put(std::string_view bytes) {
  buf_ += bytes;
  // Counted when buffered, not when written out, so offset_ is the archive position of the next
  // byte.
  offset_ += bytes.size();
  if (buf_.size() >= kWriteChunk) return flush();
  return {};
}

Result<> ZipStream::Add(std::string_view name, std::span<const uint8_t> data) {
  {
    std::lock_guard g(mu_);
    if (failed_) return std::unexpected(*failed_);
  }
  if (finished_) return Fail(4100, "Failed to write zip subfile " + std::string(name) + ": the archive is closed");
  // Name and data are copied, so the caller may reuse its buffers as soon as Add returns.
  filling_.bytes.append(name);
  filling_.bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
  filling_.sizes.emplace_back(name.size(), data.size());
  if (filling_.sizes.size() >= kBatch) submit();
  return {};
}

Result<> ZipStream::write(std::string_view name, std::span<const uint8_t> data) {
  const std::string n(name);
  if (!zReady_ || deflateReset(&z_) != Z_OK) return Fail(4100, "Failed to write zip subfile " + n + ": deflate");
  // The bound covers the worst case, so a single deflate call finishes the entry and any result
  // but Z_STREAM_END is a failure.
  deflated_.resize(deflateBound(&z_, static_cast<uLong>(data.size())));
  z_.next_in = const_cast<Bytef*>(data.data());
  z_.avail_in = static_cast<uInt>(data.size());
  z_.next_out = reinterpret_cast<Bytef*>(deflated_.data());
  z_.avail_out = static_cast<uInt>(deflated_.size());
  if (deflate(&z_, Z_FINISH) != Z_STREAM_END) return Fail(4100, "Failed to write zip subfile " + n + ": deflate");
  deflated_.resize(deflated_.size() - z_.avail_out);
  const uint32_t crc = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
  const uint16_t flags = Ascii(name) ? 0 : 0x0800;  // names beyond ASCII are UTF-8
  // Taken before the header is put, because the directory record must point at the local header.
  const uint64_t at = offset_;

  std::string h;
  U32(h, 0x04034b50);
  U16(h, kNeeded);
  U16(h, flags);
  U16(h, 8);  // deflate
  U16(h, dosTime_);
  U16(h, dosDate_);
  U32(h, crc);
  // The entry is compressed whole beforehand, so its sizes and checksum can stand in the header
  // and no trailing descriptor is needed.
  U32(h, static_cast<uint32_t>(deflated_.size()));
  U32(h, static_cast<uint32_t>(data.size()));
  U16(h, static_cast<uint16_t>(name.size()));
  U16(h, 0);
  h += name;
  if (auto r = put(h); !r) return r;
  if (auto r = put(deflated_); !r) return r;

  const bool far = at >= kMax32;
  U32(central_, 0x02014b50);
  U16(central_, kMadeBy);
  U16(central_, far ? kNeeded64 : kNeeded);
  U16(central_, flags);
  U16(central_, 8);
  U16(central_, dosTime_);
  U16(central_, dosDate_);
  U32(central_, crc);
  U32(central_, static_cast<uint32_t>(deflated_.size()));
  U32(central_, static_cast<uint32_t>(data.size()));
  U16(central_, static_cast<uint16_t>(name.size()));
  U16(central_, far ? 12 : 0);  // extra field
  U16(central_, 0);             // comment
  U16(central_, 0);             // disk
  U16(central_, 0);             // internal attributes
  U32(central_, kFileMode << 16);
  U32(central_, far ? kMax32 : static_cast<uint32_t>(at));
  central_ += name;
  // The extra field is 2 + 2 + 8 = 12 bytes, the length announced above; it holds the real offset
  // behind the marker.
  if (far) {
    U16(central_, 0x0001);
    U16(central_, 8);
    U64(central_, at);
  }
  written_++;
  if (central_.size() >= kSpillAt) return spill();
  return {};
}

Result<> ZipStream::Finish() {
  // The last batch is usually only partly full and must be queued before the writer is told to
  // close. After the join, the writer's fields and failed_ can be read without the lock.
  submit();
  stop(false);
  finished_ = true;
  if (failed_) return std::unexpected(*failed_);
  // Position and size are taken before the directory is put, since put moves offset_. Spilled
  // records go first because they are the older ones.
  const uint64_t cdAt = offset_;
  const uint64_t cdSize = spilled_ + central_.size();
  if (auto r = putSpilled(); !r) return r;
  if (auto r = put(central_); !r) return r;
  std::string().swap(central_);
  std::string e;
  // One value at its limit turns all the classic fields into markers: 65534 entries still fit,
  // 65535 do not.
  const bool zip64 = written_ >= kMax16 || cdAt >= kMax32 || cdSize >= kMax32;
  if (zip64) {
    const uint64_t recAt = offset_;
    U32(e, 0x06064b50);
    // The record's length without its first 12 bytes: 2 + 2 + 4 + 4 + 4 × 8 = 44.
    U64(e, 44);
    U16(e, kMadeBy);
    U16(e, kNeeded64);
    U32(e, 0);
    U32(e, 0);
    U64(e, written_);
    U64(e, written_);
    U64(e, cdSize);
    U64(e, cdAt);
    U32(e, 0x07064b50);
    U32(e, 0);
    U64(e, recAt);
    U32(e, 1);
  }
  U32(e, 0x06054b50);
  U16(e, 0);
  U16(e, 0);
  U16(e, zip64 ? kMax16 : static_cast<uint16_t>(written_));
  U16(e, zip64 ? kMax16 : static_cast<uint16_t>(written_));
  U32(e, zip64 ? kMax32 : static_cast<uint32_t>(cdSize));
  U32(e, zip64 ? kMax32 : static_cast<uint32_t>(cdAt));
  U16(e, 0);
  if (auto r = put(e); !r) return r;
  return flush();
}

}  // namespace zm::backup
