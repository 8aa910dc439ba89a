// The join against the test network: which denomination it joins, what lies where afterwards and
// what the servers hold; a missed quorum and a refused new coin.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "health/health.hpp"
#include "join/join.hpp"

namespace zm::health {
namespace {

using testing::OnTestnet;
using nlohmann::json;
namespace fs = std::filesystem;

class Join : public OnTestnet {
 protected:
  // The coins of code den in the folder.
  size_t Count(const std::string& folder, int den) {
    auto coins = w_.ReadCoinsInFolder(ctx_, folder);
    EXPECT_TRUE(coins);
    size_t n = 0;
    for (const auto& c : coins->first) n += c.Denomination == den ? 1 : 0;
    return n;
  }
};

TEST_F(Join, JoinsTenOfTheFirstDenominationAboveTwenty) {
  struct Row {
    uint8_t den;
    int count;
    bool joined;
    uint8_t into;
  };
  const std::vector<Row> rows = {
      {0, 21, true, 1},     // ten of 1 become one of 10
      {0, 20, false, 0},    // exactly 20: nothing to do
      {6, 25, false, 0},    // the largest denomination has nothing to join into
      {255, 30, true, 0},   // ten of 0.1 become one of 1
  };
  uint32_t sn = 1000;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.den) + " x" + std::to_string(row.count));
    FreshWallet();
    auto coins = Coins(row.den, row.count, sn);
    sn += 100;
    Reload();
    const uint64_t balance = w_.Balance;
    auto r = New(nullptr, nullptr).Join(ctx_, "Default");
    ASSERT_TRUE(r) << r.error().Message;
    Reload();
    EXPECT_EQ(w_.Balance, balance);
    EXPECT_TRUE(In("Limbo").empty());
    if (!row.joined) {
      EXPECT_EQ(In("Bank").size(), static_cast<size_t>(row.count));
      EXPECT_TRUE(In("Sent").empty());
      continue;
    }
    EXPECT_EQ(Count("Sent", row.den), 10u);
    EXPECT_EQ(Count("Bank", row.den), static_cast<size_t>(row.count - 10));
    EXPECT_EQ(Count("Bank", row.into), 1u);
    ExpectHeld("Bank");
    // The ten given up are first in file-name order, and the servers no longer hold them.
    auto sent = w_.ReadCoinsInFolder(ctx_, "Sent");
    ASSERT_TRUE(sent);
    for (const auto& c : sent->first) EXPECT_NE(net_.Ans(c.Denomination, c.Sn), zelmark::AnHexes(c.Ans));
  }
}

// The ten given up are the first of the list: Bank coins in name order before Fracked ones.
TEST_F(Join, TakesBankCoinsBeforeFrackedOnes) {
  Coins(0, 15, 1500);
  Coins(0, 6, 1600, wallets::FOLDER_FRACKED);
  auto r = New(nullptr, nullptr).Join(ctx_, "Default");
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(Count("Sent", 0), 10u);
  EXPECT_EQ(Count("Fracked", 0), 6u);
  EXPECT_EQ(Count("Bank", 0), 5u);
  EXPECT_EQ(Count("Bank", 1), 1u);
  auto sent = w_.ReadCoinsInFolder(ctx_, "Sent");
  ASSERT_TRUE(sent);
  for (const auto& c : sent->first) EXPECT_LT(c.Sn, 1510u) << c.String();
}

