// Request and reply packets of the coin-server protocol.
//
// A request is a 32-byte header followed by a body: 16 challenge bytes, the command's payload
// and the two trailer bytes ">>". The challenge and payload are enciphered under the
// authenticity number of an encryption coin (EN 1), under a locker key (EN 2) or sent clear
// (EN 0). A reply is a 32-byte header and a body of the declared size ending with the trailer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.hpp"
#include "perror/perror.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::packet {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kRequestHeaderSize = 32;
inline constexpr size_t kResponseHeaderSize = 32;
inline constexpr size_t kChallengeSize = 16;
inline constexpr size_t kChallengePatternSize = 12;
inline constexpr size_t kTrailerSize = 2;
inline constexpr uint8_t kTrailerByte = 0x3E;
// The largest body (trailer included) whose length fits the 16-bit BL field.
inline constexpr size_t kMaxRequestBody = 0xFFFF;
// The largest reply body the 24-bit BodySize field can declare.
inline constexpr size_t kMaxResponseBody = 0xFFFFFF;

// Body encipherment (EN).
inline constexpr uint8_t kEncryptionNone = 0;
inline constexpr uint8_t kEncryptionCoin = 1;
inline constexpr uint8_t kEncryptionLocker = 2;

struct RequestHeader {
  uint8_t VR = 1;
  uint8_t SP = 0;
  uint8_t DA = 0;
  uint8_t SH = 0;
  uint8_t CG = 0;
  uint8_t CM = 0;
  uint16_t ID = 0;
  uint8_t PL = 1;
  uint16_t AP = 0;
  uint8_t CP = 0;
  uint8_t TR = 0;
  uint8_t AI = 0;
  uint16_t RE = 0;
  uint8_t EN = 0;
  uint8_t DE = 0;
  uint32_t SN = 0;
  uint16_t BL = 0;
  std::array<uint8_t, 8> NO{};

  // The 32 wire bytes, multi-byte fields big-endian.
  std::array<uint8_t, kRequestHeaderSize> Encode() const;
};

struct RequestPacket {
  RequestHeader Header;
  // The clear challenge this request carries (never enciphered here).
  Bytes Challenge;
  // The body exactly as it goes on the wire after the header.
  Bytes Data;
  // The coin whose authenticity number enciphered the body; none for a clear body.
  std::optional<zelmark::Zelmark> SavedEncryptionCoin;
  // Set when the request could not be built (a locker key too short to name a coin): such a
  // request is never sent.
  std::optional<ProgramError> BuildError;

  Bytes GetChallenge() const { return Challenge; }
};

// 16 bytes of 0xFF: the body sent when the cipher fails, which no server can answer.
Bytes GetCorruptedChallenge();
// The trailer ">>".
Bytes GetSignature();

// The source of the 12 random bytes that open every challenge. Tests replace it to get
// repeatable bytes; an empty function restores the cryptographic random source.
using ChallengeSource = std::function<bool(std::span<uint8_t, kChallengePatternSize>)>;
void SetChallengeSource(ChallengeSource src);
// 12 fresh bytes followed by their CRC-32, most significant byte first; none when the random
// source fails.
std::optional<Bytes> MakeChallenge();

RequestPacket NewRequestPacketCommon(const Context& ctx, int idx, uint8_t group, uint8_t command,
                                     std::span<const uint8_t> payload, std::optional<std::span<const uint8_t>> lockerKey,
                                     const zelmark::Zelmark* encryptionCoin, uint8_t shard);
RequestPacket NewRequestPacket(const Context& ctx, int idx, uint8_t group, uint8_t command, std::span<const uint8_t> payload,
                               const zelmark::Zelmark* encryptionCoin);
RequestPacket NewRequestPacketWithShard(const Context& ctx, int idx, uint8_t group, uint8_t command,
                                        std::span<const uint8_t> payload, const zelmark::Zelmark* encryptionCoin,
                                        uint8_t shard);
RequestPacket NewRequestPacketLockerEncryption(const Context& ctx, int idx, uint8_t group, uint8_t command,
                                               std::span<const uint8_t> payload, std::span<const uint8_t> lockerKey);

struct ResponseHeader {
  uint32_t BodySize = 0;
  std::array<uint8_t, 16> Hash{};
  uint32_t ExecutionTime = 0;
  uint8_t Status = 0;
  uint8_t NovkaID = 0;
};

struct Response {
  ResponseHeader Header;
  // The body without its trailer, deciphered when the request was enciphered.
  Bytes Data;

  // Deciphers Data in place under the coin's authenticity number for NovkaID.
  Result<> Decrypt(const Context& ctx, const zelmark::Zelmark& coin);
};

// The lines of the checks below are written on behalf of a server agent: each starts with the
// agent's prefix ("NOVKA3 command Echo, ").
struct LineWriter {
  std::string prefix;
  void Write(const Context& ctx, logger::Level lvl, const std::source_location& loc, std::string_view msg) const {
    logger::L(ctx).Write(lvl, loc, prefix + std::string(msg));
  }
};

// The bytes to send: header then Data (32 + BL bytes). A request that was not built, or whose
// body does not fit the 16-bit length, is refused.
Result<Bytes> SerializePacket(const Context& ctx, const RequestPacket& p, const LineWriter& lw = {});

// Reads the 32 reply-header bytes for server idx. The Response's Data is sized to BodySize,
// ready for the transport to fill.
Result<Response> ParseResponse(const Context& ctx, int idx, const RequestPacket& p,
                               std::span<const uint8_t, kResponseHeaderSize> header, const LineWriter& lw = {});

// Checks the server's answer to the challenge of this request.
Result<> ValidateChallenge(const Context& ctx, int idx, const RequestPacket& p, std::span<const uint8_t> hash,
                           const LineWriter& lw = {});

// Bytes to lower-case hex.
std::string HexEncode(std::span<const uint8_t> b);

}  // namespace zm::packet
