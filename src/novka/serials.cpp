#include "novka/serials.hpp"

#include <source_location>

#include "config/config.hpp"
#include "novka/cmdkit.hpp"
#include "utils/utils.hpp"

namespace zm::novka {

namespace {

constexpr uint8_t kGroup = 3;
constexpr uint8_t kGetAvailable = 120;
constexpr uint8_t kCreate = 130;
constexpr uint8_t kFree = 150;
constexpr uint8_t kGetAll = 160;

std::vector<packet::RequestPacket> SameBody(const Context& ctx, uint8_t cmd, const packet::Bytes& body,
                                            const std::optional<Zelmark>& coin) {
  return SameBodyPackets(ctx, kGroup, cmd, body, coin ? &*coin : nullptr);
}

std::string Binary25(uint32_t v) {
  std::string s(25, '0');
  for (int i = 0; i < 25; i++)
    if (v >> i & 1) s[24 - i] = '1';
  return s;
}

}  // namespace

GetAvailableSNs NewGetAvailableSNs(tasks::ProgressChan progress) { return NewCommand<GetAvailableSNs>(std::move(progress)); }
CreateCoins NewCreateCoins(tasks::ProgressChan progress) { return NewCommand<CreateCoins>(std::move(progress)); }
FreeCoins NewFreeCoins(tasks::ProgressChan progress) { return NewCommand<FreeCoins>(std::move(progress)); }

zm::Result<std::array<uint8_t, 16>> ParseAdminKey(const Context& ctx, logger::Level lvl) {
  const auto& L = logger::L(ctx);
  const auto here = std::source_location::current();
  std::string key = config::ADMIN_KEY.load();
  if (key.empty()) {
    L.LogAt(lvl, here, "Admin key is not defined in the config file");
    return Fail(4100, "Admin key is required but not defined in the config file");
  }
  auto b = NumberBytes(key);
  if (!b) {
    L.LogAt(lvl, here, "Failed to parse admin key");
    return Fail(4100, "Failed to parse admin key");
  }
  return *b;
}

packet::Bytes CoinListBody(const packet::Bytes& sessionID, const std::array<uint8_t, 16>& key,
                           const std::vector<Zelmark>& coins) {
  packet::Bytes b = sessionID;
  b.insert(b.end(), key.begin(), key.end());
  AddCoinIds(b, coins);
  return b;
}

std::pair<int, std::any> GetAvailableSNs::GetAvailableSNsSuccessFunction(const Context& ctx, std::vector<Zelmark>&,
                                                                         const packet::Response& r) const {
  if (r.Header.Status == 250) return {zelmark::StatusPass, r.Data};
  logger::L(ctx).Errorf("Novka{} Invalid Status {}", r.Header.NovkaID, r.Header.Status);
  return {zelmark::StatusError, {}};
}

uint32_t GetAvailableSNs::ReadRangeReplies(const Context& ctx, const std::vector<std::any>& data, SnTally& tally) {
  return TallyReplies(ctx, data, ReadRangeBlocks, tally);
}

uint32_t GetAvailableSNs::ReadBitmapReplies(const Context& ctx, const std::vector<std::any>& data, SnTally& tally) {
  return TallyReplies(ctx, data, ReadBitmapBlocks, tally);
}

zm::Result<GetAvailableSNsOutput> GetAvailableSNs::GetAvailableSNsCommon(const Context& ctx,
                                                                         const std::vector<int64_t>& counts, bool all) {
  const auto& L = logger::L(ctx);
  L.Debug("GetAvailable SNS");
  auto key = ParseAdminKey(ctx, logger::Level::Debug);
  if (!key) return Fail(key.error());
  if (counts.size() != std::size(config::AllDenominations)) {
    L.Debug("Invalid denomination count");
    return Fail(4100, "Invalid denomination count");
  }
  for (size_t k = 0; k < counts.size(); k++) {
    // A count goes as one byte: a larger one would silently ask for another number.
    if (counts[k] < 0 || counts[k] > 255) {
      L.Debugf("Invalid count {} for denomination {:x}", counts[k], config::AllDenominations[k]);
      return Fail(4100, "Requested count for a denomination must be 0 to 255");
    }
  }
  auto coin = TakeEncryptionCoin(ctx);
  packet::Bytes session = utils::GenerateRandomBytes(4);
  L.Debugf("Generated sessionID {}", SessionText(session));

  packet::Bytes body = session;
  body.insert(body.end(), key->begin(), key->end());
  for (int64_t c : counts) body.push_back(static_cast<uint8_t>(c));
  body.push_back(0);

  auto results = Novka.SendRequest(ctx, SameBody(ctx, kGetAvailable, body, coin));
  std::vector<Zelmark> none;
  auto g = ProcessGenericResponses(ctx, none, results, [this](const Context& c, std::vector<Zelmark>& cs, const packet::Response& r) {
    return GetAvailableSNsSuccessFunction(c, cs, r);
  });
  if (!IsQuorumCollected(g.Statuses)) {
    L.Errorf("Not enough valid responses for GetAvailableSNs");
    return Fail(NewNOVKAError(g.Statuses, g.StatusBytes));
  }
  SnTally tally;
  GetAvailableSNsOutput out;
  out.FailedNOVKAs = ReadRangeReplies(ctx, g.Data, tally);
  out.SessionID = session;
  L.Debug("Responses collected. Analyzying quorum");
  if (all) {
    L.Debug("RAW requested returning");
    for (int k = 0; k < kDenominationCount; k++) tally.Expand(ctx, k, out.SnCounters[k], out.SnNOVKAMap[k]);
    return out;
  }
  for (int k = 0; k < kDenominationCount; k++) out.SNs[k] = tally.Agreed(ctx, k, 13);
  for (int k = 0; k < kDenominationCount; k++) {
    const uint8_t den = config::AllDenominations[k];
    if (static_cast<int64_t>(out.SNs[k].size()) < counts[k]) {
      L.Debugf("Denomination {:x}: {} serial numbers agreed, {} requested", den, out.SNs[k].size(), counts[k]);
      return Fail(4135, "Returned number of coins for denomination is less than requested amount");
    }
    for (uint32_t sn : out.SNs[k]) L.Debugf("den {:x}, sn {}", den, sn);
  }
  return out;
}

zm::Result<AllSNsTally> GetAvailableSNs::GetAllSNsTally(const Context& ctx, uint8_t denomination) {
  const auto& L = logger::L(ctx);
  L.Debugf("GetAll SNS for {:x}", denomination);
  auto key = ParseAdminKey(ctx, logger::Level::Debug);
  if (!key) return Fail(key.error());
  auto coin = TakeEncryptionCoin(ctx);
  packet::Bytes body(key->begin(), key->end());
  body.push_back(denomination);

  auto results = Novka.SendRequest(ctx, SameBody(ctx, kGetAll, body, coin));
  std::vector<Zelmark> none;
  auto g = ProcessGenericResponses(ctx, none, results, [this](const Context& c, std::vector<Zelmark>& cs, const packet::Response& r) {
    return GetAvailableSNsSuccessFunction(c, cs, r);
  });
  if (!IsQuorumCollected(g.Statuses)) L.Errorf("Not enough valid responses for GetAvailableSNs");

  AllSNsTally out;
  out.FailedNOVKAs = ReadBitmapReplies(ctx, g.Data, out.Tally);
  L.Debug("Responses collected. Analyzying quorum");
  L.Debugf("Failed NOVKA array {}", Binary25(out.FailedNOVKAs));
  return out;
}

zm::Result<GetAvailableSNsOutput> GetAvailableSNs::GetAllSNs(const Context& ctx, uint8_t denomination) {
  auto t = GetAllSNsTally(ctx, denomination);
  if (!t) return Fail(t.error());
  GetAvailableSNsOutput out;
  out.FailedNOVKAs = t->FailedNOVKAs;
  for (int k = 0; k < kDenominationCount; k++) t->Tally.Expand(ctx, k, out.SnCounters[k], out.SnNOVKAMap[k]);
  return out;
}

std::pair<int, std::any> CreateCoins::CreateCoinsSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                                 const packet::Response& r) const {
  return AllCoinsOn250(ctx, coins, r, true);
}

