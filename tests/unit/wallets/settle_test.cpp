// The start-up's settling of unfinished coin writes (".<name>.tmp-<hex>") in the wallets' folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "fixture.hpp"
#include "wallets/keptnames.hpp"

namespace zm::wallets {
namespace {

namespace fs = std::filesystem;
using testing::Names;
using testing::WriteFile;

class Settle : public testing::WalletTest {
 protected:
  std::string Bytes(const zelmark::Zelmark& c, bool pans) {
    auto d = pans ? c.GetDataWithPans() : c.GetData();
    EXPECT_TRUE(d);
    return std::string(d->begin(), d->end());
  }
  static std::string Temp(const std::string& name, char hex) { return "." + name + ".tmp-" + std::string(12, hex); }
};

TEST_F(Settle, ATemporaryIsPutInPlaceOnlyWhenItIsItsCoinsOnlyWholeCopy) {
  ASSERT_TRUE(CreateWallet({}, "Other", "", ""));
  const std::string other = WalletDir("Other");
  struct Case {
    uint32_t sn;
    std::vector<std::pair<std::string, char>> temps;  // folder, hex of the temporary
    std::string finalIn;                              // a file under its final name already ("": none)
    bool whole;
    std::string expect;  // the one folder holding the coin's file afterwards ("": none)
  } cases[] = {
      {1, {{"Limbo", 'a'}}, "", true, "Limbo"},               // a minted coin's only copy
      {2, {{"Sent", 'a'}}, "Bank", true, "Bank"},             // the final file lies elsewhere
      {3, {{"Suspect", 'a'}}, "", false, ""},                  // cut short: no whole coin
      {4, {{"Fracked", 'a'}}, "Other/Bank", true, "Other/Bank"},  // in another wallet
      {5, {{"Bank", 'a'}, {"Limbo", 'b'}}, "", true, "Bank"},  // two temporaries: the first in order
  };
  for (const auto& c : cases) {
    auto coin = zelmark::NewFromData(6, 0, c.sn, std::string(25, 'p'));
    coin.GenerateMyPans();
    std::string bytes = Bytes(coin, true);
    if (!c.whole) bytes.resize(100);
    for (const auto& [f, hex] : c.temps) WriteFile(Folder(f) + "/" + Temp(coin.GetIntName(), hex), bytes);
    if (!c.finalIn.empty()) {
      const std::string dir = c.finalIn.starts_with("Other/") ? other + "/" + c.finalIn.substr(6) : Folder(c.finalIn);
      WriteFile(dir + "/" + coin.GetIntName(), Bytes(coin, false));
    }
  }
  WriteFile(Folder("Export") + "/" + Temp("1.00000000.Zelmark.t.bin", 'c'), "copy");

  auto [renamed, removed] = SettleTemporaries({});
  EXPECT_EQ(renamed, 2u);
  EXPECT_EQ(removed, 5u);
  for (const auto& c : cases) {
    auto coin = zelmark::NewFromData(6, 0, c.sn, std::string(25, 'p'));
    std::vector<std::string> where;
    for (const char* f : WALLET_FOLDERS) {
      if (fs::exists(Folder(f) + "/" + coin.GetIntName())) where.push_back(f);
      if (fs::exists(other + "/" + f + "/" + coin.GetIntName())) where.push_back(std::string("Other/") + f);
    }
    if (c.expect.empty()) {
      EXPECT_TRUE(where.empty()) << c.sn;
    } else {
      EXPECT_EQ(where, std::vector<std::string>{c.expect}) << c.sn;
    }
  }
  // The placed Limbo copy keeps its proposed numbers.
  auto limbo = zelmark::NewFromData(6, 0, 1, std::string(25, 'p'));
  EXPECT_EQ(testing::ReadFile(Folder("Limbo") + "/" + limbo.GetIntName()).size(),
            zelmark::HEADER_SIZE + zelmark::BODY_SIZE_WITH_PANS);
  for (const std::string& root : {WalletDir(), other})
    for (const char* f : WALLET_FOLDERS)
      for (const auto& n : Names(root + "/" + f)) EXPECT_NE(n[0], '.') << root << "/" << f << "/" << n;
}

// A minted coin killed while its Limbo copy was being rewritten with the servers' numbers: the
// copy still holds none, the unfinished write holds them and replaces it. An unfinished write that
// holds no numbers either leaves the copy as it is.
TEST_F(Settle, AnUnfinishedWriteWithNumbersReplacesAMintedCopyWithout) {
  for (bool numbered : {true, false}) {
    const uint32_t sn = numbered ? 11 : 12;
    auto waiting = zelmark::NewFromData(6, 0, sn, "");
    waiting.Ans.fill(zelmark::ZERO_NUMBER);
    const std::string name = waiting.GetIntName();
    WriteFile(Folder("Limbo") + "/" + name, Bytes(waiting, true));
    auto graded = waiting;
    if (numbered) {
      graded.GenerateMyPans();
      graded.Ans = graded.Pans;
    }
    WriteFile(Folder("Limbo") + "/" + Temp(name, 'd'), Bytes(graded, true));
    SettleTemporaries({});
    EXPECT_EQ(Names(Folder("Limbo")), std::vector<std::string>{name}) << numbered;
    EXPECT_EQ(testing::ReadFile(Folder("Limbo") + "/" + name), Bytes(graded, true)) << numbered;
    fs::remove(Folder("Limbo") + "/" + name);
  }
}

// The names the start-up's walk reads of Bank, Fracked and Limbo serve the listings that follow
// while each folder stays as it was, and never once it changed; a folder changed just before the
// walk, or a walk that found unfinished writes, keeps nothing.
TEST_F(Settle, KeptNamesServeTheNextListingsOnlyWhileTheirFolderIsUnchanged) {
  if (!kept::KeepsFolderTimes(WalletDir())) GTEST_SKIP() << "folders on this file system are never kept";
  const std::string p25(25, 'p');
  auto coin = [&](const char* folder, int sn) {
    WriteFile(Folder(folder) + "/1.00_000_000.BTC." + p25 + "." + std::to_string(sn) + ".extra.0..bin", "");
  };
  for (int sn = 1; sn <= 300; sn++) coin("Bank", sn);
  coin("Fracked", 400);
  coin("Limbo", 500);
  auto age = [&] {  // the folders' last change a minute ago
    for (const char* f : {"Bank", "Fracked", "Limbo"}) {
      timespec t[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, Folder(f).c_str(), t, 0), 0);
    }
  };
  auto figures = [&] {
    Wallet w = New({}, "Default");
    EXPECT_TRUE(w.UpdateBalance({}, Listing::Figures));
    return std::pair(w.Denominations[0], w.AmountStatsFloat["Limbo"]);
  };

