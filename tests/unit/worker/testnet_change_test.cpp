// Paying amounts that need change against the test network: the breaks, the filing of the new
// coins, the servers' tables afterwards, and what a fault or a missed quorum leaves behind.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "novka/change.hpp"
#include "testnet.hpp"
#include "testnet_wallet.hpp"
#include "worker/worker.hpp"

namespace zm::worker {
namespace {

using testing::Names;
constexpr uint64_t COIN = 100'000'000;

class ChangeOnTestnet : public testing::ChangeWalletOnTestnet {
 protected:

  // A coin known to all servers, in Bank.
  zelmark::Zelmark Minted(uint8_t den, uint32_t sn) {
    auto c = AddCoin(den, sn);
    net_.Register(c);
    return c;
  }

  void ExpectFolderMatchesServers(const std::string& folder, bool usePans = false) {
    net_.ExpectFolderHeld(ctx_, w_, folder, usePans);
  }

};

// 0.5 from one coin of 10: the 10 becomes ten 1, a 1 becomes ten 0.1, five 0.1 are picked.
TEST_F(ChangeOnTestnet, HalfFromTenNeedsTwoBreaks) {
  auto ten = Minted(1, 5000);
  Reload();
  Worker w;
  auto coins = w.GetCoinsToDealWith(ctx_, w_, COIN / 2);
  ASSERT_TRUE(coins) << coins.error().Message;
  ASSERT_EQ(coins->size(), 5u);
  for (const auto& c : *coins) EXPECT_EQ(c.Denomination, 255);
  EXPECT_EQ(zelmark::GetTotalAmount(*coins), COIN / 2);

  // Nine 1 and ten 0.1 in Bank, the two broken coins in Sent, nothing left in Limbo.
  EXPECT_EQ(w_.Balance, 10 * COIN);
  EXPECT_EQ(w_.Denominations[0], 9);
  EXPECT_EQ(w_.Denominations[255], 10);
  EXPECT_EQ(Names(Folder("Bank")).size(), 19u);
  EXPECT_EQ(Names(Folder("Sent")).size(), 2u);
  EXPECT_TRUE(Names(Folder("Limbo")).empty());
  Reload();
  EXPECT_EQ(w_.Balance, 10 * COIN);
  ExpectFolderMatchesServers("Bank");
  // The broken coin is no longer good on the servers.
  auto old = net_.Ans(1, ten.Sn);
  EXPECT_NE(old, zelmark::AnHexes(ten.Ans));
}

TEST_F(ChangeOnTestnet, TooFewSerialNumbersOffered) {
  Minted(1, 5001);
  Reload();
  net_.Post("/disagree", {{"server", "all"}, {"disagree", true}});
  Worker w;
  auto coins = w.GetCoinsToDealWith(ctx_, w_, COIN / 2);
  net_.Post("/disagree", {{"server", "all"}, {"disagree", false}});
  ASSERT_FALSE(coins);
  EXPECT_EQ(coins.error().Code, 4150);
  EXPECT_EQ(Names(Folder("Bank")).size(), 1u);
  EXPECT_TRUE(Names(Folder("Limbo")).empty());
  EXPECT_TRUE(Names(Folder("Sent")).empty());
}

// A crash after the servers broke the coin and before anything was filed: the new coins are in
// Limbo with the numbers the servers now hold, the old coin is where it was.
TEST_F(ChangeOnTestnet, FaultBetweenBreakAndFilingLosesNoCoin) {
  Minted(0, 5002);
  Reload();
  Worker w;
  w.breakFault = [](BreakStep s) -> Result<> {
    if (s == BreakStep::ServersBroke) return Fail(4100, "injected crash");
    return {};
  };
  auto r = w.Break(ctx_, w_, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "injected crash");
  EXPECT_EQ(Names(Folder("Bank")).size(), 1u);
  EXPECT_EQ(Names(Folder("Limbo")).size(), 10u);
  ExpectFolderMatchesServers("Limbo", true);
}

// Thirteen servers break the coin and twelve refuse: the quorum is met but the new coins grade
// counterfeit. That is a failure; the coins stay in Limbo where repair finds them.
TEST_F(ChangeOnTestnet, CounterfeitAfterQuorumIsAFailure) {
  Minted(0, 5003);
  Reload();
  Worker w;
  w.breakFault = [](BreakStep s) -> Result<> {
    if (s == BreakStep::LimboWritten) {
      std::vector<int> twelve;
      for (int i = 0; i < 12; i++) twelve.push_back(i);
      net_.Post("/faults", {{"server", twelve}, {"mode", "error"}, {"status", 242}});
    }
    return {};
  };
  auto r = w.Break(ctx_, w_, 0);
  net_.Post("/faults", {{"server", "all"}, {"mode", "ok"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4150);
  EXPECT_EQ(Names(Folder("Limbo")).size(), 10u);
  EXPECT_TRUE(Names(Folder("Counterfeit")).empty());
  EXPECT_TRUE(Names(Folder("Bank")).empty());
  EXPECT_EQ(Names(Folder("Sent")).size(), 1u);
}

// Twelve servers break the coin, thirteen refuse: no quorum, so nothing is filed; the old coin
// stays in Bank and the new coins in Limbo, since twelve servers hold them.
TEST_F(ChangeOnTestnet, MissedQuorumLeavesCoinsForRepair) {
  Minted(0, 5004);
  Reload();
  Worker w;
  w.breakFault = [](BreakStep s) -> Result<> {
    if (s == BreakStep::LimboWritten) {
      std::vector<int> thirteen;
      for (int i = 0; i < 13; i++) thirteen.push_back(i);
      net_.Post("/faults", {{"server", thirteen}, {"mode", "error"}, {"status", 242}});
    }
    return {};
  };
  auto r = w.Break(ctx_, w_, 0);
  net_.Post("/faults", {{"server", "all"}, {"mode", "ok"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(Names(Folder("Bank")).size(), 1u);
  EXPECT_EQ(Names(Folder("Limbo")).size(), 10u);
  EXPECT_TRUE(Names(Folder("Sent")).empty());
}

}  // namespace
}  // namespace zm::worker
