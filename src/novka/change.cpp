#include "novka/change.hpp"

#include "novka/blocks.hpp"
#include "novka/cmdkit.hpp"
#include "utils/utils.hpp"

namespace zm::novka {

namespace {

constexpr uint8_t kGroup = 9;
constexpr uint8_t kShowChange = 91;
constexpr uint8_t kBreak = 92;
constexpr uint8_t kJoin = 93;

// Ten coins exactly, or 4100 with nothing sent.
zm::Result<> CheckTen(const Context& ctx, size_t n) {
  if (n == 10) return {};
  logger::L(ctx).Errorf("We need exactly 10 coins to make change but {} was provided", n);
  return Fail(4100, "We need exactly 10 coins to make change");
}

void AddCoinEntry(packet::Bytes& b, const Zelmark& c, const std::array<uint8_t, 16>& number) {
  b.push_back(c.Denomination);
  PutU32(b, c.Sn);
  b.insert(b.end(), number.begin(), number.end());
}

}  // namespace

ShowChange NewShowChange(tasks::ProgressChan progress) { return NewCommand<ShowChange>(std::move(progress)); }
Break NewBreak(tasks::ProgressChan progress) { return NewCommand<Break>(std::move(progress)); }
Join NewJoin(tasks::ProgressChan progress) { return NewCommand<Join>(std::move(progress)); }

zm::Result<uint8_t> ChangeTarget(uint8_t d, int op) {
  if (op == 1) return zelmark::GetLowerDenomination(d);
  uint8_t t = static_cast<uint8_t>(d + 1);
  if (!zelmark::IsValidDenomination(d) || !zelmark::IsValidDenomination(t)) return Fail(4168, "Invalid Denomination");
  return t;
}

packet::Bytes ShowChangeBody(const packet::Bytes& sessionID, int op, uint8_t denomination) {
  packet::Bytes b = sessionID;
  b.push_back(static_cast<uint8_t>(op));
  b.push_back(denomination);
  return b;
}

packet::Bytes BreakBody(const packet::Bytes& sessionID, const Zelmark& coin, const std::vector<Zelmark>& newCoins,
                        int i) {
  packet::Bytes b = sessionID;
  AddCoinEntry(b, coin, coin.Ans[i]);
  for (const auto& c : newCoins) AddCoinEntry(b, c, c.Pans[i]);
  return b;
}

packet::Bytes JoinBody(const packet::Bytes& sessionID, const Zelmark& newCoin, const std::vector<Zelmark>& coins, int i) {
  packet::Bytes b = sessionID;
  AddCoinEntry(b, newCoin, newCoin.Pans[i]);
  for (const auto& c : coins) AddCoinEntry(b, c, c.Ans[i]);
  return b;
}

std::pair<int, std::any> ShowChange::GetAvailableSNsChangeSuccessFunction(const Context& ctx, std::vector<Zelmark>&,
                                                                          const packet::Response& r) const {
  if (r.Header.Status == 250) return {zelmark::StatusPass, r.Data};
  logger::L(ctx).Errorf("Novka{} Invalid Status {}", r.Header.NovkaID, r.Header.Status);
  return {zelmark::StatusError, {}};
}

std::vector<uint32_t> ShowChange::CountVotes(const Context& ctx, uint8_t target, const std::vector<std::any>& data) {
  const auto& L = logger::L(ctx);
  SnTally tally;
  const int idx = DenominationIndex(target);
  for (int i = 0; i < static_cast<int>(data.size()) && i < TOTAL_NOVKAS; i++) {
    const packet::Bytes* body = BodyOf(data[i]);
    if (!body) {
      L.Warnf("NOVKA{} returned no valid data", i);
      continue;
    }
    const uint64_t len = body->size();
    if (len < 5) {
      L.Warnf("NOVKA{}. Invalid length: {}", i, len);
      continue;
    }
    if ((*body)[0] != target) {
      L.Warnf("NOVKA{}. Invalid lower denomination {:x}. We expected {:x}", i, (*body)[0], target);
      continue;
    }
    if ((len - 1) % 4 != 0) {
      L.Warnf("NOVKA{}. Invalid length: {}. Must be multiple of 4", i, len - 1);
      continue;
    }
    ServerClaims claims;
    BodyReader rd(std::span<const uint8_t>(*body).subspan(1));
    while (auto sn = rd.U32()) {
      L.Debugf("NOVKA{}. Sn {}", i, *sn);
      claims.Add(idx, *sn, *sn);
    }
    tally.AddServer(i, claims);
  }
  auto sns = tally.Agreed(ctx, idx, 13);
  for (uint32_t sn : sns) L.Debugf("ListChange: den {:x}, sn {}", target, sn);
  return sns;
}

zm::Result<ShowChangeOutput> ShowChange::Run(const Context& ctx, uint8_t denomination, int op) {
  const auto& L = logger::L(ctx);
  L.Debugf("Show Change. Denomination {:x}, op {}", denomination, op);
  if (auto h = CheckHealthy(ctx); !h) return Fail(h.error());
  auto target = ChangeTarget(denomination, op);
  if (!target) {
    L.Errorf("Failed to get lower denomination");
    return Fail(target.error());
  }
  const uint8_t t = *target;
  L.Debugf("Target denomination {:x}", t);

  packet::Bytes session = utils::GenerateRandomBytes(4);
  L.Debugf("Generated sessionID {}", SessionText(session));
  auto coin = TakeEncryptionCoin(ctx);
  const Zelmark* cp = coin ? &*coin : nullptr;

  const packet::Bytes body = ShowChangeBody(session, op, denomination);
  auto results = Novka.SendRequest(ctx, SameBodyPackets(ctx, kGroup, kShowChange, body, cp));
  std::vector<Zelmark> none;
  auto g = ProcessGenericResponses(ctx, none, results, [this](const Context& c, std::vector<Zelmark>& cs, const packet::Response& r) {
    return GetAvailableSNsChangeSuccessFunction(c, cs, r);
  });
  if (!IsQuorumCollected(g.Statuses)) {
    L.Errorf("Not enough valid responses for GetAvailableChangeSNs");
    return Fail(NewNOVKAError(g.Statuses, g.StatusBytes));
  }
  ShowChangeOutput out;
  out.Denomination = t;
  out.SessionIDBytes = session;
  out.SNs = CountVotes(ctx, t, g.Data);
  return out;
}

std::pair<int, std::any> Break::BreakSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                     const packet::Response& r) const {
  const auto& L = logger::L(ctx);
  const int i = r.Header.NovkaID;
  const int st = r.Header.Status;
  if (i >= TOTAL_NOVKAS) {
    L.Errorf("Novka{} Invalid Status {}", i, st);
    return {zelmark::StatusError, {}};
  }
  switch (st) {
    case 241:
    case 250:
      L.Debugf("Novka{} AllPass Status {}", i, st);
      SetCoinsStatus(coins, i, zelmark::StatusPass);
      return {zelmark::StatusPass, {}};
    case 242:
      L.Errorf("Novka{} AllFail Status {}", i, st);
      SetCoinsStatus(coins, i, zelmark::StatusFail);
      return {zelmark::StatusFail, {}};
    case 34:
      L.Errorf("Novka{} Encryption Error", i);
      SetCoinsStatus(coins, i, zelmark::StatusError);
      return {zelmark::StatusError, {}};
    default:
      L.Errorf("Novka{} Invalid Status {}", i, st);
      SetCoinsStatus(coins, i, zelmark::StatusError);
      return {zelmark::StatusError, {}};
  }
}

