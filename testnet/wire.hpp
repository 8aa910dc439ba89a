// The coin servers' side of the binary protocol: reading a request header and its body, and
// building a reply. This is the servers' own reading of the format, kept apart from the
// wallet's packet code so that a framing mistake on one side cannot hide behind the same
// mistake on the other.
//
// Request: 32-byte header, then BL body bytes: 16 challenge bytes, the payload, the trailer
// ">>". Challenge and payload are enciphered together (EN 1 under a coin's number, EN 2 under a
// locker key) or clear (EN 0). Reply: 32-byte header, then BodySize bytes ending in ">>", the
// bytes before the trailer enciphered like the request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zm::testnet {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using An = std::array<uint8_t, 16>;

inline constexpr size_t kHeaderSize = 32;
inline constexpr size_t kChallengeSize = 16;
inline constexpr uint8_t kTrailerByte = 0x3E;
inline constexpr size_t kTrailerSize = 2;
// The largest reply body the 24-bit size field can declare.
inline constexpr uint32_t kMaxReplyBody = 0xFFFFFF;

// Encipherment of a request body.
inline constexpr uint8_t kEnClear = 0;
inline constexpr uint8_t kEnCoin = 1;
inline constexpr uint8_t kEnLocker = 2;

// Reply status bytes the servers use.
namespace status {
inline constexpr uint8_t InvalidCommandGroup = 5;
inline constexpr uint8_t InvalidCoinID = 7;
inline constexpr uint8_t InvalidPacketLength = 16;
inline constexpr uint8_t WrongNovkaID = 18;
inline constexpr uint8_t InvalidEndOfRequest = 33;
inline constexpr uint8_t EncryptionError = 34;
inline constexpr uint8_t CrcError = 37;
inline constexpr uint8_t AuthenticationFailed = 38;
inline constexpr uint8_t InvalidCoinsCount = 39;
inline constexpr uint8_t InvalidParameter = 198;
inline constexpr uint8_t FindAllFail = 208;
inline constexpr uint8_t FindAllAn = 209;
inline constexpr uint8_t FindAllPan = 210;
inline constexpr uint8_t FindMixed = 211;
inline constexpr uint8_t AllPass = 241;
inline constexpr uint8_t AllFail = 242;
inline constexpr uint8_t Mixed = 243;
inline constexpr uint8_t Success = 250;
inline constexpr uint8_t InternalError = 252;
}  // namespace status

// The request header as the server reads it. Offsets: VR 0, SP 1, DA 2, SH 3, CG 4, CM 5,
// ID 6-7, PL 8, AP 9-10, CP 11, TR 12, AI 13, RE 14-15, EN 16, DE 17, SN 18-21, BL 22-23, NO 24-31.
struct RequestHeader {
  uint8_t vr = 0;
  uint8_t da = 0;
  uint8_t sh = 0;
  uint8_t cg = 0;
  uint8_t cm = 0;
  uint16_t coinId = 0;
  uint8_t en = 0;
  uint8_t de = 0;
  uint32_t sn = 0;
  uint16_t bl = 0;
  std::array<uint8_t, 8> no{};
};

// h must hold at least kHeaderSize bytes.
RequestHeader ParseRequestHeader(ByteView h);

// The reply header. Offsets: server index 0, status 2, echo bytes 6-7, body size 9-11,
// execution time 12-15, challenge answer 16-31; bytes 1, 3-5 and 8 are zero.
struct ReplyHeader {
  uint8_t server = 0;
  uint8_t status = 0;
  std::array<uint8_t, 2> echo{};
  uint32_t bodySize = 0;  // trailer included; 0 for a reply without body
  uint32_t execTime = 0;
  An hash{};
};
std::array<uint8_t, kHeaderSize> BuildReplyHeader(const ReplyHeader& h);

// True when the last 4 challenge bytes are the CRC-32 (most significant byte first) of the first 12.
bool ChallengeCrcOk(ByteView challenge);

// Big-endian numbers.
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t GetU24(const uint8_t* p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }
inline uint32_t GetU32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void PutU16(Bytes& out, uint16_t v);
void PutU24(Bytes& out, uint32_t v);
void PutU32(Bytes& out, uint32_t v);
void PutU64LE(Bytes& out, uint64_t v);

// Reads a payload front to back; every read is checked against what remains.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}
  size_t Remaining() const { return data_.size() - pos_; }
  bool Has(size_t n) const { return n <= Remaining(); }
  uint8_t U8() { return data_[pos_++]; }
  uint32_t U32() {
    uint32_t v = GetU32(data_.data() + pos_);
    pos_ += 4;
    return v;
  }
  An Block16() {
    An a{};
    for (size_t i = 0; i < 16; i++) a[i] = data_[pos_ + i];
    pos_ += 16;
    return a;
  }
  ByteView Take(size_t n) {
    ByteView v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

 private:
  ByteView data_;
  size_t pos_ = 0;
};

}  // namespace zm::testnet
