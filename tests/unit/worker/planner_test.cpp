// The planning of an amount per denomination, and the picking of the coins from a wallet on disk
// when no change has to be made.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>

#include "config/config.hpp"
#include "fixture.hpp"
#include "worker/worker.hpp"

namespace zm::worker {
namespace {

using testing::WalletFixture;

constexpr uint64_t COIN = 100'000'000;  // one whole coin in base units

// Turns a denomination code into its position in AllDenominations, or -1 for a code not in the
// list.
int Idx(uint8_t code) {
  for (int i = 0; i < NUM_DENOMINATIONS; i++)
    if (config::AllDenominations[i] == code) return i;
  return -1;
}

// Gives the worth in base units of the denomination at a position. Codes act as signed powers of
// ten: 0 is 1, 1 is 10, 255 is 0.1, and 248 is a single base unit.
uint64_t Value(int idx) { return zelmark::GetBalancePartByDenominationCode(config::AllDenominations[idx]); }

// Every known code gets an entry first, so a denomination that isn't listed is present with a
// count of 0 rather than absent.
std::map<uint8_t, int> Counts(std::initializer_list<std::pair<uint8_t, int>> have) {
  std::map<uint8_t, int> m;
  for (uint8_t d : config::AllDenominations) m[d] = 0;
  for (auto [d, n] : have) m[d] = n;
  return m;
}

struct PlanCase {
  const char* name;
  uint64_t amount;
  std::map<uint8_t, int> have;
  std::map<uint8_t, uint64_t> want;  // the plan (codes not named: 0)
  int wantCode;                      // 0: no error
  // Compared only when an error is expected; the -1 in the successful rows is not looked at.
  int wantBreakIdx;
};

TEST(GetExpCoins, Table) {
  // A shortfall moves down to smaller coins: 5 takes all three 1 coins, and the missing 2 becomes
  // twenty 0.1 coins. When smaller coins can't cover it, the error names a larger coin to break,
  // the nearest one held: for 0.5 that is the 1, even with a 10 beside it.
  const std::vector<PlanCase> cases = {
      {"12.5 from a 10, three 1 and ten 0.1", 12 * COIN + COIN / 2, Counts({{1, 1}, {0, 3}, {255, 10}}),
       {{1, 1}, {0, 2}, {255, 5}}, 0, -1},
      {"5 from three 1 and thirty 0.1: the debt is paid in 0.1", 5 * COIN, Counts({{0, 3}, {255, 30}}),
       {{0, 3}, {255, 20}}, 0, -1},
      {"0 from nothing", 0, Counts({}), {}, 0, -1},
      {"a shortfall of code 0 paid from code 255", 2 * COIN, Counts({{0, 1}, {255, 10}}), {{0, 1}, {255, 10}}, 0, -1},
      {"0.5 from a single 10 names the 10", COIN / 2, Counts({{1, 1}}), {}, 4134, Idx(1)},
      {"0.5 from a 10 and three 1 names the 1", COIN / 2, Counts({{1, 1}, {0, 3}}), {}, 4134, Idx(0)},
      {"one base unit from a single 1,000,000", 1, Counts({{6, 1}}), {}, 4134, Idx(6)},
      // Pass 1 fails; at index 1 nothing larger exists and index 0 is never a substitute.
      {"10 units from five 1-unit coins", 10, Counts({{248, 5}}), {}, 4135, 0},
      {"the whole amount in the smallest coins", 25, Counts({{248, 25}}), {{248, 25}}, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpCoins e = GetExpCoins({}, c.amount, c.have);
    if (c.wantCode == 0) {
      ASSERT_FALSE(e.err) << e.err->Message;
      for (int i = 0; i < NUM_DENOMINATIONS; i++) {
        // A code the row doesn't name must be planned as 0, so a surplus coin fails the case too.
        auto it = c.want.find(config::AllDenominations[i]);
        EXPECT_EQ(e.need[i], it == c.want.end() ? 0u : it->second) << "index " << i;
      }
    } else {
      ASSERT_TRUE(e.err);
      EXPECT_EQ(e.err->Code, c.wantCode);
      EXPECT_EQ(e.denIdxToBreak, c.wantBreakIdx);
    }
  }
}

TEST(GetExpCoins, AmountBeyondTheFifteenPlacesIsRefused) {
  // The amount is the limit itself, which shows that the bound is exclusive. The -1 says that no
  // denomination is offered for breaking.
  ExpCoins e = GetExpCoins({}, MAX_PLANNABLE_AMOUNT, Counts({{6, 100}}));
  ASSERT_TRUE(e.err);
  EXPECT_EQ(e.denIdxToBreak, -1);
}

// Whatever the wallet holds, a plan without error pays the amount exactly from coins the wallet
// has; a plan with error 4134 names a denomination that holds a coin.
TEST(GetExpCoins, RandomPlansAddUp) {
  std::mt19937_64 rng(20241119);
  int planned = 0;
  for (int iter = 0; iter < 20000; iter++) {
    std::map<uint8_t, int> have = Counts({});
    uint64_t balance = 0;
    for (int i = 0; i < NUM_DENOMINATIONS; i++) {
      // About a third of the denominations get 0 to 24 coins. Counts above 9 matter, because ten
      // or more coins can stand in for a missing larger one.
      int n = (rng() % 3 == 0) ? static_cast<int>(rng() % 25) : 0;
      have[config::AllDenominations[i]] = n;
      balance += Value(i) * static_cast<uint64_t>(n);
    }
    if (balance == 0) continue;
    // Amounts with few non-zero digits are the usual case; random ones the hard one.
    uint64_t amount = rng() % (balance + 1);
    // Odd rounds use one denomination times 0 to 19, which leaves few non-zero digits. The 15 must
    // not exceed the length of AllDenominations, since Value indexes it directly.
    if (iter % 2) amount = Value(static_cast<int>(rng() % 15)) * (rng() % 20);
    if (amount > balance || amount >= MAX_PLANNABLE_AMOUNT) continue;
    ExpCoins e = GetExpCoins({}, amount, have);
    if (e.err) {
      // An error is an allowed outcome, because a large enough balance may still lack the small
      // coins for an exact payment.
      if (e.err->Code == 4134) {
        ASSERT_GE(e.denIdxToBreak, 0);
        ASSERT_LT(e.denIdxToBreak, NUM_DENOMINATIONS);
        EXPECT_GT(have[config::AllDenominations[e.denIdxToBreak]], 0);
      }
      continue;
    }
    planned++;
    uint64_t total = 0;
    for (int i = 0; i < NUM_DENOMINATIONS; i++) {
      ASSERT_LE(e.need[i], static_cast<uint64_t>(have[config::AllDenominations[i]])) << "amount " << amount;
      total += e.need[i] * Value(i);
    }
    ASSERT_EQ(total, amount);
  }
  // Guards against a run in which nearly every round was skipped or ended in an error and so
  // proved little.
  EXPECT_GT(planned, 1000);
}

// Runs picks with change servers that always fail, so a successful pick must come from coins
// already in the wallet. The counter shows whether a break was even begun.
class PickFixture : public WalletFixture {
 protected:
  // A worker whose change servers must not be asked.
  Worker NoChange() {
    Worker w;
    // The lambda captures the fixture, so the worker must not outlive the test that made it.
    w.changeServers.ShowChange = [this](const Context&, const tasks::ProgressChan&, uint8_t) -> Result<ChangeOffer> {
      showChanges_++;
      return Fail(4104, "no servers in this test");
    };
    w.changeServers.Break = [](const Context&, const std::vector<uint8_t>&, const Zelmark&,
                               std::vector<Zelmark>&) -> Result<> { return Fail(4104, "no servers in this test"); };
    return w;
  }
  int showChanges_ = 0;
};

TEST_F(PickFixture, ZeroAmountTakesNothingAndAsksNoServer) {
  AddCoins(0, 2, 100);
  Reload();
  Worker w = NoChange();
  auto coins = w.GetCoinsToDealWith(ctx_, w_, 0);
  ASSERT_TRUE(coins) << coins.error().Message;
  EXPECT_TRUE(coins->empty());
  EXPECT_EQ(showChanges_, 0);
}

TEST_F(PickFixture, PicksSmallestFirstBankBeforeFracked) {
  AddCoin(0, 7, wallets::FOLDER_FRACKED);
  AddCoin(0, 9);
  AddCoin(1, 20);
  AddCoins(255, 10, 300);
  Reload();
  Worker w = NoChange();
  // 11.3 is paid with three 0.1, one 1 and one 10. Smallest first, that puts the 0.1 coins at
  // positions 0 to 2, the 1 at 3 and the 10 at 4.
  auto coins = w.GetCoinsToDealWith(ctx_, w_, 11 * COIN + 3 * COIN / 10);
  ASSERT_TRUE(coins) << coins.error().Message;
  ASSERT_EQ(coins->size(), 5u);
  EXPECT_EQ((*coins)[0].Denomination, 255);
  EXPECT_EQ((*coins)[3].Sn, 9u);  // the Bank coin of code 0, not the Fracked one
  EXPECT_EQ((*coins)[3].Folder, wallets::FOLDER_BANK);
  EXPECT_EQ((*coins)[4].Sn, 20u);
  // Copies with their numbers read; the files stay where they are.
  EXPECT_FALSE(zelmark::IsZeroNumber((*coins)[4].Ans[0]));
  EXPECT_EQ(testing::Names(Folder("Bank")).size(), 12u);
  EXPECT_EQ(showChanges_, 0);
}

TEST_F(PickFixture, EncryptionCoinSparedWhenAnotherCanPay) {
  AddCoin(0, 11);
  AddCoin(0, 12);
  // Serial 11 becomes the encryption coin. A payment of 1 must therefore take 12, but a payment of
  // 2 needs both, so the sparing is a preference and not a ban.
  ASSERT_TRUE(w_.SaveCachedEncryption(ctx_, 0, 11));
  Reload();
  Worker w = NoChange();
  auto one = w.GetCoinsToDealWith(ctx_, w_, COIN);
  ASSERT_TRUE(one) << one.error().Message;
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().Sn, 12u);
  auto two = w.GetCoinsToDealWith(ctx_, w_, 2 * COIN);
  ASSERT_TRUE(two) << two.error().Message;
  EXPECT_EQ(two->size(), 2u);
}

TEST_F(PickFixture, MalformedEncryptionFileSparesNothing) {
  AddCoin(0, 11);
  AddCoin(0, 12);
  // The temporary stream closes at the end of this statement, so the text is on disk before Reload
  // and the pick.
  std::ofstream(Folder(".encryption")) << "garbage";
  Reload();
  Worker w = NoChange();
  auto one = w.GetCoinsToDealWith(ctx_, w_, COIN);
  ASSERT_TRUE(one) << one.error().Message;
  EXPECT_EQ(one->front().Sn, 11u);
}

TEST_F(PickFixture, AmountsTheWalletCannotPayAreRefusedBeforeAnyBreak) {
  AddCoin(1, 5);
  Reload();
  Worker w = NoChange();
  // 11 is more than the single 10 is worth, so breaking it couldn't help and the refusal comes
  // without asking a server.
  auto more = w.GetCoinsToDealWith(ctx_, w_, 11 * COIN);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().Code, 4134);
  auto huge = w.GetCoinsToDealWith(ctx_, w_, MAX_PLANNABLE_AMOUNT);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Code, 4134);
  EXPECT_EQ(showChanges_, 0);
}

