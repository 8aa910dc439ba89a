// Conversion of older coins: valuation, the needs per denomination, the choice of new coins, the
// request checks, and against the test network the whole switch, pick-up, renewal and filing,
// with a pick-up that fails after the switch retired the old coins.
#include <gtest/gtest.h>

#include "../worker/fixture.hpp"
#include "../worker/testnet.hpp"
#include "config/config.hpp"
#include "convert/convert.hpp"
#include "tasks/tasks.hpp"
#include "unpacker/unpacker.hpp"
#include "utils/utils.hpp"

namespace zm::convert {
namespace {

using zelmark::Zelmark;

// Builds n coins with serial numbers 1 to n that share one split number and one denomination code.
// The split number decides how OldCoinValue reads the coin.
std::vector<Zelmark> Old(int n, uint8_t split, uint8_t den = 0) {
  std::vector<Zelmark> v;
  for (int i = 0; i < n; i++) {
    auto c = zelmark::NewFromData(6, den, static_cast<uint32_t>(i + 1), "");
    c.SplitNumber = split;
    v.push_back(c);
  }
  return v;
}

// Counts of new coins per denomination 0..5.
std::array<int, 6> Counts(const std::vector<Zelmark>& coins) {
  // One cell for each code from 0 to 5; the check in the loop keeps a higher code from writing
  // past the end.
  std::array<int, 6> a{};
  for (const auto& c : coins)
    if (c.Denomination <= 5) a[c.Denomination]++;
  return a;
}

// Offers perDen serial numbers in each of 15 lists. List 9 holds 9001 to 9020 by default, and
// numbers stay distinct across lists while perDen is at most 1000.
std::vector<std::vector<uint32_t>> Plenty(int perDen = 20) {
  std::vector<std::vector<uint32_t>> sns(15);
  for (int i = 0; i < 15; i++)
    for (int k = 0; k < perDen; k++) sns[i].push_back(static_cast<uint32_t>(1000 * i + k + 1));
  return sns;
}

// A coin with split number 2 is worth 85.125, so three make 255.375 and the fraction is dropped to
// leave 255. With split number 1 the denomination code is the value itself, so the stack adds up
// to 250 + 250 + 100 + 25 + 5 + 1 = 631.
TEST(ConvertValue, NeededWholeCoinsAndTheirDenominations) {
  struct Case {
    std::vector<Zelmark> coins;
    uint64_t v;
    std::array<int, 6> counts;
  };
  std::vector<Zelmark> stack;
  for (uint8_t d : {250, 250, 100, 25, 5, 1}) {
    auto c = zelmark::NewFromData(6, d, 7, "");
    c.SplitNumber = 1;
    stack.push_back(c);
  }
  // The counts are the decimal digits of the value, lowest first, since each denomination is worth
  // ten times the one before. 130752 takes 2 ones, 5 tens, 7 hundreds, no thousands, 3
  // ten-thousands and 1 hundred-thousand.
  std::vector<Case> cases = {
      {Old(3, 2), 255, {5, 5, 2, 0, 0, 0}},
      {stack, 631, {1, 3, 6, 0, 0, 0}},
      {Old(1536, 2), 130752, {2, 5, 7, 0, 3, 1}},
      {Old(1536, 1, 255), 391680, {0, 8, 6, 1, 9, 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NeededWholeCoins(c.coins), c.v);
    auto chosen = ChooseCoins({}, Plenty(), c.v);
    ASSERT_TRUE(chosen) << c.v;
    EXPECT_EQ(Counts(*chosen), c.counts) << c.v;
    EXPECT_EQ(zelmark::GetTotalAmount(*chosen), c.v * COIN_UNITS);
  }
  EXPECT_EQ(OldCoinValue(Old(1, 2)[0]), 8512500000u);
  EXPECT_EQ(OldCoinValue(stack[0]), 250 * COIN_UNITS);
}

// A shortage in one denomination is not made up from a lower one. Three tens and seventeen of the
// twenty ones on offer would also make 47, yet the choice fails.
TEST(ConvertValue, TooFewSerialNumbersOrNothingToPick) {
  auto sns = Plenty();
  sns[9] = {1, 2, 3};  // denomination 1: three offered, four needed for 47... (47 -> 7 x d0, 4 x d1)
  auto r = ChooseCoins({}, sns, 47);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4135);
  EXPECT_EQ(r.error().Message, "Failed to pick the required amount of coins");
  // A value of zero is an error too, so a successful choice is not an empty list here.
  auto zero = ChooseCoins({}, Plenty(), 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Code, 4135);
}

// A request needs at least one coin, at most 1536, and one split number throughout. The cases with
// 1536 and 1537 coins sit on either side of the limit.
TEST(ConvertValue, RequestChecks) {
  struct Case {
    std::vector<Zelmark> coins;
    int code;
    std::string msg;
  };
  auto mixed = Old(3, 2);
  mixed[1].SplitNumber = 1;
  std::vector<Case> cases = {
      {{}, 4192, "No coins requested for conversion"},
      {Old(1537, 1, 1), 4210, "Too many coins. We can only convert 1536 notes at a time"},
      {mixed, 4192, "All coins must have the same shard ID"},
      {Old(1536, 1, 1), 0, ""},
  };
  for (const auto& c : cases) {
    auto r = CheckOldCoins({}, c.coins);
    // Code 0 marks a request that must be accepted; there is no error to look at then.
    if (c.code == 0) {
      EXPECT_TRUE(r) << c.coins.size();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, c.code);
    EXPECT_EQ(r.error().Message, c.msg);
  }
}

// Starting the network is costly to repeat, so one instance serves the whole suite and each test
// resets its state.
class ConvertTestnet : public worker::testing::WalletFixture {
 protected:
  static void SetUpTestSuite() { net_.Start(); }
  static void TearDownTestSuite() { net_.Stop(); }
  void SetUp() override {
    // The skip returns before the base fixture is set up, but gtest still calls TearDown. That is
    // why TearDown makes the same check before it undoes anything.
    if (!net_.Running()) GTEST_SKIP() << "test network not built or did not start";
    WalletFixture::SetUp();
    net_.Post("/reset", {{"coins", false}});
    net_.UseIt();
    config::ENCRYPTION_DISABLED.store(true);
  }
  void TearDown() override {
    if (!net_.Running()) return;
    // The setting is global to the process, so leaving it on would carry over into suites that run
    // later.
    config::ENCRYPTION_DISABLED.store(false);
    WalletFixture::TearDown();
  }

