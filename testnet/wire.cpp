/*
 * Converts between the protocol's fixed byte layouts and the structs the server works with, and
 * checks a challenge's checksum. Header fields sit at fixed offsets, while the Put functions
 * append to a growing body.
 */
#include "testnet/wire.hpp"

#include <zlib.h>

namespace zm::testnet {

// Reads up to h[31] without a length check, so the caller must pass a whole header.
RequestHeader ParseRequestHeader(ByteView h) {
  RequestHeader r;
  r.vr = h[0];
  r.da = h[2];
  r.sh = h[3];
  r.cg = h[4];
  r.cm = h[5];
  r.coinId = GetU16(&h[6]);
  r.en = h[16];
  r.de = h[17];
  r.sn = GetU32(&h[18]);
  r.bl = GetU16(&h[22]);
  for (size_t i = 0; i < 8; i++) r.no[i] = h[24 + i];
  return r;
}

std::array<uint8_t, kHeaderSize> BuildReplyHeader(const ReplyHeader& h) {
  // Zero-filled, so the bytes not set below go out as 0.
  std::array<uint8_t, kHeaderSize> out{};
  out[0] = h.server;
  out[2] = h.status;
  out[6] = h.echo[0];
  out[7] = h.echo[1];
  // Three bytes, high first: 70000 is sent as 01 11 70. Higher bits are dropped.
  out[9] = static_cast<uint8_t>(h.bodySize >> 16);
  out[10] = static_cast<uint8_t>(h.bodySize >> 8);
  out[11] = static_cast<uint8_t>(h.bodySize);
  out[12] = static_cast<uint8_t>(h.execTime >> 24);
  out[13] = static_cast<uint8_t>(h.execTime >> 16);
  out[14] = static_cast<uint8_t>(h.execTime >> 8);
  out[15] = static_cast<uint8_t>(h.execTime);
  for (size_t i = 0; i < 16; i++) out[16 + i] = h.hash[i];
  return out;
}

bool ChallengeCrcOk(ByteView challenge) {
  if (challenge.size() < kChallengeSize) return false;
  uLong crc = crc32(0L, Z_NULL, 0);
  // The CRC-32 covers the first 12 bytes and is compared with the four that follow.
  crc = crc32(crc, challenge.data(), 12);
  return static_cast<uint32_t>(crc) == GetU32(challenge.data() + 12);
}

void PutU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutU24(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutU32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// Low byte first, unlike the other Put functions: 0x0102 becomes 02 01 and six zeros.
void PutU64LE(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace zm::testnet