zm::Result<BreakOutput> Break::Run(const Context& ctx, const packet::Bytes& sessionID, const Zelmark& coin,
                                   std::vector<Zelmark>& newCoins) {
  const auto& L = logger::L(ctx);
  L.Debugf("Breaking Coin {:x}:{}. SessionID {}", coin.Denomination, coin.Sn, SessionText(sessionID));
  if (auto h = CheckHealthy(ctx); !h) return Fail(h.error());
  if (auto t = CheckTen(ctx, newCoins.size()); !t) return Fail(t.error());
  if (auto f = CheckPayloadFits(ctx, sessionID.size() + 21 * 11); !f) return Fail(f.error());

  std::vector<packet::Bytes> bodies;
  for (int i = 0; i < TOTAL_NOVKAS; i++) bodies.push_back(BreakBody(sessionID, coin, newCoins, i));
  auto enc = TakeEncryptionCoin(ctx);
  const Zelmark* cp = enc ? &*enc : nullptr;
  auto results = Novka.SendRequest(ctx, ServerPackets(ctx, kGroup, kBreak, bodies, cp));
  auto g = ProcessGenericResponses(ctx, newCoins, results, [this](const Context& c, std::vector<Zelmark>& cs, const packet::Response& r) {
    return BreakSuccessFunction(c, cs, r);
  });

  // The servers that passed hold the new coins under their PANs, whether or not the exchange
  // reached agreement: those numbers are kept either way.
  for (auto& c : newCoins) {
    c.Grade();
    c.SetAnsToPansIfPassed();
    L.Debugf("zm {:x}:{} {} -> {}", c.Denomination, c.Sn, c.GetPownString(), c.GetGradeStatusString());
  }
  if (!IsQuorumCollected(g.Statuses)) {
    L.Errorf("Not enough valid responses for Break");
    return Fail(NewNOVKAError(g.Statuses, g.StatusBytes));
  }
  L.Debug("Coin changed successfully");
  return BreakOutput{};
}