zm::Result<CreateCoinsOutput> CreateCoins::Run(const Context& ctx, const packet::Bytes& sessionID,
                                               std::vector<Zelmark>& coins) {
  const auto& L = logger::L(ctx);
  L.Debug("CreateCoins");
  auto key = ParseAdminKey(ctx, logger::Level::Error);
  if (!key) return Fail(key.error());
  if (auto f = CheckPayloadFits(ctx, uint64_t{sessionID.size()} + 16 + 5 * uint64_t{coins.size()}); !f)
    return Fail(f.error());
  auto coin = TakeEncryptionCoin(ctx);
  auto results = Novka.SendRequest(ctx, SameBody(ctx, kCreate, CoinListBody(sessionID, *key, coins), coin));
  auto g = ProcessGenericResponses(ctx, coins, results, [this](const Context& c, std::vector<Zelmark>& cs, const packet::Response& r) {
    return CreateCoinsSuccessFunction(c, cs, r);
  });
  StatusBytes.assign(g.StatusBytes.begin(), g.StatusBytes.end());
  // The numbers are taken also without quorum: the servers that answered hold the coins under them.
  const uint64_t want = 16 * uint64_t{coins.size()};
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    const packet::Bytes* body = BodyOf(g.Data[i]);
    if (!body) {
      L.Debugf("NOVKA{} no valid data", i);
      continue;
    }
    if (body->size() != want) {
      L.Debugf("NOVKA{} returned {} bytes, expected {}", i, body->size(), want);
      continue;
    }
    for (size_t j = 0; j < coins.size(); j++) {
      std::copy_n(body->begin() + static_cast<std::ptrdiff_t>(16 * j), 16, coins[j].Ans[i].begin());
      L.Debugf("Coin {:x}:{} took its number from NOVKA{}", coins[j].Denomination, coins[j].Sn, i);
    }
  }
  if (!IsQuorumCollected(g.Statuses)) {
    L.Errorf("Not enough valid responses");
    return Fail(NewNOVKAError(g.Statuses, g.StatusBytes));
  }
  int created = 0;
  for (auto& c : coins) {
    c.Grade();
    if (c.Passed() >= 14) created++;
  }
  L.Debugf("{} coins created", created);
  return CreateCoinsOutput{created};
}

