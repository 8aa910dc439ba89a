/*
 * Gives coins a new authenticity number for one server, r. ProcessFix checks its input, has Body
 * lay out the coins, pg and the tickets, and sends the request to r alone; Account then folds the
 * answer into the coins, regrades them and stores FixedAn on those r passed. The same 16 bytes of
 * pg go into the body and into the hash, so the new number itself is not part of the request.
 * Coins are changed in place and only after the exchange, so a call that fails a check leaves them
 * as they were.
 */
#include "novka/fix.hpp"

#include <algorithm>

#include "novka/health.hpp"
#include "utils/utils.hpp"

namespace zm::novka {

Fix NewFix(tasks::ProgressChan progress) {
  Fix f;
  static_cast<Servant&>(f) = NewServant(std::move(progress));
  return f;
}

// The hashed input is 1 + 1 + 4 + 16 = 22 bytes. Field order and widths are part of the result:
// any change here yields numbers that no longer match those stored earlier.
zelmark::AN FixedAn(int r, uint8_t denomination, uint32_t sn, std::span<const uint8_t, 16> pg) {
  packet::Bytes h;
  h.reserve(22);
  body::U8(h, static_cast<uint8_t>(r));
  body::U8(h, denomination);
  body::U32(h, sn);
  h.insert(h.end(), pg.begin(), pg.end());
  return utils::GetMD5Bytes(h);
}

// Layout: kFixCoinBytes for each coin, then the 16 bytes of pg, then 25 tickets of 4 bytes. The
// tickets have fixed places, so a missing one is filled up rather than left out; otherwise the
// tickets after it would count for the wrong servers.
packet::Bytes Fix::Body(const std::vector<Zelmark>& coins, std::span<const uint8_t, 16> pg,
                        const std::vector<std::string>& tickets) {
  packet::Bytes b;
  b.reserve(coins.size() * kFixCoinBytes + kFixTailBytes);
  for (const auto& c : coins) body::CoinID(b, c);
  b.insert(b.end(), pg.begin(), pg.end());
  // One ticket per server, in server order; a missing one or one that is not 4 bytes goes as
  // 4 zero bytes.
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    utils::Bytes t;
    if (static_cast<size_t>(i) < tickets.size()) {
      if (auto d = utils::FromHex(tickets[i]); d && d->size() == 4) t = std::move(*d);
    }
    if (t.size() != 4) t.assign(4, 0);
    b.insert(b.end(), t.begin(), t.end());
  }
  return b;
}

// Needs r within 0..24, which ProcessFix has checked, because Statuses is indexed with it
// directly.
void Fix::Account(const Context& ctx, int r, std::vector<Zelmark>& coins, const std::vector<Result>& results,
                  std::span<const uint8_t, 16> pg) const {
  const auto& L = logger::L(ctx);
  auto g = ProcessGenericResponsesCommon(
      ctx, coins, results,
      [this](const Context& c, std::vector<Zelmark>& cs, const packet::Response& resp) {
        return CommonMixedSuccessFunction(c, cs, resp);
      },
      true);
  // A coin's status for r can be left from before when r was not contacted: only a valid answer
  // of r itself fixes anything.
  const bool answered = static_cast<size_t>(r) < results.size() && results[r].ErrCode == ERR_NONE &&
                        results[r].Data.has_value() && g.Statuses[r] == zelmark::StatusPass;
  // Grading comes after the responses have been processed, so each grade includes what r has just
  // said.
  for (auto& c : coins) {
    c.Grade();
    L.Debugf("NOVKA{} zm {:x}:{} {}:{}", r, c.Denomination, c.Sn, c.GetPownString(), c.GetGradeStatusString());
    if (answered && c.Statuses[r] == zelmark::StatusPass) {
      c.SetAn(r, FixedAn(r, c.Denomination, c.Sn, pg));
      // Neither the new number nor the bytes it is made of reach the log.
      L.Debugf("Setting AN{} for zm {:x}:{}", r, c.Denomination, c.Sn);
    } else {
      L.Debugf("NOVKA{} failed to fix zm {:x}:{}", r, c.Denomination, c.Sn);
    }
  }
}

zm::Result<FixResult> Fix::ProcessFix(const Context& ctx, int r, std::vector<Zelmark>& coins,
                                      const std::vector<std::string>& tickets, std::string_view pg) {
  const auto& L = logger::L(ctx);
  L.Debugf("Fixing coins for {} coins", coins.size());
  // Checked before anything else, so with too few servers even a bad index is reported as the
  // health error.
  if (auto h = RequireHealthy(ctx); !h) return Fail(h.error());
  if (r < 0 || r >= TOTAL_NOVKAS) {
    L.Errorf("Invalid NOVKA index for the fix: {}", r);
    return Fail(4100, fmt::format("Invalid NOVKA index: {}", r));
  }
  // An empty value means the random source failed: such a fix is never sent.
  if (pg.empty()) {
    L.Errorf("No random value for the fix");
    return Fail(4100, "Failed to generate the random value for the fix");
  }
  auto pgBytes = utils::FromHex(pg);
  // The size must be known to be 16 before the fixed-size span below is made over these bytes; a
  // shorter buffer would be read past its end.
  if (!pgBytes || pgBytes->size() != 16) {
    L.Errorf("Invalid random value for the fix");
    return Fail(4100, "Invalid random value for the fix");
  }
  const size_t most = MaxCoinsPerRequest(kFixCoinBytes, kFixTailBytes);
  if (coins.size() > most) {
    L.Errorf("Too many coins for one fix request: {} (at most {})", coins.size(), most);
    return Fail(4100, fmt::format("Too many coins for one request: {} (at most {})", coins.size(), most));
  }
  std::span<const uint8_t, 16> pgs(pgBytes->data(), 16);
  auto b = Body(coins, pgs, tickets);
  std::vector<packet::RequestPacket> packets;
  // A packet is made for each server, so that a packet's position equals its server index,
  // although only r is asked.
  packets.reserve(TOTAL_NOVKAS);
  // The fix always travels in the clear.
  for (int i = 0; i < TOTAL_NOVKAS; i++) packets.push_back(packet::NewRequestPacket(ctx, i, 2, 80, b, nullptr));
  auto results = Novka.SendRequestToSpecificNSCommon(ctx, packets, std::vector<int>{r});
  Account(ctx, r, coins, results, pgs);
  return FixResult{};
}

zm::Result<FixResult> Fix::ProcessFix(const Context& ctx, int r, const std::vector<Zelmark*>& coins,
                                      const std::vector<std::string>& tickets, std::string_view pg) {
  // Works on copies and moves them back by walking the pointers in the same order. Null pointers
  // are skipped in both loops, which keeps k in step: for {a, null, b} the copies are 0 for a and
  // 1 for b. The copies also go back after an error, when they are still unchanged.
  std::vector<Zelmark> local;
  local.reserve(coins.size());
  for (auto* c : coins)
    if (c) local.push_back(*c);
  auto res = ProcessFix(ctx, r, local, tickets, pg);
  size_t k = 0;
  for (auto* c : coins)
    if (c) *c = std::move(local[k++]);
  return res;
}

}  // namespace zm::novka
