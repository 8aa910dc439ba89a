#include "mint/mint.hpp"

#include <cmath>
#include <cstring>

#include "config/config.hpp"
#include "locations/durable.hpp"
#include "novka/blocks.hpp"
#include "novka/serials.hpp"

namespace zm::mint {

void to_json(nlohmann::ordered_json& j, const MintResponse& r) {
  j = nlohmann::ordered_json{{"total_minted", r.TotalMintedFloat}, {"receipt_id", r.ReceiptID}};
}

namespace {
// True when no server can have created the coins: each was not asked, failed them, or answered
// with a status other than success (a refusal). A server that did not answer may have.
bool NoServerCreated(const std::vector<Zelmark>& coins, const std::vector<uint8_t>& statusBytes) {
  for (const auto& c : coins)
    for (int i = 0; i < zelmark::TOTAL_NOVKAS; i++) {
      const int s = c.Statuses[i];
      if (s == zelmark::StatusUntried || s == zelmark::StatusFail) continue;
      const uint8_t b = static_cast<size_t>(i) < statusBytes.size() ? statusBytes[i] : 0;
      if (s == zelmark::StatusError && b != 0 && b != 250) continue;
      return false;
    }
  return true;
}
}  // namespace

Minter New(tasks::ProgressChan progress) { return Minter(std::move(progress)); }

Result<MintResponse> Minter::Mint(const Context& ctx, const std::string& walletName, const std::vector<MintItem>& items) {
  const auto& L = logger::L(ctx);
  auto w = wallets::Load(ctx, walletName, true);
  if (!w) {
    L.Errorf("Failed to load wallet: {}", w.error().Message);
    return Fail(w.error());
  }
  Wallet = std::move(*w);
  auto lock = wallets::LockWallet(Wallet);
  if (auto r = CheckNOVKA(ctx); !r) {
    L.Errorf("Novka is not available");
    return Fail(r.error());
  }

  std::vector<int64_t> counts(std::size(config::AllDenominations), 0);
  for (const auto& it : items) {
    const int k = novka::DenominationIndex(it.Denomination);
    if (k < 0) return Fail(4100, "Invalid denomination");
    if (it.Count < 0) return Fail(4135, "Failed to pick the required amount of coins for denomination");
    // Saturating: a sum above 255 is refused by GetAvailableSNs before any server is asked.
    counts[k] = std::min<int64_t>(counts[k] + it.Count, 1 << 20);
  }
  auto get = novka::NewGetAvailableSNs(progressChannel);
  auto sns = get.Run(ctx, counts);
  if (!sns) {
    L.Errorf("Failed to get available sns: {}", sns.error().Message);
    return Fail(sns.error());
  }

  std::vector<Zelmark> coins;
  std::vector<size_t> next(counts.size(), 0);
  for (const auto& it : items) {
    const int k = novka::DenominationIndex(it.Denomination);
    const auto& list = sns->SNs[k];
    int64_t taken = 0;
    while (taken < it.Count && next[k] < list.size()) {
      coins.push_back(zelmark::NewFromData(config::COIN_ID.load(), it.Denomination, list[next[k]++], ""));
      taken++;
    }
    if (taken == 0 || taken < it.Count) {
      L.Errorf("Failed to pick the required amount of coins for denomination {:x}", it.Denomination);
      return Fail(4135, "Failed to pick the required amount of coins for denomination");
    }
  }

  // The servers give the new coins their numbers: until they answer, a coin's Limbo copy holds
  // none (all zeros), which marks it for the fix as a minted coin waiting for its numbers.
  for (auto& c : coins) c.Ans.fill(zelmark::ZERO_NUMBER);
  // In Limbo before the servers hear of them: a crash or a lost answer leaves their serial numbers.
  auto limbo = worker::WriteLimboCopies(ctx, Wallet, coins);
  if (!limbo) {
    L.Errorf("Failed to save the new coins in Limbo: {}", limbo.error().Message);
    return Fail(limbo.error());
  }
  if (auto f = fault(MintStep::LimboWritten); !f) return Fail(f.error());
  auto create = novka::NewCreateCoins(progressChannel);
  auto created = create.Run(ctx, sns->SessionID, coins);
  if (!created && NoServerCreated(coins, create.StatusBytes)) {
    // No server can have created a coin: the wallet is as it was.
    L.Errorf("Failed to create coins: {}", created.error().Message);
    worker::RemoveLimboCopies(ctx, *limbo);
    return Fail(created.error());
  }
  // The numbers the servers gave are the ones a Limbo copy must keep.
  for (auto& c : coins) c.Pans = c.Ans;
  if (!created) {
    L.Errorf("Failed to create coins: {}", created.error().Message);
    L.Warnf("Some servers may hold the new coins. They stay in Limbo");
    if (auto r = rewriteLimbo(*limbo, coins); !r) L.Errorf("Failed to save the new coins' numbers: {}", r.error().Message);
    return Fail(created.error());
  }
  if (auto f = fault(MintStep::ServersCreated); !f) return Fail(f.error());

  std::vector<std::string> before;
  for (const auto& c : coins) before.push_back(c.Folder);
  std::vector<bool> saved(coins.size(), true);
  if (auto f = worker::FileFromLimbo(ctx, Wallet, coins, *limbo, fileFault); !f) {
    L.Errorf("Failed to file the new coins: {}", f.error().Message);
    for (size_t i = 0; i < coins.size(); i++) {
      if (coins[i].Folder != before[i]) continue;  // filed before the failure
      // Its own Limbo copy is rewritten with the servers' numbers (a second file would put the
      // coin in two places).
      Result<> r = limboSaveFault ? limboSaveFault(coins[i]) : Result<>{};
      if (r)
        r = Wallet.MoveCoinFiles(ctx, std::span<Zelmark>(&coins[i], 1), {(*limbo)[i]}, {wallets::FOLDER_LIMBO});
      if (!r) {
        L.Errorf("Failed to save coin {:x}:{} {}", coins[i].Denomination, coins[i].Sn, r.error().Message);
        saved[i] = false;
      }
    }
  }

  MintResponse out;
  std::vector<std::string> lost;
  for (size_t i = 0; i < coins.size(); i++) {
    if (saved[i]) {
      out.TotalMinted += coins[i].GetValue();
    } else {
      lost.push_back(fmt::format("{}:{}", coins[i].Denomination, coins[i].Sn));
    }
  }
  out.TotalMintedFloat = static_cast<double>(out.TotalMinted) / 1e8;
  auto rid = Wallet.AppendNewTransaction(ctx, out.TotalMinted, "Created", "New coins created", Wallet.Name, coins, false);
  if (!rid) {
    L.Warnf("Failed to save transaction: {}", rid.error().Message);
  } else {
    out.ReceiptID = *rid;
  }
  if (!lost.empty()) return Fail(perror::NewWithDetails(4100, "Failed to save minted coins", std::move(lost)));
  return out;
}

Result<> Minter::rewriteLimbo(const std::vector<std::string>& limbo, const std::vector<Zelmark>& coins) {
  // All written, made durable together, then each renamed over its old copy.
  durable::Batch batch;
  std::vector<zelmark::Bytes> datas;
  for (const auto& c : coins) {
    auto d = c.GetDataWithPans();
    if (!d) return Fail(d.error());
    datas.push_back(std::move(*d));
  }
  for (size_t i = 0; i < coins.size(); i++)
    if (auto e = batch.Stage(limbo[i], datas[i], 0600, true); !e)
      return Fail(4129, fmt::format("Failed to save coin {}: {}", coins[i].Sn, e.error().Message));
  if (auto r = batch.Sync(); !r) return Fail(4129, "Failed to save the new coins: " + r.error().Message);
  int failed = 0;
  for (size_t i = 0; i < coins.size(); i++)
    if (int e = batch.Place(i); e != 0) failed = e;
  batch.SyncDirs();
  if (failed != 0) return Fail(4129, std::string("Failed to save the new coins: ") + std::strerror(failed));
  return {};
}

}  // namespace zm::mint