std::pair<int, std::any> FreeCoins::FreeCoinsSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                             const packet::Response& r) const {
  return AllCoinsOn250(ctx, coins, r, false);
}

zm::Result<FreeCoinsOutput> FreeCoins::Run(const Context& ctx, const packet::Bytes& sessionID, std::vector<Zelmark>& coins) {
  const auto& L = logger::L(ctx);
  L.Debug("FreeCoins");
  auto key = ParseAdminKey(ctx, logger::Level::Error);
  if (!key) return Fail(key.error());
  if (auto f = CheckPayloadFits(ctx, uint64_t{sessionID.size()} + 16 + 5 * uint64_t{coins.size()}); !f)
    return Fail(f.error());
  auto coin = TakeEncryptionCoin(ctx);
  auto results = Novka.SendRequest(ctx, SameBody(ctx, kFree, CoinListBody(sessionID, *key, coins), coin));
  auto g = ProcessGenericResponses(ctx, coins, results, [this](const Context& c, std::vector<Zelmark>& cs, const packet::Response& r) {
    return FreeCoinsSuccessFunction(c, cs, r);
  });
  if (!IsQuorumCollected(g.Statuses)) {
    L.Errorf("Not enough valid responses");
    return Fail(NewNOVKAError(g.Statuses, g.StatusBytes));
  }
  return FreeCoinsOutput{static_cast<int>(coins.size())};
}

}  // namespace zm::novka
