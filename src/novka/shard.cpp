/*
 * Moves coins to another shard in two exchanges tied together by one session id. SwitchShard::Run
 * checks the coins, sends each server its own XOR sum and counts the serial numbers in the replies
 * into an agreed list. PickupCoins::Run then sends the session id, the coins and one seed per
 * server, and sets the coins' new numbers from those seeds. Both go through
 * ProcessGenericResponses and return an error without a quorum.
 */
#include "novka/shard.hpp"

#include "config/config.hpp"
#include "novka/blocks.hpp"
#include "novka/cmdkit.hpp"
#include "utils/utils.hpp"

namespace zm::novka {

namespace {

constexpr uint8_t kGroup = 10;
constexpr uint8_t kSwitch = 170;
constexpr uint8_t kPickup = 171;

}  // namespace

SwitchShard NewSwitchShard(tasks::ProgressChan progress) { return NewCommand<SwitchShard>(std::move(progress)); }
PickupCoins NewPickupCoins(tasks::ProgressChan progress) { return NewCommand<PickupCoins>(std::move(progress)); }

PickupSeeds MakePickupSeeds() {
  PickupSeeds seeds{};
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    auto b = utils::GenerateRandomBytes(16);
    std::copy(b.begin(), b.end(), seeds[i].begin());
    // PickupCoins::Run refuses a seed whose byte 7 is not its server's index. The byte lies in the
    // digested range, so one coin gets a different digest input at each server even if the random
    // bytes were equal.
    seeds[i][7] = static_cast<uint8_t>(i);
  }
  return seeds;
}

std::array<uint8_t, 16> PickupDigestInput(uint8_t denomination, uint32_t sn, const PickupSeed& seed) {
  std::array<uint8_t, 16> in{};
  in[0] = denomination;
  in[1] = static_cast<uint8_t>(sn >> 24);
  in[2] = static_cast<uint8_t>(sn >> 16);
  in[3] = static_cast<uint8_t>(sn >> 8);
  in[4] = static_cast<uint8_t>(sn);
  // Seed bytes 0 to 4 are left out because the code and serial number take their place: sn
  // 0x01020304 puts 01 02 03 04 in bytes 1 to 4, and seed byte 5 stays at byte 5.
  std::copy(seed.begin() + 5, seed.end(), in.begin() + 5);
  return in;
}

zelmark::AN PickupAn(uint8_t denomination, uint32_t sn, const PickupSeed& seed) {
  auto in = PickupDigestInput(denomination, sn, seed);
  return utils::GetMD5Bytes(in);
}

packet::Bytes SwitchShardBody(const packet::Bytes& sessionID, const std::vector<Zelmark>& coins,
                              const std::array<uint8_t, 16>& sum) {
  // The fixed part is 4 session bytes, the shard, a zero byte and the 16-byte sum, together the 22
  // bytes that Run counts in its size check. The coin ids follow.
  packet::Bytes b = sessionID;
  b.push_back(coins.empty() ? 0 : coins.front().SplitNumber);
  b.push_back(0);
  b.insert(b.end(), sum.begin(), sum.end());
  AddCoinIds(b, coins);
  return b;
}

packet::Bytes PickupCoinsBody(const packet::Bytes& sessionID, const PickupSeed& seed, const std::vector<Zelmark>& coins) {
  packet::Bytes b = sessionID;
  b.insert(b.end(), seed.begin(), seed.end());
  AddCoinIds(b, coins);
  return b;
}

std::pair<int, std::any> SwitchShard::SwitchShardSuccessFunction(const Context& ctx, std::vector<Zelmark>&,
                                                                 const packet::Response& r) const {
  const auto& L = logger::L(ctx);
  switch (r.Header.Status) {
    // Only this case keeps the reply body, which CountVotes later tallies; the others leave the
    // server's data empty.
    case 250: return {zelmark::StatusPass, r.Data};
    case 242:
    case 251: L.Errorf("Novka{} AllFail", r.Header.NovkaID); return {zelmark::StatusFail, {}};
    default: L.Errorf("Novka{} Invalid Status {}", r.Header.NovkaID, r.Header.Status); return {zelmark::StatusError, {}};
  }
}

std::vector<std::vector<uint32_t>> SwitchShard::CountVotes(const Context& ctx, const std::vector<std::any>& data) {
  const auto& L = logger::L(ctx);
  SnTally tally;
  TallyReplies(ctx, data, ReadRangeBlocks, tally);
  L.Debug("Responses collected. Analyzying quorum");
  std::vector<std::vector<uint32_t>> out(kDenominationCount);
  for (int k = 0; k < kDenominationCount; k++) {
    // This loop only writes the log and drops nothing itself. The limit is applied by the Agreed
    // call below, where 13 is a majority of 25, so a number with 12 votes is left out.
    for (const auto& s : tally.Segments(k))
      if (s.votes < 13)
        L.Debugf("DenIDx {} ({}), SN {} has too few votes {}. Ignored", k, config::AllDenominations[k], s.first, s.votes);
    out[k] = tally.Agreed(Context{}, k, 13);
    for (uint32_t sn : out[k]) L.Debugf("den {:x}, sn {}", config::AllDenominations[k], sn);
  }
  return out;
}

