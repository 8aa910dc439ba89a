#include "config/config.hpp"
#include "fix/fix.hpp"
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
    if (c.Ans[i] != zelmark::ZERO_AN || c.Pans[i] != zelmark::ZERO_AN) return false;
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
  std::vector<Zelmark> offered;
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
    }
  }
  auto find = novka::NewFind(progressChannel);
  find.SetBatchFunction([this](const Context& c, std::vector<Zelmark>& coins) { return BatchFunction(c, coins); });
  auto found = find.Run(ctx, offered);
  if (!found) return Fail(found.error());
  // Coins that come back from Limbo come into the balance: the entry is not marked negative.
  if (auto t = Wallet->AppendNewTransaction(ctx, found->CoinsFixed, "RecoveredFromLimbo", "recovered", "Fix", offered,
                                            false);
      !t)
    log.Warnf("Failed to save transaction: {}", t.error().Message);
  res.TotalFixed += found->CoinsFixed;
  return res;
}

}  // namespace zm::fix
