// Small pieces shared by the change, serial-number and shard commands: the encryption coin
// whose failure is ignored, the health refusal, the size check of a request body before anything
// is sent, the 16 bytes of an authenticity number, the 25 request packets of an exchange and the
// reading of the servers' serial-number lists into a tally.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "novka/blocks.hpp"
#include "novka/servant.hpp"
#include "packet/packet.hpp"

namespace zm::novka {

// The encryption coin, or none (a failure to take it is logged and ignored: the requests then go
// without one).
std::optional<Zelmark> TakeEncryptionCoin(const Context& ctx);

// 4104 "We can't proceed. Connections to the NOVKA are not healthy: " and the letters, or nothing.
zm::Result<> CheckHealthy(const Context& ctx);

// A payload that, with its challenge and trailer, would not fit the 16-bit body length is refused
// here, before any server is asked: 4100 "Too many coins for one request".
zm::Result<> CheckPayloadFits(const Context& ctx, uint64_t payloadSize);

// The 16 bytes of a number written as 32 hex digits; none for anything else.
std::optional<std::array<uint8_t, 16>> NumberBytes(std::string_view hex);

// Appends big-endian forms.
void PutU32(std::vector<uint8_t>& out, uint32_t v);

// The reply body a parser kept for a server, or none.
const packet::Bytes* BodyOf(const std::any& data);

// A session ID as the log shows it: its bytes in decimal, "[1 2 3 4]".
std::string SessionText(const packet::Bytes& sessionID);

// Appends each coin's denomination and serial number (5 bytes a coin).
void AddCoinIds(packet::Bytes& b, const std::vector<Zelmark>& coins);

// The 25 request packets of an exchange: server i gets bodies[i], under the encryption coin (none
// when null) and the shard byte.
std::vector<packet::RequestPacket> ServerPackets(const Context& ctx, uint8_t group, uint8_t command,
                                                 std::span<const packet::Bytes> bodies, const Zelmark* coin,
                                                 uint8_t shard = 0);
// The same body to every server.
std::vector<packet::RequestPacket> SameBodyPackets(const Context& ctx, uint8_t group, uint8_t command,
                                                   const packet::Bytes& body, const Zelmark* coin);

// The parser of the commands on a list of coins whose one good answer is 250: the server passes
// every coin (its status kept with the body when keepBody), any other answer is an error for
// every coin. loc is the caller's position for the log line.
std::pair<int, std::any> AllCoinsOn250(const Context& ctx, std::vector<Zelmark>& coins, const packet::Response& r,
                                       bool keepBody, std::source_location loc = std::source_location::current());

// A batch's replies read with the command's parser f: the agreement error when they do not reach
// the quorum (logged at loc, the caller's position), or none.
std::optional<ProgramError> ReadBatchReplies(const Context& ctx, const Servant& s, std::vector<Zelmark>& batch,
                                             const std::vector<Result>& results, const SuccessFunc& f,
                                             std::source_location loc = std::source_location::current());

// Nothing when 13 or more servers passed; else "Not enough valid responses" (logged at loc) and
// the agreement error.
zm::Result<> RequireQuorum(const Context& ctx, const GenericResponses& g,
                           std::source_location loc = std::source_location::current());

// Reads each server's list (data[i], the body its parser kept) into the tally with read. The
// result has the bits of the servers without a body and of those whose list turned faulty
// part-way (a block naming an unknown code or longer than the bytes left); the blocks such a
// server sent before the faulty one still count. loc is the caller's position for the log lines.
using BlockReader = BlockStop (*)(const Context&, int, std::span<const uint8_t>, ServerClaims&);
uint32_t TallyReplies(const Context& ctx, const std::vector<std::any>& data, BlockReader read, SnTally& tally,
                      std::source_location loc = std::source_location::current());

}  // namespace zm::novka