std::pair<int, std::any> Join::JoinSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                   const packet::Response& r) const {
  const auto& L = logger::L(ctx);
  const int i = r.Header.NovkaID;
  const int st = r.Header.Status;
  if (i >= TOTAL_NOVKAS) {
    L.Errorf("Novka{} Invalid Status {}", i, st);
    return {zelmark::StatusError, {}};
  }
  switch (st) {
    case 241:
    case 250:
      L.Debugf("Novka{} AllPass Status {}", i, st);
      return {zelmark::StatusPass, {}};
    case 242:
      L.Errorf("Novka{} AllFail Status {}", i, st);
      SetCoinsStatus(coins, i, zelmark::StatusFail);
      return {zelmark::StatusFail, {}};
    case 34:
      L.Errorf("Novka{} Encryption Error", i);
      return {zelmark::StatusError, {}};
    default:
      L.Errorf("Novka{} Invalid Status {}", i, st);
      return {zelmark::StatusError, {}};
  }
}

zm::Result<JoinOutput> Join::Run(const Context& ctx, const packet::Bytes& sessionID, Zelmark& newCoin,
                                 std::vector<Zelmark>& coins) {
  const auto& L = logger::L(ctx);
  L.Debugf("Joining Coin {:x}:{}. SessionID {}", newCoin.Denomination, newCoin.Sn, SessionText(sessionID));
  if (auto h = CheckHealthy(ctx); !h) return Fail(h.error());
  if (auto t = CheckTen(ctx, coins.size()); !t) return Fail(t.error());
  if (auto f = CheckPayloadFits(ctx, sessionID.size() + 21 * 11); !f) return Fail(f.error());

  std::vector<packet::Bytes> bodies;
  for (int i = 0; i < TOTAL_NOVKAS; i++) bodies.push_back(JoinBody(sessionID, newCoin, coins, i));
  auto enc = TakeEncryptionCoin(ctx);
  const Zelmark* cp = enc ? &*enc : nullptr;
  auto results = Novka.SendRequest(ctx, ServerPackets(ctx, kGroup, kJoin, bodies, cp));
  auto g = ProcessGenericResponses(ctx, coins, results, [this](const Context& c, std::vector<Zelmark>& cs, const packet::Response& r) {
    return JoinSuccessFunction(c, cs, r);
  });

  // The new coin's statuses are the servers' answers; those that passed hold it under its PAN,
  // whether or not the exchange reached agreement.
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    newCoin.SetDetectStatus(i, g.Statuses[i]);
    L.Debugf("R{} status {}", i, g.Statuses[i]);
  }
  newCoin.Grade();
  newCoin.SetAnsToPansIfPassed();
  if (!IsQuorumCollected(g.Statuses)) {
    L.Errorf("Not enough valid responses for Join");
    return Fail(NewNOVKAError(g.Statuses, g.StatusBytes));
  }
  L.Debug("Coin joined successfully");
  return JoinOutput{};
}

}  // namespace zm::novka
