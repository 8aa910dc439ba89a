// The pieces every signed chat request shares: big-endian fields and the request head (the chat
// header, the own serial number and the identity coin's number for the server asked).
#pragma once

#include <cstdint>

#include "chatnovka/servant.hpp"

namespace zm::chatnovka {

inline uint32_t U16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }
inline uint32_t U24(const uint8_t* p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }
inline uint32_t U32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void Put24(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 16));
  Put16(b, v);
}
inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v);
}

// GetHeaderChat(code, i), the coin's serial number (3 bytes) and its number for server i (16);
// 4120 when that number is not 32 hex digits.
zm::Result<Bytes> RequestHead(uint16_t code, int i, const Zelmark& coin);

// A new message id: 4 bytes of the random source (their hex logged at debug level).
zm::Result<uint32_t> DrawMessageID(const Context& ctx);
// Test seam: while set, every draw fails as a failing random source does.
void SetMessageIDFailureForTesting(bool fail);

// The current time in Unix seconds, low 32 bits.
uint32_t UnixNow32();

}  // namespace zm::chatnovka
