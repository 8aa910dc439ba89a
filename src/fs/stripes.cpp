/*
 * Cuts a byte string into 16 data chunks and 9 parity chunks, and puts it together again when some
 * are lost. The chunks form a grid of five by five, numbered row by row. Chunks 0 to 3 are the
 * parity of their columns, 9, 14, 19 and 24 that of their rows, and 4 that of the diagonal 8, 12,
 * 16, 20. An empty chunk means a missing one. Assembly first fills missing data chunks in place by
 * XOR over a group, then reverses the bit spreading and strips the padding.
 */
#include "fs/stripes.hpp"

#include <string>

namespace zm::fs {

namespace {

// The length of out governs the loop, so in must be at least as long.
void XorInto(Chunk& out, const Chunk& in) {
  for (size_t j = 0; j < out.size(); j++) out[j] ^= in[j];
}

void Parity(Chunks& c, int target, const std::array<int, 4>& sources) {
  Chunk& out = c[target];
  for (int s : sources) XorInto(out, c[s]);
}

}  // namespace

Chunks SplitMessageBitByBit(const std::vector<uint8_t>& data) {
  const uint64_t n = data.size();
  // Padding is 1 to 16 bytes, never none: 15 bytes become 16, 16 become 32, and empty data still
  // yields chunks of one byte.
  const uint64_t padded = n + (16 - n % 16);
  const uint64_t len = padded / 16;
  Chunks c(kTotalChunks, Chunk(len, 0));
  std::array<uint8_t*, kDataChunks> d{};
  for (int k = 0; k < kDataChunks; k++) d[k] = c[DataChunkIndex(k)].data();
  // Byte b's bit j is bit g = 8b + j: data chunk g mod 16 = 8 (b mod 2) + j, its bit g div 16 = b div 2,
  // that is bit (b div 2) mod 8 of its byte b div 16. Padding bytes are zero and set nothing.
  for (uint64_t b = 0; b < n; b++) {
    // For example, value 1 at b = 19 gives base 8, byte 1 and mask 2, so bit 1 of byte 1 in data
    // chunk 8 is set.
    const uint8_t v = data[b];
    if (!v) continue;
    const int base = 8 * static_cast<int>(b & 1);
    const uint64_t byte = b >> 4;
    const uint8_t mask = static_cast<uint8_t>(1u << ((b >> 1) & 7));
    for (int j = 0; j < 8; j++)
      if (v >> j & 1) d[base + j][byte] |= mask;
  }
  // The parities read data chunks only, which must all be filled by now.
  for (int col = 0; col < 4; col++) Parity(c, col, {col + 5, col + 10, col + 15, col + 20});
  for (int r = 1; r <= 4; r++) Parity(c, 5 * r + 4, {5 * r, 5 * r + 1, 5 * r + 2, 5 * r + 3});
  Parity(c, 4, {8, 12, 16, 20});
  return c;
}

// The other four chunks of t's column: 7 gives 2, 22, 17, 12. Their XOR equals t only in columns 0
// to 3.
std::array<int, 4> GetVerticalIdx(int t) {
  std::array<int, 4> s{};
  for (int m = 1; m <= 4; m++) s[m - 1] = ((t - 5 * m) % 25 + 25) % 25;
  return s;
}

// The other four chunks of t's row: 7 gives 6, 5, 9, 8. Row 0 is no parity group, so t must be 5
// or more.
std::array<int, 4> GetHorizontalIdx(int t) {
  std::array<int, 4> s{};
  for (int m = 1; m <= 4; m++) s[m - 1] = 5 * (t / 5) + (((t % 5) - m) % 5 + 5) % 5;
  return s;
}

// The rest of the diagonal group, with parity chunk 4 among them: 12 gives 8, 4, 20, 16.
std::optional<std::array<int, 4>> GetDiagonalIdx(int t) {
  if (t != 8 && t != 12 && t != 16 && t != 20) return std::nullopt;
  std::array<int, 4> s{};
  for (int m = 1; m <= 4; m++) {
    int v = t - 4 * m;
    if (v < 4) v += 20;
    s[m - 1] = v;
  }
  return s;
}

// Any chunk of a parity group is the XOR of the other four. Whether the sources form such a group
// with the target is up to the caller. On failure the target is left as it was; on success it is
// stored and can serve later repairs.
std::optional<Chunk> RecoverCommon(const Context& ctx, Chunks& chunks, int target, const std::array<int, 4>& sources) {
  const auto& L = logger::L(ctx);
  if (target < 0 || target >= static_cast<int>(chunks.size())) return std::nullopt;
  size_t len = 0;
  for (int s : sources) {
    if (s < 0 || s >= static_cast<int>(chunks.size()) || chunks[s].empty()) {
      L.Debugf("Chunk {} is missing, can't recover {}", s, target);
      return std::nullopt;
    }
    if (len == 0) len = chunks[s].size();
    if (chunks[s].size() != len) {
      L.Debugf("Chunk {} is of a different size ({} against {}), can't recover {}", s, chunks[s].size(), len, target);
      return std::nullopt;
    }
  }
  Chunk out(len, 0);
  for (int s : sources) XorInto(out, chunks[s]);
  chunks[target] = out;
  return out;
}

std::optional<Chunk> RecoverNewVertical(const Context& ctx, Chunks& chunks, int target) {
  return RecoverCommon(ctx, chunks, target, GetVerticalIdx(target));
}

std::optional<Chunk> RecoverNewHorizontal(const Context& ctx, Chunks& chunks, int target) {
  return RecoverCommon(ctx, chunks, target, GetHorizontalIdx(target));
}

std::optional<Chunk> RecoverNewDiagonal(const Context& ctx, Chunks& chunks, int target) {
  auto s = GetDiagonalIdx(target);
  if (!s) {
    logger::L(ctx).Debugf("Chunk {} is not on the diagonal", target);
    return std::nullopt;
  }
  return RecoverCommon(ctx, chunks, target, *s);
}

Result<std::vector<uint8_t>> AssembleMessage(const Context& ctx, Chunks& chunks) {
  const auto& L = logger::L(ctx);
  if (chunks.size() != kTotalChunks) {
    L.Errorf("Length is {}, required {}", chunks.size(), kTotalChunks);
    return Fail(4100, "Can't put the message together. Invalid number of message chunks. The number of chunks must be " +
                          std::to_string(kTotalChunks));
  }
  // An attempt ends at its first repair and the next scans from the start, as a repaired chunk may
  // unlock others. With 5, 6 and 10 missing, 5 fails at first, 6 comes back through its column,
  // then 5 through its row and 10 through its column. Eight attempts thus rebuild at most eight
  // chunks.
  for (int attempt = 0; attempt < 8; attempt++) {
    for (int d = 0; d < kDataChunks; d++) {
      const int t = DataChunkIndex(d);
      if (!chunks[t].empty()) continue;
      if (RecoverNewVertical(ctx, chunks, t) || RecoverNewHorizontal(ctx, chunks, t) || RecoverNewDiagonal(ctx, chunks, t))
        break;
      // May be logged during a read that succeeds, since a later attempt can still rebuild this
      // chunk.
      L.Errorf("Diagonal recover failed for {}", t);
    }
  }
  size_t len = 0;
  for (int d = 0; d < kDataChunks; d++) {
    const Chunk& c = chunks[DataChunkIndex(d)];
    if (c.empty())
      return Fail(4100, "Can't put the message together. Chunk " + std::to_string(DataChunkIndex(d)) +
                            " is missing. We failed to recover it from the checksums");
    if (d == 0) len = c.size();
    if (c.size() != len)
      return Fail(4100, "Can't put the message together. Some chunks are of a different size. All chunks must be the same size");
  }
  std::vector<uint8_t> out(static_cast<uint64_t>(len) * 16, 0);
  // Inverse of the split: bit j of byte p of data chunk d is bit d mod 8 of data byte
  // 16p + 2j + d div 8.
  for (int d = 0; d < kDataChunks; d++) {
    const Chunk& c = chunks[DataChunkIndex(d)];
    const uint8_t mask = static_cast<uint8_t>(1u << (d & 7));
    const uint64_t off = static_cast<uint64_t>(d >> 3);
    for (uint64_t p = 0; p < len; p++) {
      const uint8_t v = c[p];
      if (!v) continue;
      for (int j = 0; j < 8; j++)
        if (v >> j & 1) out[16 * p + 2 * j + off] |= mask;
    }
  }
  // The bound of 16 is the largest padding: 20 bytes were padded to 32, so 12 zeros go. Zero bytes
  // that ended the data itself would go too, up to that bound.
  for (int k = 0; k < 16 && !out.empty() && out.back() == 0; k++) out.pop_back();
  return out;
}

}  // namespace zm::fs
