// An export whose move into Sent fails puts the coins back and removes the files it wrote, so no
// file holds coins the wallet still counts; a taken name refuses before anything moves.
#include <gtest/gtest.h>

#include "../worker/fixture.hpp"
#include "exporter/exporter.hpp"

namespace zm::exporter {
namespace {

namespace fs = std::filesystem;
using worker::testing::Names;

class ExportMove : public worker::testing::WalletFixture {
 protected:
  std::vector<zelmark::Zelmark> Coins() {
    std::vector<zelmark::Zelmark> out;
    for (auto& [d, list] : w_.CoinsByDenomination)
      for (auto& c : list) out.push_back(c);
    return out;
  }
};

TEST_F(ExportMove, FailedMoveToSentRestoresTheCoinsAndRemovesTheFiles) {
  AddCoins(0, 3, 10);
  Reload();
  const fs::path out = root_ / "out";
  fs::create_directories(out);
  Exporter ex;
  auto coins = Coins();
  wallets::SetMoveFaultForTesting([](wallets::MoveStep s) -> Result<> {
    if (s == wallets::MoveStep::FirstMoved) return Fail(4129, "no space left on device");
    return {};
  });
  auto r = ex.ExportCommon(ctx_, w_, coins, "t", out.string(), TYPE_BIN);
  wallets::SetMoveFaultForTesting(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4155);
  EXPECT_EQ(Names(Folder(wallets::FOLDER_BANK)).size(), 3u);
  EXPECT_TRUE(Names(Folder(wallets::FOLDER_SENT)).empty());
  EXPECT_TRUE(Names(out.string()).empty());
  EXPECT_TRUE(Names(Folder(wallets::FOLDER_EXPORT)).empty());

  // The same export afterwards succeeds; a second one finds the name taken and moves nothing.
  Reload();
  coins = Coins();
  ASSERT_TRUE(ex.ExportCommon(ctx_, w_, coins, "t", out.string(), TYPE_BIN));
  EXPECT_EQ(Names(Folder(wallets::FOLDER_SENT)).size(), 3u);
  EXPECT_EQ(Names(out.string()), std::vector<std::string>{"3.00000000.Zelmark.t.bin"});
  EXPECT_EQ(fs::status(out / "3.00000000.Zelmark.t.bin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  AddCoins(0, 3, 20);
  Reload();
  coins = Coins();
  auto again = ex.ExportCommon(ctx_, w_, coins, "t", out.string(), TYPE_BIN);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Code, 4097);
  EXPECT_EQ(again.error().Message, "Exporting file already exists");
  EXPECT_EQ(Names(Folder(wallets::FOLDER_BANK)).size(), 3u);
}

TEST_F(ExportMove, TooManyCoinsAndUnknownType) {
  AddCoins(0, 2, 10);
  Reload();
  Exporter ex;
  auto coins = Coins();
  auto r = ex.ExportCommon(ctx_, w_, coins, "t", root_.string(), "PNG");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4162);
  std::vector<zelmark::Zelmark> many(MAX_EXPORT_COINS + 1, coins[0]);
  w_.Balance = zelmark::GetTotalAmount(many);
  r = ex.ExportCommon(ctx_, w_, many, "t", root_.string(), TYPE_BIN);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4210);
}

}  // namespace
}  // namespace zm::exporter