// Only twelve servers take the join: the new coin stays in Limbo with its proposed numbers for
// repair, the ten stay in Bank. When no server took it, its copy goes.
TEST_F(Join, MissedQuorumLeavesTheTenAndTheNewCoinForRepair) {
  struct Row {
    std::string name;
    json fault;
    bool limboKept;
  };
  const std::vector<Row> rows = {
      {"13 refuse", {{"server", First(13)}, {"command", {9, 93}}, {"status", 242}}, true},
      {"13 silent", {{"server", First(13)}, {"command", {9, 93}}, {"mode", "silent"}}, true},
      {"all refuse", {{"server", "all"}, {"command", {9, 93}}, {"status", 242}}, false},
  };
  uint32_t sn = 2000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FreshWallet();
    Coins(0, 21, sn);
    sn += 100;
    net_.Post("/faults", row.fault);
    config::DEFAULT_TIMEOUT_MULT.store(3);
    auto r = New(nullptr, nullptr).Join(ctx_, "Default");
    config::DEFAULT_TIMEOUT_MULT.store(savedMult_);
    net_.Post("/faults", {{"server", "all"}, {"mode", "ok"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(In("Bank").size(), 21u);
    EXPECT_TRUE(In("Sent").empty());
    EXPECT_EQ(In("Limbo").size(), row.limboKept ? 1u : 0u);
    if (!row.limboKept) continue;
    // Twelve servers hold the new coin under the proposed numbers its Limbo copy keeps.
    Reload();
    auto limbo = w_.ReadCoinsInFolder(ctx_, "Limbo");
    ASSERT_TRUE(limbo);
    ASSERT_EQ(limbo->first.size(), 1u);
    const auto& c = limbo->first.front();
    auto ans = net_.Ans(c.Denomination, c.Sn);
    ASSERT_EQ(ans.size(), 25u);
    int held = 0;
    for (int i = 0; i < 25; i++) held += ans[i] == zelmark::AnHex(c.Pans[i]) ? 1 : 0;
    EXPECT_EQ(held, 12);
  }
}

// Thirteen servers take the join and twelve refuse: the quorum is met but the new coin grades
// counterfeit. The join fails, the ten stay, the new coin waits in Limbo.
TEST_F(Join, CounterfeitNewCoinFailsTheJoin) {
  Coins(0, 21, 3000);
  net_.Post("/faults", {{"server", First(12)}, {"command", {9, 93}}, {"status", 242}});
  auto r = New(nullptr, nullptr).Join(ctx_, "Default");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4100);
  EXPECT_EQ(r.error().Message, "Failed to join coins: the new coin is counterfeit");
  EXPECT_EQ(In("Bank").size(), 21u);
  EXPECT_TRUE(In("Sent").empty());
  EXPECT_TRUE(In("Counterfeit").empty());
  EXPECT_EQ(In("Limbo").size(), 1u);
}

// The join's own listing (names only, the first ten kept per denomination) says what the full
// listing says: the count per denomination and the first ten coins in list order, also with
// serial numbers whose names do not sort as numbers, a coin in both Bank and Fracked, and a coin
// under two names in one folder.
class JoinListing : public worker::testing::WalletFixture {};

TEST_F(JoinListing, MatchesTheFullListing) {
  struct Row {
    std::string name;
    std::vector<std::tuple<uint8_t, int, uint32_t, const char*>> coins;  // den, count, first sn, folder
    std::vector<std::pair<uint32_t, std::string>> second;               // sn of den 0 under another pown
    std::vector<uint32_t> alsoFracked;                                   // sn of den 0 copied into Fracked
  };
  const std::vector<Row> rows = {
      {"bank only", {{0, 25, 95, wallets::FOLDER_BANK}, {1, 3, 7, wallets::FOLDER_BANK}}, {}, {}},
      {"bank then fracked", {{0, 6, 500, wallets::FOLDER_BANK}, {0, 9, 400, wallets::FOLDER_FRACKED}}, {}, {}},
      {"in both folders", {{0, 8, 700, wallets::FOLDER_BANK}, {0, 8, 800, wallets::FOLDER_FRACKED}}, {}, {702, 703}},
      {"two names in bank",
       {{0, 14, 900, wallets::FOLDER_BANK}},
       {{901, "fpppppppppppppppppppppppp"}, {913, "ppppppppppppppppppppppppe"}},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(Folder(""));
    ASSERT_TRUE(wallets::Init(ctx_));
    for (const auto& [den, count, first, folder] : row.coins)
      for (int i = 0; i < count; i++) AddCoin(den, first + static_cast<uint32_t>(i), folder);
    for (const auto& [sn, pown] : row.second)
      ASSERT_TRUE(w_.SaveCoin(ctx_, zelmark::NewFromData(6, 0, sn, pown), wallets::FOLDER_BANK));
    for (uint32_t sn : row.alsoFracked) AddCoin(0, sn, wallets::FOLDER_FRACKED);

    auto full = wallets::Load(ctx_, "Default", true);
    ASSERT_TRUE(full) << full.error().Message;
    auto w = wallets::Load(ctx_, "Default", false);
    ASSERT_TRUE(w);
    join::Joiner j(nullptr, std::move(*w));
    ASSERT_TRUE(j.ListForJoin(ctx_));
    for (uint8_t dn : config::AllDenominations) {
      SCOPED_TRACE(static_cast<int>(dn));
      EXPECT_EQ(j.Wallet.Denominations[dn], full->Denominations[dn]);
      std::vector<std::string> want, got;
      for (const auto& c : full->CoinsByDenomination[dn])
        if (want.size() < join::kCoinsPerJoin) want.push_back(std::string(c.Folder()) + "/" + c.Name);
      for (const auto& c : j.Wallet.CoinsByDenomination[dn]) got.push_back(std::string(c.Folder()) + "/" + c.Name);
      EXPECT_EQ(got, want);
    }
  }
}

TEST_F(Join, MissingWallet) {
  auto r = New(nullptr, nullptr).Join(ctx_, "NoSuchWallet");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4115);
}

}  // namespace
}  // namespace zm::health
