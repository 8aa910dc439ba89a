#include "convert/convert.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "utils/utils.hpp"

namespace zm::convert {

namespace {

std::vector<std::string> CoinLines(std::span<const Zelmark> coins, const std::string& where) {
  std::vector<std::string> out;
  out.reserve(coins.size());
  for (const auto& c : coins) out.push_back(fmt::format("{}:{} in {}", c.Denomination, c.Sn, where));
  return out;
}

ProgramError WithCoins(ProgramError e, std::span<const Zelmark> coins, const std::string& where) {
  for (auto& l : CoinLines(coins, where)) e.Details.push_back(std::move(l));
  return e;
}

// Files new coins (no old file) into Limbo with their numbers, retrying one by one the coins the
// grouped write did not place. Answers the coins that could not be saved.
std::vector<Zelmark*> SaveIntoLimbo(const Context& ctx, const wallets::Wallet& w, std::vector<Zelmark>& coins) {
  const auto& log = logger::L(ctx);
  std::vector<Zelmark*> failed;
  if (auto r = w.UpdateStatusForNewCoin(ctx, coins); r) return failed;
  else log.Errorf("Failed to save new coins into Limbo: {}. Retrying one by one", r.error().Message);
  for (size_t i = 0; i < coins.size(); i++) {
    if (coins[i].Folder == wallets::FOLDER_LIMBO) continue;
    if (auto r = w.UpdateStatusForNewCoin(ctx, std::span(coins).subspan(i, 1)); !r) {
      log.Errorf("Failed to save coin {} into Limbo: {}", coins[i].String(), r.error().Message);
      failed.push_back(&coins[i]);
    }
  }
  return failed;
}

}  // namespace

nlohmann::ordered_json ConvertResponse::ToJson() const {
  nlohmann::ordered_json coins = nlohmann::ordered_json::array();
  for (const auto& c : Coins) coins.push_back(c.ToJson());
  return {{"coins", coins}};
}

uint64_t NeededWholeCoins(std::span<const Zelmark> coins) {
  if (coins.empty()) return 0;
  if (coins.front().SplitNumber == OLD_BINARY_SPLIT) return coins.size() * 681 / 8;  // 85.125 = 681/8
  uint64_t v = 0;
  for (const auto& c : coins) v += c.Denomination;
  return v;
}

uint64_t OldCoinValue(const Zelmark& coin) {
  if (coin.SplitNumber == OLD_BINARY_SPLIT) return 681 * COIN_UNITS / 8;
  return uint64_t{coin.Denomination} * COIN_UNITS;
}

Needs FillNeeds(uint64_t v) {
  Needs n;
  for (int d = 0; d < 6; d++) {
    n[d].Count = static_cast<int>(utils::GetDigit(v, d + 1));
    n[d].Done = n[d].Count == 0;
  }
  return n;
}

Result<std::vector<Zelmark>> ChooseCoins(const Context& ctx, const std::vector<std::vector<uint32_t>>& sns,
                                         uint64_t v) {
  const auto& log = logger::L(ctx);
  Needs needs = FillNeeds(v);
  const uint64_t want = v * COIN_UNITS;
  uint64_t total = 0;
  std::vector<Zelmark> out;
  bool done = false;
  for (size_t i = 0; i < sns.size() && i < 15 && !done; i++) {
    const uint8_t dn = config::AllDenominations[i];
    if (dn > 5) {
      if (!sns[i].empty()) log.Warnf("Skipping unknwon denomination {}", static_cast<int8_t>(dn));
      continue;
    }
    NeedItem& n = needs[dn];
    if (n.Done) continue;
    for (uint32_t sn : sns[i]) {
      Zelmark c = zelmark::NewFromData(config::COIN_ID.load(), dn, sn, "");
      total += c.GetValue();
      out.push_back(std::move(c));
      n.Collected++;
      if (total >= want) {
        done = true;
        break;
      }
      if (n.Collected >= n.Count) break;
    }
  }
  if (!done) {
    log.Errorf("Failed to pick the required amount of coins");
    return Fail(4135, "Failed to pick the required amount of coins");
  }
  return out;
}

Result<> CheckOldCoins(const Context& ctx, std::span<const Zelmark> coins) {
  const auto& log = logger::L(ctx);
  if (coins.empty()) {
    log.Errorf("No coins requested for conversion");
    return Fail(4192, "No coins requested for conversion");
  }
  if (coins.size() > MAX_CONVERT_COINS) {
    log.Errorf("Too many coins");
    return Fail(4210, fmt::format("Too many coins. We can only convert {} notes at a time", MAX_CONVERT_COINS));
  }
  const uint8_t split = coins.front().SplitNumber;
  for (const auto& c : coins)
    if (c.SplitNumber != split) {
      log.Errorf("All coins must have the same shardID");
      return Fail(4192, "All coins must have the same shard ID");
    }
  return {};
}

Result<ConvertResponse> Converter::Convert(const Context& ctx, const std::string& walletName,
                                           std::vector<Zelmark> coins) {
  const auto& log = logger::L(ctx);
  auto w = wallets::Load(ctx, walletName, true);
  if (!w) {
    log.Errorf("Failed to load wallet: {}", w.error().Message);
    return Fail(w.error());
  }
  Wallet = std::move(*w);
  wallets::WalletLock ownLock;
  if (heldLock == nullptr || !heldLock->Held()) ownLock = wallets::LockWallet(Wallet);
  if (auto r = CheckOldCoins(ctx, coins); !r) return Fail(r.error());
  const uint64_t v = NeededWholeCoins(coins);
  log.Debugf("Converting {} coins of shard {}: {} whole coins", coins.size(), coins.front().SplitNumber, v);

  if (auto r = CheckNOVKA(ctx); !r) {
    log.Errorf("Novka is not available");
    return Fail(r.error());
  }
  auto offer = servers.SwitchShard(ctx, progressChannel, coins);
  if (!offer) {
    log.Errorf("Failed to get available sns: {}", offer.error().Message);
    return Fail(offer.error());
  }
  auto chosen = ChooseCoins(ctx, offer->SNs, v);
  if (!chosen) return Fail(chosen.error());
  ConvertResponse out;
  out.Coins = std::move(*chosen);
  out.TotalCoins = zelmark::GetTotalAmount(out.Coins);

  // The new numbers are known before anything is sent: derive them and put the coins in Limbo.
  const novka::PickupSeeds seeds = novka::MakePickupSeeds();
  for (auto& c : out.Coins)
    for (int r = 0; r < zelmark::TOTAL_NOVKAS; r++) {
      c.Ans[r] = novka::PickupAn(c.Denomination, c.Sn, seeds[r]);
      c.Pans[r] = c.Ans[r];
    }
  if (auto failed = SaveIntoLimbo(ctx, Wallet, out.Coins); !failed.empty()) {
    // Without a file the picked-up coins would live in memory only: nothing is picked up.
    ProgramError e = perror::New(4129, "Failed to save the new coins into Limbo; they were not picked up");
    e.Details.push_back("session " + utils::ToHex(offer->SessionID));
    for (const Zelmark* c : failed) e.Details.push_back(fmt::format("{}:{} not saved", c->Denomination, c->Sn));
    return Fail(e);
  }

  auto picked = servers.PickupCoins(ctx, progressChannel, offer->SessionID, out.Coins, seeds);
  if (!picked) {
    log.Errorf("Failed to create coins: {}", picked.error().Message);
    return Fail(WithCoins(picked.error(), out.Coins, wallets::FOLDER_LIMBO));
  }
  out.TotalConverted = picked->CoinsConverted;

  // The seeds went in the clear: renew the coins with fresh numbers before they count as
  // authentic. They wait in Suspect with those numbers while the pown runs.
  for (auto& c : out.Coins) c.GenerateMyPans();
  std::vector<Zelmark> toPown;
  if (auto r = Wallet.SetCoinsFolder(ctx, out.Coins, wallets::FOLDER_SUSPECT); !r)
    log.Errorf("Failed to move the new coins to Suspect: {}. Retrying one by one", r.error().Message);
  for (size_t i = 0; i < out.Coins.size(); i++) {
    auto& c = out.Coins[i];
    if (c.Folder != wallets::FOLDER_SUSPECT) {
      if (auto r = Wallet.SetCoinsFolder(ctx, std::span(out.Coins).subspan(i, 1), wallets::FOLDER_SUSPECT); !r) {
        log.Errorf("Coin {} stays in {}: {}", c.String(), c.Folder, r.error().Message);
        out.NotFiledCoins.push_back({c.Sn, c.Denomination, c.Folder, r.error().Message});
        continue;
      }
    }
    toPown.push_back(c);
  }

  std::vector<NotFiled> notFiled;
  auto batchFn = [this, &notFiled](const Context& bctx, std::vector<Zelmark>& batch) -> Result<> {
    logger::L(bctx).Debugf("Convert. Calling batch function for {} notes", batch.size());
    // A batch not wholly filed is counted as unknown by the pown walk; its coins are listed.
    return FileBatch(bctx, Wallet, batch, notFiled);
  };
  if (onPownPlanned) onPownPlanned(novka::PownBatches(toPown).size());
  auto pown = servers.Pown(ctx, progressChannel, toPown, batchFn);
  if (pown) out.Pown = std::move(*pown);
  for (auto& n : notFiled) out.NotFiledCoins.push_back(std::move(n));
  // The records as filed: the powned ones replace their earlier copies.
  for (auto& c : out.Coins)
    for (auto& p : toPown)
      if (p.Sn == c.Sn && p.Denomination == c.Denomination) {
        c = p;
        break;
      }
  return out;
}

Converter New(tasks::ProgressChan ch) { return Converter(std::move(ch)); }

}  // namespace zm::convert