zm::Result<GetAvailableSNsOutput> SwitchShard::Run(const Context& ctx, const std::vector<Zelmark>& coins) {
  const auto& L = logger::L(ctx);
  L.Debugf("Switch Shard of {} coins", coins.size());
  // Every refusal comes before the sums are made and an encryption coin is taken, so a rejected
  // call uses up neither and sends nothing. Exactly 12,000 coins are still accepted.
  if (coins.size() > kMaxSwitchCoins) {
    L.Errorf("Can't convert more thatn 12,000 coins");
    return Fail(4100, "Can't convert more than 12,000 notes");
  }
  if (coins.empty()) {
    L.Errorf("No coins");
    return Fail(4100, "No coins found");
  }
  // The body carries the first coin's shard and the header the last one's: coins of several
  // shards in one request could not be proved by either.
  for (const auto& c : coins) {
    if (c.SplitNumber != coins.front().SplitNumber) {
      L.Errorf("Coins of shards {} and {} cannot be switched together", coins.front().SplitNumber, c.SplitNumber);
      return Fail(4100, "All coins must have the same shard ID");
    }
  }
  // A full request of 12,000 coins comes to 22 + 60,000 = 60,022 bytes.
  if (auto f = CheckPayloadFits(ctx, 22 + 5 * uint64_t{coins.size()}); !f) return Fail(f.error());

  auto sums = GetHashValue(ctx, coins);
  L.Debugf("XOR sums made for {} coins", coins.size());
  auto enc = TakeEncryptionCoin(ctx);
  packet::Bytes session = utils::GenerateRandomBytes(4);
  L.Debugf("Generated sessionID {}", SessionText(session));

  const uint8_t shard = coins.back().SplitNumber;
  std::vector<packet::Bytes> bodies;
  bodies.reserve(TOTAL_NOVKAS);
  for (int i = 0; i < TOTAL_NOVKAS; i++) bodies.push_back(SwitchShardBody(session, coins, sums[i]));
  auto results = Novka.SendRequest(ctx, ServerPackets(ctx, kGroup, kSwitch, bodies, enc ? &*enc : nullptr, shard));
  // The parser judges the request as a whole and the caller's coins are const, so an empty list is
  // passed and no coin status changes.
  std::vector<Zelmark> none;
  auto g = ProcessGenericResponses(ctx, none, results, [this](const Context& c, std::vector<Zelmark>& cs, const packet::Response& r) {
    return SwitchShardSuccessFunction(c, cs, r);
  });
  // A quorum here means that enough servers accepted, not that they named the same serial numbers,
  // so the lists in a successful output may still be short or empty.
  if (!IsQuorumCollected(g.Statuses)) {
    L.Errorf("Not enough valid responses for SwitchShard");
    return Fail(NewNOVKAError(g.Statuses, g.StatusBytes));
  }
  GetAvailableSNsOutput out;
  out.SessionID = session;
  out.SNs = CountVotes(ctx, g.Data);
  return out;
}

std::pair<int, std::any> PickupCoins::PickupCoinsSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                                 const packet::Response& r) const {
  return AllCoinsOn250(ctx, coins, r, false);
}

zm::Result<PickupCoinsOutput> PickupCoins::Run(const Context& ctx, const packet::Bytes& sessionID,
                                               std::vector<Zelmark>& coins, const PickupSeeds& seeds) {
  const auto& L = logger::L(ctx);
  L.Debug("PickupCoins");
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    // Catches seeds that are out of order or not made by MakePickupSeeds before anything is sent.
    // An all-zero set passes for server 0 and fails at server 1.
    if (seeds[i][7] != i) {
      L.Errorf("The seed of NOVKA{} does not carry its index", i);
      return Fail(4100, "Invalid seed");
    }
  }
  // With a 4-byte session id and 100 coins this is 4 + 16 + 500 = 520 bytes.
  if (auto f = CheckPayloadFits(ctx, uint64_t{sessionID.size()} + 16 + 5 * uint64_t{coins.size()}); !f)
    return Fail(f.error());

  std::vector<packet::Bytes> bodies;
  bodies.reserve(TOTAL_NOVKAS);
  for (int i = 0; i < TOTAL_NOVKAS; i++) bodies.push_back(PickupCoinsBody(sessionID, seeds[i], coins));
  auto results = Novka.SendRequest(ctx, ServerPackets(ctx, kGroup, kPickup, bodies, nullptr));
  auto g = ProcessGenericResponses(ctx, coins, results, [this](const Context& c, std::vector<Zelmark>& cs, const packet::Response& r) {
    return PickupCoinsSuccessFunction(c, cs, r);
  });

  // The servers that accepted hold the coins under the numbers of their seeds, whether or not
  // the exchange reached agreement: those numbers are kept either way.
  uint64_t total = 0;
  // Grading has to follow ProcessGenericResponses, which runs the parser over these coins. A
  // coin's value enters the total from 14 passes on, while a new number is taken for each single
  // server that passed it.
  for (auto& c : coins) {
    c.Grade();
    if (c.Passed() >= 14) total += c.GetValue();
    for (int r = 0; r < TOTAL_NOVKAS; r++) {
      if (c.Statuses[r] != zelmark::StatusPass) continue;
      // The caller can compute the same number beforehand from the saved seed. Servers that did
      // not pass the coin keep their old number in it, so one coin can hold old and new numbers
      // side by side.
      c.SetAn(r, PickupAn(c.Denomination, c.Sn, seeds[r]));
      L.Debugf("Coin {:x}:{} took a new number from NOVKA{}", c.Denomination, c.Sn, r);
    }
  }
  // By now the caller's coins have been changed, so this error does not mean that they are as they
  // were before the call.
  if (!IsQuorumCollected(g.Statuses)) {
    L.Errorf("Not enough valid responses");
    return Fail(NewNOVKAError(g.Statuses, g.StatusBytes));
  }
  L.Debugf("Coins converted: {}", total);
  return PickupCoinsOutput{total};
}

}  // namespace zm::novka
