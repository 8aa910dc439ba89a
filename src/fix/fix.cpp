#include "fix/fix.hpp"

#include <memory>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "config/config.hpp"
#include "novka/batch.hpp"
#include "novka/fix.hpp"
#include "novka/ticket.hpp"
#include "utils/utils.hpp"
#include "wallets/walletlock.hpp"

namespace zm::fix {

nlohmann::ordered_json FixResult::ToJson() const {
  nlohmann::ordered_json j;
  j["total_fracked"] = TotalFracked;
  j["total_fixed"] = TotalFixed;
  j["total_errors"] = TotalErrors;
  j["total_skipped"] = TotalSkipped;
  j["total_limbo_recovered"] = TotalLimboRecovered;
  j["total_limbo"] = TotalLimbo;
  return j;
}

uint64_t CoinKey(const Zelmark& c) { return wallets::CoinName::CoinKeyOf(c.Denomination, c.Sn); }

Fixer New(tasks::ProgressChan ch, tasks::TaskPtr task) { return Fixer(std::move(ch), std::move(task)); }

namespace {

// The batch's distinct coins, the first occurrence of each, walking the servers in index order.
std::vector<Zelmark*> DistinctCoins(const FixBatch& batch) {
  std::vector<Zelmark*> out;
  std::unordered_set<uint64_t> seen;
  for (const auto& [r, list] : batch.CoinsPerNovka)
    for (Zelmark* c : list)
      if (c && seen.insert(CoinKey(*c)).second) out.push_back(c);
  return out;
}

std::vector<Zelmark> Copies(const std::vector<Zelmark*>& coins) {
  std::vector<Zelmark> out;
  out.reserve(coins.size());
  for (const Zelmark* c : coins) out.push_back(*c);
  return out;
}

}  // namespace

uint64_t Fixer::CalcTotalBatch(const FixBatch& batch) const {
  uint64_t total = 0;
  for (const Zelmark* c : DistinctCoins(batch)) total += c->GetValue();
  return total;
}

Result<std::vector<std::string>> Fixer::UpdateTickets(const Context& ctx, std::vector<Zelmark>& coins) {
  auto out = novka::NewGetTicket(progressChannel).Run(ctx, coins);
  if (!out) return Fail(out.error());
  return std::move(out->Tickets);
}

Result<> Fixer::FixOnNovka(const Context& ctx, int r, const std::vector<Zelmark*>& coins,
                           const std::vector<std::string>& tickets) {
  const auto& log = logger::L(ctx);
  // Every exchange draws its own generator; it never reaches a log line.
  auto pg = utils::GenerateHex(16);
  if (!pg) {
    log.Errorf("Failed to fix coins: {}", pg.error().Message);
    return Fail(pg.error());
  }
  auto res = novka::NewFix(progressChannel).ProcessFix(ctx, r, coins, tickets, *pg);
  if (!res) {
    log.Errorf("Failed to fix coins: {}", res.error().Message);
    return Fail(res.error());
  }
  return {};
}

Result<> Fixer::BatchFunction(const Context& ctx, std::vector<Zelmark>& coins) {
  if (Wallet) FileByGrade(ctx, *Wallet, coins, true);
  return {};
}

Result<FixResult> Fixer::ProcessBatchFix(const Context& ctx, wallets::Wallet& wallet, FixBatch& batch) {
  const auto& log = logger::L(ctx);
  FixResult res;
  auto before = Copies(DistinctCoins(batch));
  auto tickets = UpdateTickets(ctx, before);
  if (!tickets) {
    log.Errorf("Failed to get tickets: {}", tickets.error().Message);
    return Fail(tickets.error());
  }
  for (const auto& [r, list] : batch.CoinsPerNovka) {
    if (auto e = FixOnNovka(ctx, r, list, *tickets); !e)
      log.Debugf("Failed to fix on novka {}: {}", r, e.error().Message);
  }
  auto after = Copies(DistinctCoins(batch));
  for (const auto& c : after) {
    if (c.GetGradeStatus() == zelmark::GradeAuthentic)
      res.TotalFixed += c.GetValue();
    else
      res.TotalErrors += c.GetValue();
  }
  fileBatch(ctx, wallet, std::move(after));
  return res;
}

void Fixer::fileBatch(const Context& ctx, const wallets::Wallet& wallet, std::vector<Zelmark> coins) {
  auto held = std::make_shared<std::vector<Zelmark>>(std::move(coins));
  if (filing_) {
    if (filing_->joinable()) filing_->join();
    try {
      *filing_ = std::jthread([ctx, &wallet, held] { FileByGrade(ctx, wallet, *held, true); });
      return;
    } catch (const std::system_error&) {
      // No thread to be had: filed here and now.
    }
  }
  FileByGrade(ctx, wallet, *held, true);
}

namespace {

// Points each server's list of the batch at the coins of the batch that this server failed.
void IndexBatch(FixBatch& batch) {
  for (Zelmark& c : batch.Coins)
    for (int r = 0; r < zelmark::TOTAL_NOVKAS; r++) {
      const int st = c.Statuses[r];
      if (st == zelmark::StatusFail || st == zelmark::StatusError) batch.CoinsPerNovka[r].push_back(&c);
    }
}

bool FailedSomewhere(const Zelmark& c) {
  for (int st : c.Statuses)
    if (st == zelmark::StatusFail || st == zelmark::StatusError) return true;
  return false;
}

}  // namespace

void Fixer::ForEachBatch(const Context& ctx, const wallets::Wallet& wallet, FixResult& res,
                         const std::function<void(FixBatch&)>& fn) {
  const auto& log = logger::L(ctx);
  // The batch size of the ticket exchange, which carries every coin of a batch in one request.
  const size_t perBatch = novka::NotesPerBatch(novka::MaxCoinsPerRequest(novka::kTicketCoinBytes));
  FixBatch batch;
  auto flush = [&] {
    if (batch.Coins.empty()) return;
    IndexBatch(batch);
    fn(batch);
    batch = FixBatch();
  };
  for (uint8_t dn : config::AllDenominations) {
    auto it = wallet.CoinsByDenomination.find(dn);
    if (it == wallet.CoinsByDenomination.end()) continue;
    for (const auto& listed : it->second) {
      if (listed.GetGradeStatus() != zelmark::GradeFracked) continue;
      res.TotalFracked += listed.GetValue();
      Zelmark c = listed.Record(ctx);
      if (auto r = wallet.ReadCoin(ctx, c); !r) {
        log.Errorf("Failed to read coin {}: {}", c.String(), r.error().Message);
        res.TotalSkipped += c.GetValue();
        continue;
      }
      // A coin no server failed (passes, untried, no reply) stands in no batch.
      if (!FailedSomewhere(c)) continue;
      if (batch.Coins.empty()) batch.Coins.reserve(perBatch);
      batch.Coins.push_back(std::move(c));
      if (batch.Coins.size() == perBatch) flush();
    }
  }
  flush();
}

std::vector<FixBatch> Fixer::BuildBatches(const Context& ctx, const wallets::Wallet& wallet, FixResult& res) {
  std::vector<FixBatch> batches;
  ForEachBatch(ctx, wallet, res, [&](FixBatch& b) { batches.push_back(std::move(b)); });
  return batches;
}

Result<FixResult> Fixer::Fix(const Context& ctx, const std::string& name) {
  const auto& log = logger::L(ctx);
  // Taken in one step and given back on every way out, so that two runs never meet.
  auto lease = config::AsyncLease::TryTake();
  if (!lease.Held()) return Fail(1122, "Fixer is already running");
  FixResult res;

  // Both passes run under the wallet's lock, in the storage location the wallet was found in.
  auto found = wallets::Load(ctx, name, false);
  if (!found) {
    log.Errorf("Failed to fix limbo: {}", found.error().Message);
    log.Errorf("Failed to load wallet: {}", found.error().Message);
    return Fail(found.error());
  }
  const auto lock = wallets::LockWallet(*found);

  FixLost lost(progressChannel, Task);
  if (auto l = lost.recover(ctx, found->Location, name); !l) {
    log.Errorf("Failed to fix limbo: {}", l.error().Message);
  } else {
    res.TotalLimboRecovered = l->TotalFixed;
    res.TotalLimbo = l->TotalLimbo;
  }

  auto w = wallets::LoadIn(ctx, found->Location, name, true);
  if (!w) {
    log.Errorf("Failed to load wallet: {}", w.error().Message);
    return Fail(w.error());
  }
  Wallet = std::move(*w);
  // Each batch is read and repaired after the one before; its filing runs while the next batch is
  // read and repaired, and always ends before the next filing starts and before the run ends.
  std::jthread filing;
  filing_ = &filing;
  struct Detach {
    std::jthread*& at;
    ~Detach() { at = nullptr; }
  } detach{filing_};
  size_t fixed = 0;
  ForEachBatch(ctx, *Wallet, res, [&](FixBatch& b) {
    fixed++;
    auto r = ProcessBatchFix(ctx, *Wallet, b);
    if (!r) {
      log.Warnf("Failed to fix coins {}", r.error().Message);
      res.TotalErrors += CalcTotalBatch(b);
      return;
    }
    res.TotalErrors += r->TotalErrors;
    res.TotalFixed += r->TotalFixed;
  });
  if (filing.joinable()) filing.join();
  log.Debugf("Fixing {} batches: done", fixed);
  return res;
}

}  // namespace zm::fix
