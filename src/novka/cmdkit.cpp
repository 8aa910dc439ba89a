/*
 * Turns coins into request packets and the servers' replies into statuses, tallies and errors for
 * the command files. On the way out, the size check and the packet builders lead to one packet per
 * server index. On the way back, a parser sets a status for each server, and the quorum checks
 * reduce those statuses to success or an error. The functions hold no state of their own: results
 * go into the caller's coins or tally, or are returned.
 */
#include "novka/cmdkit.hpp"

#include "novka/batch.hpp"
#include "utils/utils.hpp"

namespace zm::novka {

std::optional<Zelmark> TakeEncryptionCoin(const Context& ctx) { return ExchangeEncryptionCoin(ctx); }

zm::Result<> CheckHealthy(const Context& ctx) {
  auto [ok, letters] = IsHealthy(ctx);
  if (ok) return {};
  return Fail(4104, "We can't proceed. Connections to the NOVKA are not healthy: " + letters);
}

zm::Result<> CheckPayloadFits(const Context& ctx, uint64_t payloadSize) {
  // A total of exactly kMaxRequestBody still passes. The sum is kept in 64 bits so that a large
  // payload is compared at its full size.
  const uint64_t whole = payloadSize + packet::kChallengeSize + packet::kTrailerSize;
  if (whole <= packet::kMaxRequestBody) return {};
  logger::L(ctx).Errorf("The request body would be {} bytes, more than {}", whole, packet::kMaxRequestBody);
  return Fail(4100, "Too many coins for one request");
}

std::optional<std::array<uint8_t, 16>> NumberBytes(std::string_view hex) {
  auto b = utils::FromHex(hex);
  // Text that does not decode and text of another length end the same way: 30 hex digits give 15
  // bytes and so no number. Past this test the copy fills the array exactly.
  if (!b || b->size() != 16) return std::nullopt;
  std::array<uint8_t, 16> a{};
  std::copy(b->begin(), b->end(), a.begin());
  return a;
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) { body::U32(out, v); }

// The pointer form of any_cast gives null for an empty any or another type instead of throwing.
// The result points into data, so it must not be used after that any is changed or destroyed.
const packet::Bytes* BodyOf(const std::any& data) { return std::any_cast<packet::Bytes>(&data); }

std::string SessionText(const packet::Bytes& sessionID) {
  std::string out = "[";
  for (size_t i = 0; i < sessionID.size(); i++) out += (i ? " " : "") + std::to_string(sessionID[i]);
  return out + "]";
}

void AddCoinIds(packet::Bytes& b, const std::vector<Zelmark>& coins) {
  for (const auto& c : coins) body::CoinID(b, c);
}

std::vector<packet::RequestPacket> ServerPackets(const Context& ctx, uint8_t group, uint8_t command,
                                                 std::span<const packet::Bytes> bodies, const Zelmark* coin,
                                                 uint8_t shard) {
  std::vector<packet::RequestPacket> packets;
  packets.reserve(TOTAL_NOVKAS);
  // bodies[i] is read without a bounds check, so the span must hold at least TOTAL_NOVKAS entries.
  for (int i = 0; i < TOTAL_NOVKAS; i++)
    packets.push_back(packet::NewRequestPacketWithShard(ctx, i, group, command, bodies[i], coin, shard));
  return packets;
}

std::vector<packet::RequestPacket> SameBodyPackets(const Context& ctx, uint8_t group, uint8_t command,
                                                   const packet::Bytes& body, const Zelmark* coin) {
  std::vector<packet::RequestPacket> packets;
  packets.reserve(TOTAL_NOVKAS);
  for (int i = 0; i < TOTAL_NOVKAS; i++) packets.push_back(packet::NewRequestPacket(ctx, i, group, command, body, coin));
  return packets;
}

std::pair<int, std::any> AllCoinsOn250(const Context& ctx, std::vector<Zelmark>& coins, const packet::Response& r,
                                       bool keepBody, std::source_location loc) {
  const int i = r.Header.NovkaID;
  if (i < TOTAL_NOVKAS && r.Header.Status == 250) {
    SetCoinsStatus(coins, i, zelmark::StatusPass);
    if (keepBody) return {zelmark::StatusPass, r.Data};
    // The any stays empty here, so BodyOf gives null for this server although it passed.
    return {zelmark::StatusPass, {}};
  }
  logger::L(ctx).LogAt(logger::Level::Error, loc, "Novka{} Invalid Status {}", i, r.Header.Status);
  SetCoinsStatus(coins, i, zelmark::StatusError);
  return {zelmark::StatusError, {}};
}

std::optional<ProgramError> ReadBatchReplies(const Context& ctx, const Servant& s, std::vector<Zelmark>& batch,
                                             const std::vector<Result>& results, const SuccessFunc& f,
                                             std::source_location loc) {
  auto g = s.ProcessGenericResponsesCommon(ctx, batch, results, f, false);
  if (IsQuorumCollected(g.Statuses)) return std::nullopt;
  logger::L(ctx).LogAt(logger::Level::Error, loc, "Not enough valid responses");
  return NewNOVKAErrorCommon(g.Statuses, g.StatusBytes, false);
}

zm::Result<> RequireQuorum(const Context& ctx, const GenericResponses& g, std::source_location loc) {
  if (IsQuorumCollected(g.Statuses)) return {};
  logger::L(ctx).LogAt(logger::Level::Error, loc, "Not enough valid responses");
  return Fail(NewNOVKAError(g.Statuses, g.StatusBytes));
}

uint32_t TallyReplies(const Context& ctx, const std::vector<std::any>& data, BlockReader read, SnTally& tally,
                      std::source_location loc) {
  const auto& L = logger::L(ctx);
  uint32_t failed = 0;
  // The cap keeps the shift below within 32 bits. Servers past the end of a shorter data vector
  // are not visited and get no failed bit. If only servers 0 and 3 lack a body, the result is 1 +
  // 8 = 9.
  for (int i = 0; i < static_cast<int>(data.size()) && i < TOTAL_NOVKAS; i++) {
    const packet::Bytes* body = BodyOf(data[i]);
    if (!body) {
      L.LogAt(logger::Level::Debug, loc, "NOVKA{} returned no valid data", i);
      failed |= uint32_t{1} << i;
      continue;
    }
    // The claims start empty for each server, so the blocks of one are not credited to the next.
    ServerClaims claims;
    // The blocks read before a faulty one still count; the fault sets the server's failed bit.
    if (IsFaulty(read(ctx, i, *body, claims))) failed |= uint32_t{1} << i;
    tally.AddServer(i, claims);
  }
  return failed;
}

}  // namespace zm::novka
