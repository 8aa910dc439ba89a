// Readers shared by the serial-number commands: big-endian fields read from a reply body, each
// checked against the bytes that remain; the range blocks (denomination, ranges, single serial
// numbers) and bitmap blocks (denomination, bitmap) of the servers' lists; and the tally that
// turns every server's list into votes.
//
// A server's list is kept as sorted, disjoint intervals of serial numbers, so a range is walked
// as two end points and never expanded, and a serial number (or range, or bitmap bit) that a
// server lists twice counts once for that server. Only the serial numbers that end in an answer
// are written out one by one.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "logger/logger.hpp"

namespace zm::novka {

inline constexpr int kDenominationCount = 15;
// No answer lists more serial numbers than this for one denomination (a reply of honest servers
// lists a few hundred; the cap keeps a hostile reply from exhausting memory).
inline constexpr uint64_t kMaxListedSns = uint64_t{1} << 24;

// The index of a code in AllDenominations, or -1.
int DenominationIndex(uint8_t code);

// Big-endian reads front to back. Every read first checks, in 64-bit arithmetic, that the bytes
// it needs remain; a failed check reads nothing and answers none.
class BodyReader {
 public:
  explicit BodyReader(std::span<const uint8_t> body) : body_(body) {}
  uint64_t Remaining() const { return body_.size() - pos_; }
  bool Has(uint64_t n) const { return n <= Remaining(); }
  uint64_t Pos() const { return pos_; }
  std::optional<uint8_t> U8();
  std::optional<uint32_t> U32();
  // n bytes as a view, or none when fewer remain.
  std::optional<std::span<const uint8_t>> Take(uint64_t n);

 private:
  std::span<const uint8_t> body_;
  uint64_t pos_ = 0;
};

// Inclusive interval of serial numbers.
struct SnInterval {
  uint32_t first = 0;
  uint32_t last = 0;
};

// One server's list: per denomination index, intervals of serial numbers.
class ServerClaims {
 public:
  // A reversed interval (last below first) adds nothing.
  void Add(int denIdx, uint32_t first, uint32_t last);
  // Sorts and merges each denomination's intervals (overlapping or touching ones become one).
  void Normalize();
  const std::vector<SnInterval>& Of(int denIdx) const { return dens_[denIdx]; }
  bool Empty() const;

 private:
  std::array<std::vector<SnInterval>, kDenominationCount> dens_;
};

// How reading a server's blocks ended.
enum class BlockStop {
  Finished,             // the last block ended exactly at the end of the body (or the body was empty)
  ShortTail,            // fewer bytes than a block header were left: the blocks before it count
  UnknownDenomination,  // a block named a code outside AllDenominations: the reply is faulty
  TooLong,              // a block was longer than the bytes left: the reply is faulty
};
inline bool IsFaulty(BlockStop s) { return s == BlockStop::UnknownDenomination || s == BlockStop::TooLong; }

// Blocks of: code (1), number of ranges R (1), number of single serial numbers S (1), R ranges
// of first and last (4 + 4), S serial numbers (4 each).
BlockStop ReadRangeBlocks(const Context& ctx, int server, std::span<const uint8_t> body, ServerClaims& out);
// Blocks of: code (1), bitmap length N (4), N bitmap bytes; bit k of byte r is serial number 8r + k.
BlockStop ReadBitmapBlocks(const Context& ctx, int server, std::span<const uint8_t> body, ServerClaims& out);

// A stretch of serial numbers that the same servers list.
struct SnSegment {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
  int votes = 0;
  uint32_t mask = 0;  // bit i: server i lists it
};

// Votes over all servers, one per server and serial number.
class SnTally {
 public:
  // Adds server's list once; a second call for the same server is ignored.
  void AddServer(int server, const ServerClaims& claims);
  // The stretches with at least one vote, ascending, for one denomination.
  std::vector<SnSegment> Segments(int denIdx) const;
  // The serial numbers with at least minVotes votes, ascending (at most kMaxListedSns). The
  // stretches left out are logged at debug level, one line per stretch.
  std::vector<uint32_t> Agreed(const Context& ctx, int denIdx, int minVotes) const;
  // Every serial number with its votes and server mask (at most kMaxListedSns per denomination).
  void Expand(const Context& ctx, int denIdx, std::map<uint32_t, int>& votes, std::map<uint32_t, int>& masks) const;

 private:
  std::array<std::vector<std::pair<SnInterval, int>>, kDenominationCount> claims_;  // interval, server
  uint32_t added_ = 0;
};

}  // namespace zm::novka
