// The chat servers' command codes with their names, the per-command base timeouts, and the
// request frame: a 22-byte header, the 16-byte challenge, the command's fields, a 2-byte trailer.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zm::chatnovka {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kRequestHeaderSize = 22;
inline constexpr size_t kChatHeaderSize = 38;  // header and challenge
inline constexpr size_t kReplyHeaderSize = 12;
// The body-length field is 16 bits wide: a longer request cannot be framed.
inline constexpr size_t kMaxRequestSize = kRequestHeaderSize + 0xFFFF;
// Requests longer than this carry the low byte of their CRC at byte 6.
inline constexpr size_t kChecksumThreshold = 1024;
inline constexpr uint8_t kTrailerByte = 0x3E;

// Command codes sent by this program.
inline constexpr uint16_t CmdDetect = 1;
inline constexpr uint16_t CmdEcho = 4;
inline constexpr uint16_t CmdGetTicket = 11;
inline constexpr uint16_t CmdFreeID = 30;
inline constexpr uint16_t CmdFix2 = 50;
inline constexpr uint16_t CmdEchoExt = 51;
inline constexpr uint16_t CmdPollMessages = 172;
inline constexpr uint16_t CmdPostMessage = 173;
inline constexpr uint16_t CmdGetMessages = 174;

// The 37 known codes and their names.
const std::map<uint16_t, std::string>& CommandNames();
std::optional<std::string> GetCommandName(uint16_t code);
// Base timeouts in milliseconds of the commands that have one.
const std::map<uint16_t, int64_t>& DefaultBaseTimeouts();

// The 22-byte header: bytes 14-15 are written when the request is sent, 16-21 stay zero.
Bytes GetHeaderCommon(uint16_t code, uint16_t coinId, int serverIndex);
// The 12 fixed bytes and their CRC-32, big-endian.
std::array<uint8_t, 16> GetChallenge();
// GetHeaderCommon with coin-id field 3, then the challenge: 38 bytes.
Bytes GetHeaderChat(uint16_t code, int serverIndex);
std::array<uint8_t, 2> GetSignature();
// Appends the trailer.
void AppendSignature(Bytes& request);
// Byte 6 of every request longer than 1024 bytes becomes the low byte of the CRC-32 of bytes 22
// to the end; shorter requests are left as they are.
void UpdateHeaderUdpPackets(std::vector<Bytes>& requests);

}  // namespace zm::chatnovka
