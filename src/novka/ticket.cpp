/*
 * Collects one ticket per server for a set of coins. Run refuses early on failed health or too
 * many coins, sends each server the coins with the numbers that belong to it, and hands the
 * results to Account. Account has GetTicketSuccessFunction judge the replies, requires a quorum
 * and lists the tickets by server.
 */
#include "novka/ticket.hpp"

#include "novka/cmdkit.hpp"
#include "novka/health.hpp"

namespace zm::novka {

nlohmann::ordered_json GetTicketOutput::ToJson() const {
  nlohmann::ordered_json j;
  j["tickets"] = Tickets;
  return j;
}

GetTicket NewGetTicket(tasks::ProgressChan progress) { return NewCommand<GetTicket>(std::move(progress)); }

std::pair<int, std::any> GetTicket::GetTicketSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                             const packet::Response& r) const {
  const auto& L = logger::L(ctx);
  const int i = r.Header.NovkaID;
  const int st = r.Header.Status;
  // The body carries the ticket: only its length is logged.
  L.Debugf("RRR{} data ({} bytes)", i, r.Data.size());
  // The index is handed to CommandOf and SetCoinsStatus below, so one of 25 or more is turned away
  // first.
  if (i >= TOTAL_NOVKAS) {
    L.Errorf("Novka{} Invalid Status {}", i, st);
    return {zelmark::StatusError, {}};
  }
  switch (st) {
    case 241:
      L.Debugf("Novka{} AllPass Status {}", i, st);
      return {zelmark::StatusPass, packet::Bytes(r.Data)};
    case 242:
      L.Errorf("Novka{} AllFail Status {}", i, st);
      return {zelmark::StatusFail, {}};
    case 243: {
      L.Debugf("Novka{} Mixed Status {}", i, st);
      // One bit per coin, rounded up to whole bytes: 9 coins need (9 + 7) / 8 = 2, and the ticket
      // is whatever follows. A body of exactly that size still passes, but with an empty ticket
      // that Account leaves out.
      size_t need = (coins.size() + 7) / 8;
      if (r.Data.size() < need) {
        L.Warnf("R{}. Invalid data length for mxed results: {}. Wanted at least {}", i, r.Data.size(), need);
        return {zelmark::StatusError, {}};
      }
      return {zelmark::StatusPass, packet::Bytes(r.Data.begin() + static_cast<std::ptrdiff_t>(need), r.Data.end())};
    }
    case 34:
      L.Errorf("NOVKA{} ({}) Encryption Error", i, CommandOf(i));
      SetCoinsStatus(coins, i, zelmark::StatusError);
      return {zelmark::StatusError, {}};
    default:
      L.Errorf("Novka{} Invalid Status {}", i, st);
      SetCoinsStatus(coins, i, zelmark::StatusError);
      return {zelmark::StatusError, {}};
  }
}

zm::Result<GetTicketOutput> GetTicket::Account(const Context& ctx, std::vector<Zelmark>& coins,
                                               const std::vector<Result>& results) const {
  const auto& L = logger::L(ctx);
  auto g = ProcessGenericResponsesCommon(
      ctx, coins, results,
      [this](const Context& c, std::vector<Zelmark>& cs, const packet::Response& r) {
        return GetTicketSuccessFunction(c, cs, r);
      },
      false);
  if (!IsQuorumCollected(g.Statuses)) {
    L.Errorf("Not enough valid responses");
    return Fail(NewNOVKAErrorCommon(g.Statuses, g.StatusBytes, false));
  }
  // The tickets themselves stay out of the log.
  L.Debugf(" {} data", GetPownStringFromStatusArray(g.Statuses));
  GetTicketOutput out;
  // A server without a usable ticket keeps kNoTicket in its place, so a successful output has 25
  // entries and entry i belongs to server i.
  out.Tickets.assign(TOTAL_NOVKAS, std::string(kNoTicket));
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    // The pointer form of any_cast gives null instead of throwing when the parser left no data for
    // this server.
    const auto* b = std::any_cast<packet::Bytes>(&g.Data[i]);
    if (!b) continue;
    // A wrong length costs only the ticket. The quorum was settled above from the statuses, so
    // there can be fewer tickets than passes.
    if (b->size() != 4) {
      L.Debugf("Novka{} invalid ticket length: {}", i, b->size());
      continue;
    }
    out.Tickets[i] = packet::HexEncode(*b);
  }
  return out;
}

zm::Result<GetTicketOutput> GetTicket::Run(const Context& ctx, std::vector<Zelmark>& coins) {
  const auto& L = logger::L(ctx);
  L.Debugf("Getting tickets for {} coins", coins.size());
  // Health and request size are settled before ExchangeEncryptionCoin is called, so a refused
  // request never gets that far.
  if (auto h = RequireHealthy(ctx); !h) return Fail(h.error());
  const size_t most = MaxCoinsPerRequest(kTicketCoinBytes);
  if (coins.size() > most) {
    L.Errorf("Too many coins for one ticket request: {} (at most {})", coins.size(), most);
    return Fail(4100, fmt::format("Too many coins for one request: {} (at most {})", coins.size(), most));
  }
  auto coin = ExchangeEncryptionCoin(ctx);
  // cp points into coin, which therefore has to outlive the ServerPackets call below.
  const Zelmark* cp = coin ? &*coin : nullptr;
  std::vector<packet::Bytes> bodies(TOTAL_NOVKAS);
  for (int r = 0; r < TOTAL_NOVKAS; r++) {
    auto& b = bodies[r];
    b.reserve(coins.size() * kTicketCoinBytes);
    for (const auto& c : coins) {
      body::CoinID(b, c);
      // Each coin has a separate number for every server; body r carries only number r, so no
      // server is sent the number of another.
      body::Number(b, c.Ans[r]);
    }
  }
  auto packets = ServerPackets(ctx, 2, 40, bodies, cp);
  auto results = Novka.SendRequestToSpecificNSCommon(ctx, packets, std::nullopt);
  return Account(ctx, coins, results);
}

}  // namespace zm::novka
