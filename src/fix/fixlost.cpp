#include <algorithm>

#include "config/config.hpp"
#include "fix/fix.hpp"
#include "novka/batch.hpp"
#include "novka/find.hpp"
#include "wallets/walletlock.hpp"

namespace zm::fix {

nlohmann::ordered_json FixLostResult::ToJson() const {
  nlohmann::ordered_json j;
  j["total_limbo"] = TotalLimbo;
  j["total_fixed"] = TotalFixed;
  j["total_skipped"] = TotalSkipped;
  return j;
}

FixLost NewFixLost(tasks::ProgressChan ch, tasks::TaskPtr task) { return FixLost(std::move(ch), std::move(task)); }

namespace {
bool AwaitsItsNumbers(const Zelmark& c) {
  for (int i = 0; i < zelmark::TOTAL_NOVKAS; i++)
    if (!zelmark::IsZeroNumber(c.Ans[i]) || !zelmark::IsZeroNumber(c.Pans[i])) return false;
  return true;
}
}  // namespace

Result<> FixLost::BatchFunction(const Context& ctx, std::vector<Zelmark>& coins) {
  if (Wallet) FileByGrade(ctx, *Wallet, coins, false);
  return {};
}

Result<FixLostResult> FixLost::Run(const Context& ctx, const std::string& name) {
  auto found = wallets::Load(ctx, name, false);
  if (!found) {
    logger::L(ctx).Errorf("Failed to load wallet: {}", found.error().Message);
    return Fail(found.error());
  }
  const auto lock = wallets::LockWallet(*found);
  return recover(ctx, found->Location, name);
}

Result<FixLostResult> FixLost::recover(const Context& ctx, const std::string& location, const std::string& name) {
  const auto& log = logger::L(ctx);
  FixLostResult res;
  auto w = wallets::LoadIn(ctx, location, name, true);
  if (!w) {
    log.Errorf("Failed to load wallet: {}", w.error().Message);
    return Fail(w.error());
  }
  Wallet = std::move(*w);
  if (Wallet->AmountStats[wallets::FOLDER_LIMBO] == 0) {
    log.Debug("No limbo coins to fix");
    return res;
  }
  if (auto r = Wallet->LoadLimbo(ctx); !r) {
    log.Errorf("Failed to load limbo coins: {}", r.error().Message);
    return Fail(r.error());
  }
  // The coins are read and offered a chunk at a time (whole batches of the exchange), so that the
  // records held are bounded by the chunk; the entry keeps one detail line per coin offered.
  const size_t perBatch = novka::NotesPerBatch(novka::MaxCoinsPerRequest(novka::kFindCoinBytes));
  const size_t chunk = perBatch * std::max<size_t>(1, ChunkCoins / perBatch);
  auto find = novka::NewFind(progressChannel);
  find.SetBatchFunction([this](const Context& c, std::vector<Zelmark>& coins) { return BatchFunction(c, coins); });
  std::vector<Zelmark> offered;
  std::vector<transactions::TransactionDetail> details;
  uint64_t fixed = 0;
  bool asked = false;
  auto offer = [&]() -> Result<> {
    asked = true;
    auto found = find.Run(ctx, offered);
    if (!found) return Fail(found.error());
    fixed += found->CoinsFixed;
    for (const auto& c : offered) details.push_back({c.Sn, c.Denomination, c.GetPownString(), c.GetGradeStatusString()});
    offered.clear();
    return {};
  };
  // Coins that come back from Limbo come into the balance: the entry is not marked negative.
  auto record = [&] {
    if (auto t = Wallet->AppendDetailedTransaction(ctx, fixed, "RecoveredFromLimbo", "recovered", "Fix",
                                                   std::move(details), false);
        !t)
      log.Warnf("Failed to save transaction: {}", t.error().Message);
  };
  for (uint8_t dn : config::AllDenominations) {
    auto it = Wallet->CoinsByDenomination.find(dn);
    if (it == Wallet->CoinsByDenomination.end()) continue;
    for (const auto& listed : it->second) {
      if (listed.GetGradeStatus() != zelmark::GradeLimbo) continue;
      res.TotalLimbo += listed.GetValue();
      Zelmark c = listed.Record(ctx);
      if (auto r = Wallet->ReadCoin(ctx, c); !r) {
        log.Errorf("Failed to read coin {}: {}", c.String(), r.error().Message);
        res.TotalSkipped += c.GetValue();
        continue;
      }
      if (AwaitsItsNumbers(c)) {
        // A minted coin whose numbers the servers never answered: no server can confirm it, and it
        // stays in Limbo as the record of its serial number.
        log.Warnf("Coin {} holds no numbers. It stays in Limbo", c.String());
        res.TotalSkipped += c.GetValue();
        continue;
      }
      offered.push_back(std::move(c));
      if (offered.size() == chunk)
        if (auto r = offer(); !r) {
          // The chunks offered before were filed: their entry is written all the same.
          if (!details.empty()) record();
          return std::unexpected(r.error());
        }
    }
  }
  if (!offered.empty() || !asked)
    if (auto r = offer(); !r) {
      if (!details.empty()) record();
      return std::unexpected(r.error());
    }
  record();
  res.TotalFixed += fixed;
  return res;
}

}  // namespace zm::fix
