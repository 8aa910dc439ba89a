// Parity stripes: data is cut into 25 chunks of equal length, one per server. Chunks 5-8, 10-13,
// 15-18 and 20-23 carry the data, dealt bit by bit over the 16 data chunks; the others hold XOR
// parity of the 5 x 5 grid's columns (0-3), rows (9, 14, 19, 24) and one diagonal (4). Up to 8
// missing data chunks are rebuilt from parity when the data is put together again.
//
// The chunks carry no length: padding is 1 to 16 zero bytes, and assembly drops up to 16 trailing
// zero bytes, so data ending in zero bytes comes back shorter.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "logger/logger.hpp"
#include "perror/perror.hpp"

namespace zm::fs {

using Chunk = std::vector<uint8_t>;
using Chunks = std::vector<Chunk>;

inline constexpr int kTotalChunks = 25;
inline constexpr int kDataChunks = 16;

// The server index of data chunk d (0 to 15).
constexpr int DataChunkIndex(int d) { return d + 5 + d / 4; }

// The 25 chunks of the data. Never fails.
Chunks SplitMessageBitByBit(const std::vector<uint8_t>& data);

// Rebuilds missing data chunks into chunks itself, then puts the data together (4100 when not 25
// chunks, a data chunk still missing, or data chunks of different lengths).
Result<std::vector<uint8_t>> AssembleMessage(const Context& ctx, Chunks& chunks);

// The four sources of a rebuild of target t; none for a diagonal rebuild of a chunk off the diagonal.
std::array<int, 4> GetVerticalIdx(int t);
std::array<int, 4> GetHorizontalIdx(int t);
std::optional<std::array<int, 4>> GetDiagonalIdx(int t);

// The XOR of the four sources, stored at target and returned, when all four are present and of
// one length; none otherwise.
std::optional<Chunk> RecoverCommon(const Context& ctx, Chunks& chunks, int target, const std::array<int, 4>& sources);
std::optional<Chunk> RecoverNewVertical(const Context& ctx, Chunks& chunks, int target);
std::optional<Chunk> RecoverNewHorizontal(const Context& ctx, Chunks& chunks, int target);
std::optional<Chunk> RecoverNewDiagonal(const Context& ctx, Chunks& chunks, int target);

}  // namespace zm::fs
