#include "health/health.hpp"

#include <span>

#include "config/config.hpp"
#include "novka/detect.hpp"
#include "utils/utils.hpp"
#include "wallets/walletlock.hpp"

namespace zm::health {

void to_json(nlohmann::ordered_json& j, const HealthResult& r) {
  j = nlohmann::ordered_json::object();
  j["total_coins"] = r.TotalCoinsFloat;
  j["total_checked"] = r.TotalCheckedCoinsFloat;
  j["total_authentic"] = r.TotalAuthenticFloat;
  j["total_already_fracked"] = r.TotalAlreadyFrackedFloat;
  j["total_already_limbo"] = r.TotalAlreadyLimboFloat;
  j["total_fracked"] = r.TotalFrackedFloat;
  j["total_counterfeit"] = r.TotalCounterfeitFloat;
  j["total_limbo"] = r.TotalLimboFloat;
  j["total_errors"] = r.TotalErrorsFloat;
  j["total_unknown"] = r.TotalUnknownFloat;
  j["coins"] = nlohmann::ordered_json::array();
  for (const auto& c : r.Coins) j["coins"].push_back(c.ToJson());
}

Healther New(tasks::ProgressChan progress, tasks::TaskPtr task) { return Healther(std::move(progress), std::move(task)); }

namespace {

// The wallet, its Bank and Fracked coins listed, read under its lock.
Result<wallets::Wallet> LoadLocked(const Context& ctx, const std::string& name, wallets::WalletLock& lock) {
  auto w = wallets::Load(ctx, name, false);
  if (!w) return w;
  lock = wallets::LockWallet(*w);
  if (auto r = w->UpdateContents(ctx); !r) return Fail(r.error());
  return w;
}

void FillFloats(HealthResult& r) {
  r.TotalCoinsFloat = utils::GetBalanceFloat(r.TotalCoins);
  r.TotalCheckedCoinsFloat = utils::GetBalanceFloat(r.TotalCheckedCoins);
  r.TotalAuthenticFloat = utils::GetBalanceFloat(r.TotalAuthentic);
  r.TotalAlreadyFrackedFloat = utils::GetBalanceFloat(r.TotalAlreadyFracked);
  r.TotalAlreadyLimboFloat = utils::GetBalanceFloat(r.TotalAlreadyLimbo);
  r.TotalFrackedFloat = utils::GetBalanceFloat(r.TotalFracked);
  r.TotalCounterfeitFloat = utils::GetBalanceFloat(r.TotalCounterfeit);
  r.TotalLimboFloat = utils::GetBalanceFloat(r.TotalLimbo);
  r.TotalErrorsFloat = utils::GetBalanceFloat(r.TotalErrors);
  r.TotalUnknownFloat = utils::GetBalanceFloat(r.TotalUnknown);
}

}  // namespace

Result<HealthResult> Healther::HealthCheck(const Context& ctx, const std::string& walletName) {
  const auto& log = logger::L(ctx);
  auto busy = config::AsyncLease::TryTake();
  if (!busy.Held()) return Fail(1122, "Healthcheck is already running");

  wallets::WalletLock lock;
  auto w = LoadLocked(ctx, walletName, lock);
  if (!w) {
    log.Errorf("Failed to load wallet: {}", w.error().Message);
    return Fail(w.error());
  }
  Wallet = std::move(*w);

  HealthResult out;
  std::vector<Zelmark> check;
  for (auto& [dn, list] : Wallet.CoinsByDenomination) {
    (void)dn;
    for (const auto& listed : list) {
      const uint64_t v = listed.GetValue();
      out.TotalCoins += v;
      Zelmark c = listed;
      if (auto r = Wallet.ReadCoin(ctx, c); !r) {
        log.Warnf("Failed to read coin {}: {}", c.Sn, r.error().Message);
        out.TotalErrors += v;
        continue;
      }
      if (c.Folder == wallets::FOLDER_FRACKED) {
        out.TotalAlreadyFracked += v;
        continue;
      }
      out.TotalCheckedCoins += v;
      check.push_back(std::move(c));
    }
  }
  FillFloats(out);

  if (Task) {
    // One step per server reply of every batch sent.
    const int64_t steps = static_cast<int64_t>(novka::DetectBatches(check).size()) * novka::TOTAL_NOVKAS;
    Task->SetTotalIterations(static_cast<int>(steps));
    tasks::SendProgress(progressChannel, tasks::ProgressBatch{"running", "Health Checking Coins", 0, nullptr, 0});
  }

  if (check.empty()) {
    log.Info("No coins to check");
    return out;
  }

  auto cmd = novka::NewDetect(progressChannel);
  cmd.SetBatchFunction([this](const Context& c, std::vector<Zelmark>& b) { return BatchFunction(c, b); });
  auto got = cmd.Run(ctx, check);
  if (!got) {
    log.Errorf("Failed to health coins: {}", got.error().Message);
    return Fail(got.error());
  }
  out.TotalAuthentic = got->TotalAuthentic;
  out.TotalFracked = got->TotalFracked;
  out.TotalLimbo = got->TotalLimbo;
  out.TotalCounterfeit = got->TotalCounterfeit;
  out.TotalUnknown = got->TotalUnknown;
  if (got->Details) out.Details = std::move(*got->Details);
  out.Coins = std::move(got->Coins);
  FillFloats(out);
  return out;
}

Result<> Healther::BatchFunction(const Context& ctx, std::vector<Zelmark>& coins) {
  Wallet.FileRegraded(ctx, coins);
  return {};
}

Result<> Healther::Join(const Context& ctx, const std::string& walletName) {
  const auto& log = logger::L(ctx);
  wallets::WalletLock lock;
  auto w = LoadLocked(ctx, walletName, lock);
  if (!w) {
    log.Errorf("Failed to load wallet: {}", w.error().Message);
    return Fail(w.error());
  }
  join::Joiner j(progressChannel, std::move(*w));
  j.joinFault = joinFault;
  if (auto r = j.CheckJoin(ctx); !r) {
    log.Errorf("Failed to join: {}", r.error().Message);
    return r;
  }
  return {};
}

}  // namespace zm::health
