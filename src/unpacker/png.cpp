// The PNG carrier: a PNG image whose first "zRVk" chunk after IHDR holds a coin file.
#include <algorithm>

#include "unpacker/unpacker.hpp"
#include "utils/utils.hpp"

namespace zm::unpacker {
namespace {

// Does no bounds check: the caller must know that four bytes exist from at. The bytes 00 00 01 02
// give 258.
uint32_t BigEndian32(ByteView d, uint64_t at) {
  return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) | d[at + 3];
}

}  // namespace

Result<Coins> PNGUnpacker::Unpack(const Context& ctx, ByteView data) const {
  const auto& log = logger::L(ctx);
  log.Debugf("PNG Unpacking data size {}", data.size());
  const int64_t ihdrCrc = utils::BasicPNGChecks(ctx, data);
  if (ihdrCrc < 0) {
    log.Debug("PNG Unpacker can't find PNG structure");
    return Fail(NoMatchCode, "No match");
  }

  // Every offset and length in 64 bits, checked against the size before a byte is read.
  const uint64_t n = data.size();
  // ihdrCrc is an offset, not a checksum. Adding the four CRC bytes gives the start of the next
  // chunk, 29 + 4 = 33 in a standard PNG.
  uint64_t at = static_cast<uint64_t>(ihdrCrc) + 4;
  ByteView stack;
  for (;;) {
    if (at >= n) {
      log.Debug("Failed to find stack in the PNG file");
      return Fail(4125, "Coin not found in the PNG file");
    }
    if (n - at < 8) return Fail(4125, "Coin not found in the PNG file");
    const uint64_t len = BigEndian32(data, at);
    // Besides the 8 bytes of length and type, the data and a 4-byte CRC must fit. The tests above
    // keep the subtraction from wrapping. With n = 100 and at = 33, 59 bytes remain, so len may be
    // 55 at most.
    if (n - at - 8 < len + 4) return Fail(4125, "Coin not found in the PNG file");
    const ByteView type = data.subspan(static_cast<size_t>(at + 4), 4);
    if (std::equal(type.begin(), type.end(), "zRVk")) {
      // A PNG chunk's CRC covers type and data but not the length field.
      const ByteView typeAndData = data.subspan(static_cast<size_t>(at + 4), static_cast<size_t>(4 + len));
      const uint32_t stored = BigEndian32(data, at + 8 + len);
      if (utils::CalcCrc32(typeAndData) != stored) {
        log.Debug("CRC32 is incorrect");
        return Fail(4126, "Invalid PNG signature");
      }
      stack = typeAndData.subspan(4);
      break;
    }
    // Length, type and CRC take 12 bytes, so even an empty chunk moves at forward and the loop
    // ends.
    at += 12 + len;
  }

  auto coins = UnmarshalJson(ctx, stack, limits_);
  if (coins) return coins;
  // Returned at once, or the binary attempt would replace the cap's refusal with its own error.
  if (IsTooManyCoins(coins.error())) return coins;
  log.Debug("Not JSON. Trying binary format in the PNG file");
  coins = UnmarshalBinary(ctx, stack, limits_);
  log.Debugf("sz {}", stack.size());
  if (coins) return coins;
  if (IsTooManyCoins(coins.error())) return coins;
  return Fail(4121, "Invalid stack in the PNG file. " + coins.error().Message);
}

}  // namespace zm::unpacker
