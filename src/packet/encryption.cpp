#include "packet/encryption.hpp"

#include "config/config.hpp"
#include "wallets/wallets.hpp"

namespace zm::packet {

namespace {

// A fresh record for a listed coin: its identity and pown string, a copy of the listed numbers
// (placeholders until its file is read), its folder and internal file name.
zelmark::Zelmark CopyListed(const zelmark::Zelmark& c) {
  auto coin = zelmark::NewFromData(c.CoinID, c.Denomination, c.Sn, c.PownString);
  coin.Ans = c.Ans;
  coin.Folder = c.Folder;
  coin.OrigFilename = c.GetIntName();
  return coin;
}

}  // namespace

Result<std::optional<zelmark::Zelmark>> GetEncryptionCoin(const Context& ctx) {
  const auto& L = logger::L(ctx);
  L.Debug("Getting Encryption Coin");
  if (config::ENCRYPTION_DISABLED.load()) return std::optional<zelmark::Zelmark>{};

  auto w = wallets::Load(ctx, wallets::DEFAULT_WALLET, false);
  if (!w) {
    L.Debugf("Failed to load default wallet: {}", w.error().Message);
    return Fail(w.error());
  }
  if (auto r = w->UpdateBalance(ctx); !r) return Fail(r.error());
  if (w->Balance == 0) {
    L.Debug("Default wallet is empty");
    return std::optional<zelmark::Zelmark>{};
  }

  std::optional<zelmark::Zelmark> coin;
  if (auto cached = w->GetCachedEncryption(ctx)) {
    auto [dn, sn] = *cached;
    auto it = w->CoinsByDenomination.find(dn);
    if (it != w->CoinsByDenomination.end()) {
      for (const auto& c : it->second) {
        if (c.Sn == sn) {
          coin = CopyListed(c);
          L.Debugf("ZME found {:x}:{} in cache", dn, sn);
          break;
        }
      }
    }
  }

  if (!coin) {
    L.Debug("No cached ZM. Picking one");
    // The denominations in the map's order: a fixed order, so runs repeat.
    for (const auto& [dn, coins] : w->CoinsByDenomination) {
      if (coins.empty()) continue;
      coin = CopyListed(coins.front());
      L.Debugf("Got encryption coin {:x}:{}", coin->Denomination, coin->Sn);
      break;
    }
    if (!coin) return Fail(4100, "No encryption coin found");
    if (auto r = w->SaveCachedEncryption(ctx, coin->Denomination, coin->Sn); !r) {
      L.Errorf("Failed to save encryption coin: {:x}:{}: {}", coin->Denomination, coin->Sn, r.error().Message);
      return Fail(r.error());
    }
  }

  if (auto r = w->ReadCoin(ctx, *coin); !r) return Fail(r.error());
  return coin;
}

}  // namespace zm::packet