  kept::DropAll();
  SettleTemporaries({}, true);
  EXPECT_EQ(kept::KeptCount(), 0u) << "changed just before the walk";

  age();
  SettleTemporaries({}, true);
  EXPECT_EQ(kept::KeptCount(), 3u);
  // The encryption coin's walk reads them and leaves them for the listing, which takes them.
  size_t walked = 0;
  ASSERT_TRUE(w_.EachCoinName({}, "Bank", [&](uint8_t, uint32_t, std::string_view) { walked++; }));
  EXPECT_EQ(walked, 300u);
  EXPECT_EQ(kept::KeptCount(), 3u);
  EXPECT_EQ(figures(), std::pair(301, 1.0));
  EXPECT_EQ(kept::KeptCount(), 0u);

  // A coin filed after the walk is listed: the folder's times tell the names are old.
  age();
  SettleTemporaries({}, true);
  coin("Bank", 301);
  fs::remove(Folder("Limbo") + "/1.00_000_000.BTC." + p25 + ".500.extra.0..bin");
  EXPECT_EQ(figures(), std::pair(302, 0.0));
  EXPECT_EQ(kept::KeptCount(), 0u);

  // A listing that keeps its coins takes them in name order, as from a walk of the folder.
  age();
  SettleTemporaries({}, true);
  Wallet w = New({}, "Default");
  ASSERT_TRUE(w.UpdateBalance({}));
  const auto& listed = w.CoinsByDenomination[0];
  ASSERT_EQ(listed.size(), 302u);  // Bank's 301, then Fracked's
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end() - 1,
                             [](const ListedCoin& a, const ListedCoin& b) { return a.Name < b.Name; }));
  EXPECT_EQ(listed.back().Folder(), std::string("Fracked"));
  EXPECT_EQ(kept::KeptCount(), 0u);

  // Unfinished writes are settled, which changes the folders: nothing is kept.
  WriteFile(Folder("Bank") + "/" + Temp("1.00_000_000.BTC." + p25 + ".999.extra.0..bin", 'e'), "cut short");
  age();
  SettleTemporaries({}, true);
  EXPECT_EQ(kept::KeptCount(), 0u);
}

}  // namespace
}  // namespace zm::wallets
