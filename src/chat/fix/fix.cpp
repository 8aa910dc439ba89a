/*
 * Repairs a coin in two stages: one ticket exchange covering all servers, then a fix request to
 * each server the caller listed, one after another. LoftraFix drives both stages and works on the
 * caller's coin, so statuses and grade are visible there afterwards. A failed ticket exchange ends
 * the repair, while a failed fix on one server is only counted.
 */
#include "chat/fix/fix.hpp"

#include <fmt/format.h>

namespace zm::chat::fix {

// The coins are passed on by reference, and the exchange leaves each server's outcome in their
// statuses, which LoftraFix reads back.
Result<Tickets> Fixer::UpdateTickets(const Context& ctx, const std::optional<std::vector<std::string>>& tickets,
                                     std::vector<chatcoin::Zelmark>& coins) {
  const auto& L = logger::L(ctx);
  if (tickets) {
    // 25 filled tickets are reused as they are; 24 tickets, or 25 with one empty, lead to a new
    // request for the whole batch.
    bool complete = tickets->size() == static_cast<size_t>(TOTAL_NOVKAS);
    for (size_t i = 0; i < tickets->size(); i++) {
      if ((*tickets)[i].empty()) {
        L.Debugf("Missing ticket for r{}. Will try to get it", i);
        complete = false;
      }
    }
    // Only a full set of 25 is kept: a shorter list would leave fix2 without tickets to send.
    if (complete) {
      L.Debug("We don't need tickets");
      Tickets t;
      std::copy(tickets->begin(), tickets->end(), t.begin());
      return t;
    }
  }
  L.Debug("Need tickets");
  // Without a coin there is nothing to ask the servers about, so the tickets at hand are returned
  // in their places and the other slots stay empty.
  if (coins.empty()) {
    L.Debug("No zelmarks to get tickets for");
    Tickets t;
    if (tickets)
      for (size_t i = 0; i < t.size() && i < tickets->size(); i++) t[i] = (*tickets)[i];
    return t;
  }
  auto cmd = chatnovka::NewChatCommand<chatnovka::GetTicket>(progressChannel);
  auto out = cmd.Run(ctx, coins);
  if (!out) {
    L.Errorf("Failed to get tickets: {}", out.error().Message);
    return Fail(out.error());
  }
  // The result is taken from the first batch, so any count other than one is refused before
  // indexing.
  if (out->Tickets.size() != 1)
    return Fail(4176, fmt::format("Invalid number of batches in GetTicket. We expected only one. Got {}", out->Tickets.size()));
  return out->Tickets[0];
}

Result<> Fixer::FixLoftraZMOnNovka(const Context& ctx, int r, chatcoin::Zelmark& coin, const Tickets& tickets,
                                   int coinType) {
  const auto& L = logger::L(ctx);
  L.Debugf("Fixing coins on Novka {}", r);
  auto cmd = chatnovka::NewChatCommand<chatnovka::Fix>(progressChannel);
  auto ok = cmd.ProcessLoftraFix(ctx, r, coin, tickets, coinType);
  if (!ok) {
    L.Errorf("Failed to fix coins: {}", ok.error().Message);
    return Fail(ok.error());
  }
  return {};
}

Result<LoftraFixResult> Fixer::LoftraFix(const Context& ctx, chatcoin::Zelmark& coin, const std::vector<int>& servers,
                                         int coinType) {
  const auto& L = logger::L(ctx);
  L.Debugf("Fixing ID coin from {}", coin.Sn);
  // The exchange works on a vector, so the coin is copied in and its statuses are copied back
  // below, before the error check, so that they survive a failure too.
  std::vector<chatcoin::Zelmark> coins{coin};
  auto tickets = UpdateTickets(ctx, std::nullopt, coins);
  // The ticket exchange's outcome per server (no reply, error, the 243 bitmap) is the record's.
  coin.Statuses = coins[0].Statuses;
  if (!tickets) {
    L.Errorf("Failed to get tickets: {}", tickets.error().Message);
    return Fail(tickets.error());
  }
  LoftraFixResult res;
  for (int r : servers) {
    L.Debugf("Fixing on novka {}", r);
    // An error here does not stop the loop: the remaining servers still get their request.
    if (auto f = FixLoftraZMOnNovka(ctx, r, coin, *tickets, coinType); !f) {
      res.NumberFailures++;
      L.Debugf("Failed to fix on novka {}: {}", r, f.error().Message);
    } else {
      res.NumberFixes++;
    }
  }
  // AllFixed follows from the grade over all servers, not from the two counters, so it can be
  // false even when NumberFailures is 0.
  coin.Grade();
  res.AllFixed = coin.gradeStatus == chatcoin::GradeAuthentic;
  L.Debugf("Fix result {}", coin.PownString);
  return res;
}

}  // namespace zm::chat::fix
