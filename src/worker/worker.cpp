#include "worker/worker.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "novka/serverlist.hpp"
#include "utils/utils.hpp"

namespace zm::worker {

void Worker::SendProgress(const std::string& text) const {
  if (!progressChannel) return;
  tasks::SendProgress(progressChannel, tasks::ProgressBatch{"running", text, 0, nullptr, 1});
}

Result<> Worker::CheckNOVKA(const Context& ctx) const {
  const auto& log = logger::L(ctx);
  int missing = 0;
  {
    std::lock_guard g(novka::NovkaList.Mutex);
    for (int i = 0; i < novka::TOTAL_NOVKAS; i++) {
      const auto& slot = novka::NovkaList.ActiveNovkaList[i];
      if (!slot || slot->empty()) {
        log.Debugf("novka{} is not available", i);
        missing++;
      }
    }
  }
  if (missing >= 13)
    return Fail(4160,
                "Not enough NOVKA could be contacted. Check that your internet is workng and that no ports are "
                "being blocked");
  return {};
}

Result<> Worker::ValidateFolder(const Context& ctx, const std::string& path) const {
  const auto& log = logger::L(ctx);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    std::string err = std::strerror(errno);
    log.Errorf("Failed to stat folder {}: {}", path, err);
    return Fail(4193, "Failed to stat folder " + err);
  }
  if (!S_ISDIR(st.st_mode)) {
    log.Errorf("folder {} is not a directory", path);
    return Fail(4193, "Folder is not a directory");
  }
  return {};
}

Result<Bytes> Worker::InsertPNGData(const Context& ctx, ByteView image, ByteView data) const {
  const auto& log = logger::L(ctx);
  const int64_t idx = utils::BasicPNGChecks(ctx, image);
  // The IHDR chunk ends 4 bytes after its CRC offset; BasicPNGChecks has checked that it fits.
  if (idx < 0 || static_cast<uint64_t>(idx) + 4 > image.size()) {
    log.Debug("PNG Unpacker can't find PNG structure");
    return Fail(4149, "Corrupted PNG header");
  }
  if (data.size() > 0x7fffffffull) return Fail(4149, "Data is too large for a PNG chunk");
  const size_t end = static_cast<size_t>(idx) + 4;
  const uint32_t len = static_cast<uint32_t>(data.size());
  log.Debugf("Embedding PNG data {}({:x}) in size in databytes of {} size (idx {})", len, len, image.size(), idx);
  const uint8_t lenBytes[4] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
  log.Debugf("{:x} {:x} {:x} {:x}", lenBytes[0], lenBytes[1], lenBytes[2], lenBytes[3]);

  Bytes chunk;  // type and data, the part the CRC covers
  chunk.reserve(4 + data.size());
  for (char c : std::string_view("zRVk")) chunk.push_back(static_cast<uint8_t>(c));
  chunk.insert(chunk.end(), data.begin(), data.end());
  const uint32_t crc = utils::CalcCrc32(chunk);
  log.Debugf("crc {:x} ({} {})", crc, chunk.size(), data.size());

  Bytes out;
  out.reserve(image.size() + 12 + data.size());
  out.insert(out.end(), image.begin(), image.begin() + static_cast<std::ptrdiff_t>(end));
  out.insert(out.end(), lenBytes, lenBytes + 4);
  out.insert(out.end(), chunk.begin(), chunk.end());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(crc >> s));
  out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(end), image.end());
  return out;
}

}  // namespace zm::worker