  // Has the network mint coins, then unpacks the first file it names, so the layout must put the
  // whole count into that one file. The function returns a value and so cannot use ASSERT: a
  // failed unpack is recorded and the caller gets an empty list.
  std::vector<Zelmark> MintOld(int count, const std::string& layout) {
    auto dir = (root_ / "mint").string();
    auto j = net_.Post("/mint", {{"layout", layout}, {"count", count}, {"dir", dir}});
    std::string file = j["coins"][0]["file"];
    std::ifstream in(file, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    auto coins = unpacker::MainUnpacker::New().Unpack(ctx_, utils::AsBytes(data));
    EXPECT_TRUE(coins) << (coins ? "" : coins.error().Message);
    return coins ? *coins : std::vector<Zelmark>{};
  }

  static inline testnet_child::Testnet net_;
};

// Three coins of 85.125 give 255 whole coins, issued as 5 ones, 5 tens and 2 hundreds, which makes
// the twelve files in Bank.
TEST_F(ConvertTestnet, ThreeOldCoinsBecomeTwelveAuthenticCoins) {
  auto old = MintOld(3, "old");
  ASSERT_EQ(old.size(), 3u);
  auto conv = New(nullptr);
  auto out = conv.Convert(ctx_, "Default", old);
  ASSERT_TRUE(out) << out.error().Message;
  EXPECT_EQ(out->TotalCoins, 255 * COIN_UNITS);
  EXPECT_EQ(out->TotalConverted, 255 * COIN_UNITS);
  EXPECT_EQ(Counts(out->Coins), (std::array<int, 6>{5, 5, 2, 0, 0, 0}));
  EXPECT_EQ(worker::testing::Names(Folder("Bank")).size(), 12u);
  EXPECT_TRUE(worker::testing::Names(Folder("Limbo")).empty());
  EXPECT_TRUE(worker::testing::Names(Folder("Suspect")).empty());
  // Renewed after the pick-up: the servers hold the coins' current numbers, not the seed-derived ones.
  for (const auto& c : out->Coins) {
    EXPECT_EQ(c.GetGradeStatus(), zelmark::GradeAuthentic);
    // Asks the network for the numbers it holds and compares all 25 with the coin's own, in hex
    // form.
    auto ans = net_.Ans(c.Denomination, c.Sn);
    ASSERT_EQ(ans.size(), 25u);
    for (int r = 0; r < 25; r++) EXPECT_EQ(ans[r], zelmark::AnHex(c.Ans[r]));
  }
}

TEST_F(ConvertTestnet, JsonStackIsConverted) {
  auto old = MintOld(4, "stack");  // code 1 each: four whole coins
  ASSERT_EQ(old.size(), 4u);
  auto conv = New(nullptr);
  auto out = conv.Convert(ctx_, "Default", old);
  ASSERT_TRUE(out) << out.error().Message;
  // Four is below ten, so the value stays as four coins of the lowest denomination.
  EXPECT_EQ(Counts(out->Coins), (std::array<int, 6>{4, 0, 0, 0, 0, 0}));
  EXPECT_EQ(worker::testing::Names(Folder("Bank")).size(), 4u);
}

TEST_F(ConvertTestnet, FailedPickupLeavesTheNewCoinsInLimboWithTheirNumbers) {
  auto old = MintOld(3, "old");
  auto conv = New(nullptr);
  auto real = conv.servers.PickupCoins;
  // Only the pick-up is replaced; the steps before it still run against the test network.
  conv.servers.PickupCoins = [](const Context&, const tasks::ProgressChan&, const packet::Bytes&,
                                std::vector<Zelmark>&, const novka::PickupSeeds&) -> Result<novka::PickupCoinsOutput> {
    return Fail(4104, "pick-up failed");
  };
  auto out = conv.Convert(ctx_, "Default", old);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Code, 4104);
  // The error carries one detail for each of the twelve new coins.
  EXPECT_EQ(out.error().Details.size(), 12u);
  auto limbo = worker::testing::Names(Folder("Limbo"));
  ASSERT_EQ(limbo.size(), 12u);
  EXPECT_TRUE(worker::testing::Names(Folder("Bank")).empty());
  // Each Limbo file holds numbers derived from the seeds (its ANs and PANs agree).
  Reload();
  // Read back from disk, because the coins in memory would not show whether the numbers were
  // saved. The old coins are already retired, so these files are what the wallet has left of their
  // value.
  auto inLimbo = w_.ReadCoinsInFolder(ctx_, "Limbo");
  ASSERT_TRUE(inLimbo);
  ASSERT_EQ(inLimbo->first.size(), 12u);
  for (const auto& c : inLimbo->first)
    for (int r = 0; r < 25; r++) {
      EXPECT_FALSE(zelmark::IsZeroNumber(c.Ans[r]));
      EXPECT_EQ(c.Ans[r], c.Pans[r]);
    }
}

}  // namespace
}  // namespace zm::convert