TEST_F(PickFixture, BreakThatCannotBeMadeEndsIn4150AndChangesNothing) {
  AddCoin(1, 5);
  Reload();
  Worker w = NoChange();
  // Here the 10 does cover the amount but must be broken, so ShowChange is asked once. Its own
  // code 4104 comes back to the caller as 4150.
  auto r = w.GetCoinsToDealWith(ctx_, w_, COIN / 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4150);
  EXPECT_EQ(r.error().Message, "Failed to break coin");
  EXPECT_EQ(showChanges_, 1);
  EXPECT_EQ(testing::Names(Folder("Bank")).size(), 1u);
  EXPECT_TRUE(testing::Names(Folder("Limbo")).empty());
}

// Random amounts out of one wallet: whenever coins are handed back they add up to the amount and
// are distinct coins of the wallet.
TEST_F(PickFixture, RandomPicksAddUp) {
  const std::vector<std::pair<uint8_t, int>> stock = {{2, 1}, {1, 3}, {0, 7}, {255, 12}, {254, 4}, {252, 15}, {248, 9}};
  uint32_t sn = 1000;
  // The start rises by 100 before each group, giving 1100, 1200 and so on. The largest group has
  // 15 coins, so no ranges overlap.
  for (auto [d, n] : stock) AddCoins(d, n, (sn += 100));
  Reload();
  Worker w = NoChange();
  std::mt19937_64 rng(7);
  int paid = 0;
  for (int i = 0; i < 300; i++) {
    uint64_t amount = rng() % (w_.Balance + 1);
    if (i % 3 == 0) amount = Value(static_cast<int>(rng() % 11)) * (1 + rng() % 9);
    if (amount > w_.Balance) continue;
    auto coins = w.GetCoinsToDealWith(ctx_, w_, amount);
    if (!coins) {
      // Amounts that would need a break end in 4150 here, since the change servers refuse.
      EXPECT_TRUE(coins.error().Code == 4150 || coins.error().Code == 4134) << coins.error().Message;
      continue;
    }
    paid++;
    ASSERT_EQ(zelmark::GetTotalAmount(*coins), amount);
    // Keyed by denomination and serial number together, because the same serial number in two
    // denominations means two different coins.
    std::set<std::pair<int, uint32_t>> seen;
    for (const auto& c : *coins) ASSERT_TRUE(seen.insert({c.Denomination, c.Sn}).second);
  }
  EXPECT_GT(paid, 20);
  EXPECT_TRUE(testing::Names(Folder("Limbo")).empty());
}

}  // namespace
}  // namespace zm::worker
