// The exchange commands and the Swapline operations against the test network: the bodies the
// servers read, the agreement rules with waiting servers, the rate votes and the rate file.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../worker/fixture.hpp"
#include "../worker/testnet.hpp"
#include "locker/locker.hpp"
#include "novka/exchange.hpp"
#include "swapline/swapline.hpp"

namespace zm::swapline {
namespace {

// Locker totals are counted in units of 1/100,000,000 coin, so two coins of den 0 read as
// 200,000,000.
constexpr uint64_t COIN = 100'000'000;
const std::string kTxn = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Half-open range of server indexes: Range(20, 25) gives 20 to 24, and from >= to gives an empty
// list.
std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; i++) v.push_back(i);
  return v;
}

// Surrounding white space, a sign, a leading dot and an exponent are accepted. Non-finite words, a
// value too large for a double (1e999), hexadecimal and trailing text are refused.
TEST(RateFile, ParsesOneDecimalNumber) {
  struct Case {
    const char* body;
    bool ok;
    double want;
  } cases[] = {{".5\n", true, 0.5}, {"  +2.5 ", true, 2.5}, {"-1e2", true, -100}, {"3", true, 3},
               {"abc", false, 0},   {"NaN", false, 0},      {"inf", false, 0},   {"1e999", false, 0},
               {"", false, 0},      {"1.2.3", false, 0},    {"0x10", false, 0},  {"5 6", false, 0}};
  for (const auto& c : cases) {
    auto r = ParseZMRate(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (r && c.ok) {
      EXPECT_DOUBLE_EQ(*r, c.want) << c.body;
    }
  }
}

// A code of 8 characters fills bytes 0 to 7 and the rest is zero. One of 16 fits exactly with no
// terminator, and 17 is an error, not a truncation.
TEST(CodeField, PadsToSixteenBytes) {
  auto eight = novka::CodeField("ABC-DEFG");
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->size(), 16u);
  EXPECT_EQ((*eight)[7], 'G');
  EXPECT_EQ((*eight)[8], 0);
  auto sixteen = novka::CodeField("ABCDEFGHIJKLMNOP");
  ASSERT_TRUE(sixteen);
  EXPECT_EQ((*sixteen)[15], 'P');
  EXPECT_FALSE(novka::CodeField("ABCDEFGHIJKLMNOPQ"));
}

// One test network serves the whole suite and is reset before each test, so deposits, faults and
// rates do not carry over.
class ExchangeOnTestnet : public worker::testing::WalletFixture {
 protected:
  static void SetUpTestSuite() { started_ = net_.Start(); }
  static void TearDownTestSuite() { net_.Stop(); }
  void SetUp() override {
    // This check comes before the assertion on started_, so a machine without the built network
    // skips the tests instead of failing them.
    if (!std::filesystem::exists(testnet_child::kTestnet)) GTEST_SKIP() << "test network not built";
    ASSERT_TRUE(started_);
    WalletFixture::SetUp();
    net_.Reset();
    net_.UseIt();
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp skipped or failed, so this guard avoids posting to
    // a network that never started.
    if (!started_) return;
    net_.Post("/faults", {{"server", "all"}, {"mode", "ok"}});
    novka::InitNOVKAList();
    WalletFixture::TearDown();
  }
  static inline testnet_child::Testnet net_;
  static inline bool started_ = false;
};

TEST_F(ExchangeOnTestnet, SendReservesChecksAndFillsTheLocker) {
  // Two coins of den 0 make the deposit, which is why the locker is expected to hold 2 * COIN.
  net_.Post("/deposits", {{"txn", kTxn}, {"state", "confirmed"}, {"coins", {{{"den", 0}, {"count", 2}}}}});
  Swapline s;
  auto r = s.Send(ctx_, "BTC", kTxn, "", 100000);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->LockerCode.size(), 8u);
  auto dep = net_.Get("/depository");
  ASSERT_EQ(dep["reservations"].size(), 25u);
  EXPECT_EQ(dep["reservations"][0]["amount"], 100000);
  // Send was given an empty tag and no receipt id. The reservation shows the tag it falls back to
  // and a generated id of 32 characters.
  EXPECT_EQ(dep["reservations"][0]["tag"], "Exchange");
  EXPECT_EQ(dep["reservations"][0]["receipt"].get<std::string>().size(), 32u);
  auto pk = locker::Locker().Peek(ctx_, r->LockerCode);
  ASSERT_TRUE(pk) << pk.error().Message;
  EXPECT_EQ(pk->Total, 2 * COIN);
}

TEST_F(ExchangeOnTestnet, WaitingDepositKeepsTheCodeAsDetail) {
  // One coin of den 1 is worth ten of den 0, hence the total of 10 * COIN further down.
  net_.Post("/deposits", {{"txn", kTxn}, {"state", "waiting"}, {"coins", {{{"den", 1}, {"count", 1}}}}});
  auto r = Swapline().Send(ctx_, "BTC", kTxn, "tag", 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4104);
  EXPECT_EQ(r.error().Message, "Waiting");
  ASSERT_EQ(r.error().Details.size(), 1u);
  // The error's single detail is the locker code. The caller must keep it, because once the
  // deposit is confirmed the code alone opens the locker, without a second Send.
  const std::string code = r.error().Details[0];
  net_.Post("/deposits", {{"txn", kTxn}, {"state", "confirmed"}});
  auto pk = locker::Locker().Peek(ctx_, code);
  ASSERT_TRUE(pk) << pk.error().Message;
  EXPECT_EQ(pk->Total, 10 * COIN);
  // A transaction id that is not hex: reserved, then the decoder's error with the code.
  auto bad = Swapline().Send(ctx_, "BTC", "xyz1", "", 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Details.size(), 1u);
}

