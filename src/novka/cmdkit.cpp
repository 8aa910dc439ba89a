#include "novka/cmdkit.hpp"

#include "packet/encryption.hpp"
#include "utils/utils.hpp"

namespace zm::novka {

std::optional<Zelmark> TakeEncryptionCoin(const Context& ctx) {
  auto c = packet::GetEncryptionCoin(ctx);
  if (!c) {
    logger::L(ctx).Debugf("No encryption coin: {}", c.error().Message);
    return std::nullopt;
  }
  return std::move(*c);
}

zm::Result<> CheckHealthy(const Context& ctx) {
  auto [ok, letters] = IsHealthy(ctx);
  if (ok) return {};
  return Fail(4104, "We can't proceed. Connections to the NOVKA are not healthy: " + letters);
}

zm::Result<> CheckPayloadFits(const Context& ctx, uint64_t payloadSize) {
  const uint64_t whole = payloadSize + packet::kChallengeSize + packet::kTrailerSize;
  if (whole <= packet::kMaxRequestBody) return {};
  logger::L(ctx).Errorf("The request body would be {} bytes, more than {}", whole, packet::kMaxRequestBody);
  return Fail(4100, "Too many coins for one request");
}

std::optional<std::array<uint8_t, 16>> NumberBytes(std::string_view hex) {
  auto b = utils::FromHex(hex);
  if (!b || b->size() != 16) return std::nullopt;
  std::array<uint8_t, 16> a{};
  std::copy(b->begin(), b->end(), a.begin());
  return a;
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

const packet::Bytes* BodyOf(const std::any& data) { return std::any_cast<packet::Bytes>(&data); }

}  // namespace zm::novka
