// Payout files left under their temporary names by a killed export, settled by what became of
// their coins: removed while every coin is still in the wallet, named once any has left (the rest
// following into Sent), left alone when they are another wallet's and not asked for.
#include <gtest/gtest.h>

#include <fstream>

#include "../worker/fixture.hpp"
#include "exporter/exporter.hpp"

namespace zm::exporter {
namespace {

namespace fs = std::filesystem;
using worker::testing::Names;

class ExportSettle : public worker::testing::WalletFixture {};

TEST_F(ExportSettle, TemporariesFollowTheirCoins) {
  struct Case {
    std::string name;
    int inSent;     // of the 3 coins, how many lie in Sent (the others in Bank)
    bool ownWallet;  // the settling is given this wallet
    bool any;
    bool live;       // an export of this process writes it now
    bool garbage;    // not a whole export file
    bool named;      // afterwards under its final name
    bool gone;       // afterwards neither name
    int sentAfter;
  } cases[] = {
      {"nothing moved", 0, true, false, false, false, false, true, 0},
      {"all in Sent", 3, true, false, false, false, true, false, 3},
      {"killed while moving", 1, true, false, false, false, true, false, 3},
      {"cut short while written", 0, true, false, false, true, false, true, 0},
      {"another wallet's, not asked for", 3, false, false, false, false, false, false, 3},
      {"coins in no wallet given, at start-up", 3, false, true, false, false, true, false, 3},
      {"an export running now", 3, true, true, true, false, false, false, 3},
  };
  uint32_t sn = 0;
  for (const auto& c : cases) {
    fs::remove_all(Folder(""));
    ASSERT_TRUE(wallets::Init(ctx_));
    const fs::path out = root_ / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    std::vector<zelmark::Zelmark> coins;
    for (int i = 0; i < 3; i++) coins.push_back(AddCoin(0, ++sn, i < c.inSent ? wallets::FOLDER_SENT : wallets::FOLDER_BANK));
    auto bin = MultiCoinFile(ctx_, coins);
    ASSERT_TRUE(bin);
    if (c.garbage) bin->resize(200);
    const std::string final = "3.00000000.Zelmark.t.bin";
    const fs::path tmp = out / ("." + final + ".tmp-0123456789ab");
    std::ofstream(tmp, std::ios::binary).write(reinterpret_cast<const char*>(bin->data()), static_cast<std::streamsize>(bin->size()));
    Reload();
    std::vector<wallets::Wallet> ws;
    if (c.ownWallet) ws.push_back(w_);
    std::optional<LivePayout> live;
    if (c.live) live.emplace((out / final).string());
    SettleFolder(ctx_, out.string(), ws, c.any);
    EXPECT_EQ(fs::exists(out / final), c.named) << c.name;
    EXPECT_EQ(fs::exists(tmp), !c.named && !c.gone) << c.name;
    EXPECT_EQ(static_cast<int>(Names(Folder(wallets::FOLDER_SENT)).size()), c.sentAfter) << c.name;
    EXPECT_EQ(static_cast<int>(Names(Folder(wallets::FOLDER_BANK)).size()), 3 - c.sentAfter) << c.name;
  }
}

TEST_F(ExportSettle, TheNextExportIntoTheFolderSettlesBeforeItPicks) {
  // A run killed while its 2 coins moved: one in Sent, one still in Bank, beside 3 other coins.
  std::vector<zelmark::Zelmark> left = {AddCoin(0, 1, wallets::FOLDER_SENT), AddCoin(0, 2)};
  AddCoins(0, 3, 10);
  const fs::path out = root_ / "out";
  fs::create_directories(out);
  auto bin = MultiCoinFile(ctx_, left);
  ASSERT_TRUE(bin);
  std::ofstream(out / ".2.00000000.Zelmark.t.bin.tmp-0123456789ab", std::ios::binary)
      .write(reinterpret_cast<const char*>(bin->data()), static_cast<std::streamsize>(bin->size()));
  Reload();
  Exporter ex;
  auto r = ex.Export(ctx_, w_, 300000000, "t", out.string(), TYPE_BIN);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(Names(out.string()), (std::vector<std::string>{"2.00000000.Zelmark.t.bin", "3.00000000.Zelmark.t.bin"}));
  EXPECT_EQ(Names(Folder(wallets::FOLDER_SENT)).size(), 5u);
  EXPECT_TRUE(Names(Folder(wallets::FOLDER_BANK)).empty());
}

}  // namespace
}  // namespace zm::exporter