TEST_F(ExchangeOnTestnet, DepositoryAgreement) {
  struct Case {
    const char* name;
    std::vector<int> waiting;  // answer 150
    std::vector<int> status183;
    bool ok;
    const char* message;
  } cases[] = {
      {"24 wait, one passes", Range(1, 25), {}, true, ""},
      {"25 wait", Range(0, 25), {}, false, "Waiting"},
      {"20 wait, 5 not confirmed", Range(0, 20), Range(20, 25), false, "Transaction is not confirmed"},
  };
  net_.Post("/deposits", {{"txn", kTxn}, {"state", "confirmed"}, {"coins", {{{"den", 0}, {"count", 1}}}}});
  for (const auto& c : cases) {
    // Faults from the previous row are cleared before a new code is reserved, so each row starts
    // with healthy servers and its own locker.
    net_.Post("/faults", {{"server", "all"}, {"mode", "ok"}});
    const std::string code = locker::GenerateTransmitCode(ctx_);
    ASSERT_TRUE(novka::NewReserveLocker(nullptr).Run(ctx_, code, "BTC", 1, std::string(32, 'a'), "x")) << c.name;
    if (!c.waiting.empty()) net_.Post("/faults", {{"server", c.waiting}, {"command", {11, 111}}, {"status", 150}});
    if (!c.status183.empty()) net_.Post("/faults", {{"server", c.status183}, {"command", {11, 111}}, {"status", 183}});
    auto r = novka::NewCheckDepository(nullptr).Run(ctx_, code, "BTC", kTxn, std::string(32, 'a'), "x");
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().Message, c.message) << c.name;
    }
  }
  // ReserveLocker: 12 passes and 13 waits is no quorum.
  net_.Post("/faults", {{"server", Range(0, 13)}, {"command", {11, 110}}, {"status", 150}});
  // Servers 0 to 12 wait, leaving 12 that can pass. Unlike the depository check, one pass is not
  // enough here. Faults left over from the table name command 111, so they do not affect this
  // reservation, which is command 110.
  auto r = novka::NewReserveLocker(nullptr).Run(ctx_, "ABC-DEFG", "BTC", 1, std::string(32, 'a'), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "Waiting");
  // An odd-length receipt id sends nothing.
  net_.Post("/reset", {{"coins", false}});
  // Three characters cannot form whole bytes. The reset just before empties the request log, so an
  // empty log afterwards shows that the id was refused before any server was contacted.
  auto odd = novka::NewReserveLocker(nullptr).Run(ctx_, "ABC-DEFG", "BTC", 1, "abc", "x");
  ASSERT_FALSE(odd);
  EXPECT_TRUE(net_.Get("/requests")["requests"].empty());
}

TEST_F(ExchangeOnTestnet, RateVotes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::vector<int>, uint64_t>> rates;
    std::vector<int> status241;
    bool ok;
    uint64_t want;
  } cases[] = {
      {"13 against 12", {{Range(0, 13), 500}, {Range(13, 25), 600}}, {}, true, 500},
      {"7 and 6 of 13", {{Range(0, 7), 500}, {Range(7, 13), 600}}, Range(13, 25), false, 0},
      {"13 agree on 0", {{Range(0, 13), 0}, {Range(13, 25), 600}}, {}, false, 0},
  };
  for (const auto& c : cases) {
    net_.Post("/reset", {{"coins", false}});
    for (const auto& [servers, rate] : c.rates) net_.Post("/rates", {{"ticker", "BTC"}, {"rate", rate}, {"server", servers}});
    if (!c.status241.empty()) net_.Post("/faults", {{"server", c.status241}, {"command", {11, 114}}, {"status", 241}});
    auto r = novka::NewGetRate(nullptr).Run(ctx_, "BTC");
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(r->Rate, c.want) << c.name;
    }
    if (!r) {
      EXPECT_EQ(r.error().Message, "Rate quorum error") << c.name;
    }
  }
}

TEST_F(ExchangeOnTestnet, WithdrawPaysTheLockerOut) {
  auto c = AddCoin(1, 8101);
  net_.Register(c);
  auto c2 = AddCoin(0, 8102);
  net_.Register(c2);
  Reload();
  auto st = locker::Locker().StoreSum(ctx_, "Default", 10 * COIN, "", "WDR-2345");
  ASSERT_TRUE(st) << st.error().Message;
  const std::string address(34, 'b');
  // The empty receipt id and tag are allowed, and the payout then carries the tag Exchange. The
  // cost is COIN / 100 = 1,000,000 units.
  auto r = Swapline().Withdraw(ctx_, "WDR-2345", "BTC", address, "", "", COIN / 100);
  ASSERT_TRUE(r) << r.error().Message;
  auto dep = net_.Get("/depository");
  ASSERT_EQ(dep["payouts"].size(), 25u);
  EXPECT_EQ(dep["payouts"][0]["address"], address);
  EXPECT_EQ(dep["payouts"][0]["cost"], 1000000);
  EXPECT_EQ(dep["payouts"][0]["tag"], "Exchange");
  // Peek still succeeds on the emptied locker and reports 0, whereas a second Withdraw with the
  // same code is an error.
  auto pk = locker::Locker().Peek(ctx_, "WDR-2345");
  ASSERT_TRUE(pk);
  EXPECT_EQ(pk->Total, 0u);
  // An empty locker is 179 everywhere.
  auto again = Swapline().Withdraw(ctx_, "WDR-2345", "BTC", address, std::string(32, 'c'), "t", 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message, "Locker key is empty or does not exist");
}

}  // namespace
}  // namespace zm::swapline
