// Small pieces shared by the change, serial-number and shard commands: the encryption coin
// whose failure is ignored, the health refusal, the size check of a request body before anything
// is sent, and the 16 bytes of an authenticity number.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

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

}  // namespace zm::novka
