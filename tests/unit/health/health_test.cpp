// The health check against the test network: what it sends, how it files each coin by its new
// grade, its step total, and the async flag it shares with the fix.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "fixture.hpp"
#include "health/health.hpp"
#include "utils/jsontext.hpp"
#include "utils/utils.hpp"

namespace zm::health {
namespace {

using testing::OnTestnet;
using nlohmann::json;
namespace fs = std::filesystem;
constexpr uint64_t COIN = 100'000'000;

class HealthCheck : public OnTestnet {};

struct FileId {
  ino_t ino = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileId&) const = default;
};
FileId IdOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

TEST_F(HealthCheck, AllCoinsFrackedSendsNothing) {
  Coins(0, 3, 100, wallets::FOLDER_FRACKED);
  auto t = tasks::CreateTask(ctx_);
  ASSERT_TRUE(t);
  auto h = New((*t)->ProgressChannel, *t);
  auto r = h.HealthCheck(ctx_, "Default");
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->TotalCheckedCoins, 0u);
  EXPECT_EQ(r->TotalAlreadyFracked, 3 * COIN);
  EXPECT_EQ(r->TotalCoins, 3 * COIN);
  EXPECT_EQ(r->TotalAlreadyLimbo, 0u);
  EXPECT_TRUE(r->Coins.empty());
  EXPECT_EQ((*t)->State().TotalIterations, 0);
  EXPECT_TRUE(net_.Get("/requests")["requests"].empty());
  EXPECT_EQ(In("Fracked").size(), 3u);
  nlohmann::ordered_json j = *r;
  EXPECT_EQ(j.dump(),
            R"({"total_coins":3.0,"total_checked":0.0,"total_authentic":0.0,"total_already_fracked":3.0,)"
            R"("total_already_limbo":0.0,"total_fracked":0.0,"total_counterfeit":0.0,"total_limbo":0.0,)"
            R"("total_errors":0.0,"total_unknown":0.0,"coins":[]})");
}

// One coin per row, one check each: how its new grade files it.
TEST_F(HealthCheck, FilesEachCoinByItsNewGrade) {
  struct Row {
    std::string name;
    std::function<void(const Zelmark&)> setUp;
    std::string folder;      // where the coin lies afterwards
    bool sameFile;           // its file untouched
    std::string grade;       // in the result line
  };
  auto otherNumbers = [](const Zelmark& c, int servers) {
    json ans = json::array();
    for (int i = 0; i < 25; i++) ans.push_back(i < servers ? std::string(32, 'a') : zelmark::AnHex(c.Ans[i]));
    net_.Post("/coins", {{"coins", {{{"den", c.Denomination}, {"sn", c.Sn}, {"ans", ans}, {"shard", 3}}}}});
  };
  std::vector<Row> rows = {
      {"unchanged", [](const Zelmark&) {}, "Bank", true, "pass"},
      {"no reply from one server",
       [](const Zelmark&) {
         config::DEFAULT_TIMEOUT_MULT.store(3);
         net_.Post("/faults", {{"server", 7}, {"command", {1, 10}}, {"mode", "silent"}});
       },
       "Bank", false, "pass"},
      {"failed by one server", [&](const Zelmark& c) { otherNumbers(c, 1); }, "Fracked", false, "fracked"},
      {"limbo: 13 pass, 11 fail, one error",
       [&](const Zelmark& c) {
         otherNumbers(c, 11);
         net_.Post("/faults", {{"server", 24}, {"command", {1, 10}}, {"mode", "error"}, {"status", 252}});
       },
       "Bank", true, "limbo"},
  };
  uint32_t sn = 200;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FreshWallet();
    auto c = Coins(1, 1, ++sn).front();
    const std::string before = Folder("Bank") + "/" + In("Bank").front();
    const FileId id = IdOf(before);
    row.setUp(c);
    auto h = New(nullptr, nullptr);
    auto r = h.HealthCheck(ctx_, "Default");
    config::DEFAULT_TIMEOUT_MULT.store(savedMult_);
    ASSERT_TRUE(r) << r.error().Message;
    ASSERT_EQ(r->Coins.size(), 1u);
    EXPECT_EQ(r->TotalCheckedCoins, 10 * COIN);
    EXPECT_EQ(In(row.folder).size(), 1u) << "in " << row.folder;
    const std::string other = row.folder == "Bank" ? "Fracked" : "Bank";
    EXPECT_TRUE(In(other).empty());
    EXPECT_TRUE(In("Limbo").empty());
    EXPECT_EQ(IdOf(before) == id, row.sameFile);
    if (row.folder == "Bank" && !row.sameFile) {
      EXPECT_NE(In("Bank").front(), fs::path(before).filename().string());
    }
    const auto& line = r->Coins.front();
    EXPECT_EQ(line.Sn, c.Sn);
    const uint64_t graded = row.grade == "limbo" ? r->TotalLimbo : row.grade == "fracked" ? r->TotalFracked : r->TotalAuthentic;
    EXPECT_EQ(graded, 10 * COIN);
  }
}

// As 2,001 coins with batches of 1,000 would: three batches, the last of one coin.
TEST_F(HealthCheck, StepTotalIsTwentyFivePerBatch) {
  config::MAX_NOTES_TO_SEND.store(100);
  Coins(248, 201, 1000);
  auto t = tasks::CreateTask(ctx_);
  ASSERT_TRUE(t);
  auto h = New((*t)->ProgressChannel, *t);
  auto r = h.HealthCheck(ctx_, "Default");
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ((*t)->State().TotalIterations, 75);
  EXPECT_EQ(r->TotalAuthentic, 201u);
  EXPECT_EQ(r->Coins.size(), 201u);
  EXPECT_EQ(net_.Get("/requests?server=0")["requests"].size(), 3u);
}

// A wallet walked in chunks of four coins (two batches of two) checks, counts and files every
// coin as one walk would: an unreadable file opening the second chunk, coins in Fracked and a
// coin a server fails; the step total ends as the batches actually sent.
TEST_F(HealthCheck, ChunksAddUpToTheWholeWallet) {
  config::MAX_NOTES_TO_SEND.store(2);
  auto coins = Coins(0, 9, 700);
  Coins(0, 2, 800, wallets::FOLDER_FRACKED);
  const auto bank = In("Bank");
  std::ofstream(Folder("Bank") + "/" + bank[4], std::ios::trunc) << "broken";
  json ans = json::array();
  for (int i = 0; i < 25; i++) ans.push_back(i == 6 ? std::string(32, 'a') : zelmark::AnHex(coins[7].Ans[i]));
  net_.Post("/coins", {{"coins", {{{"den", 0}, {"sn", coins[7].Sn}, {"ans", ans}, {"shard", 3}}}}});
  auto t = tasks::CreateTask(ctx_);
  ASSERT_TRUE(t);
  auto h = New((*t)->ProgressChannel, *t);
  h.ChunkCoins = 4;
  auto r = h.HealthCheck(ctx_, "Default");
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->TotalCoins, 11 * COIN);
  EXPECT_EQ(r->TotalErrors, COIN);
  EXPECT_EQ(r->TotalAlreadyFracked, 2 * COIN);
  EXPECT_EQ(r->TotalCheckedCoins, 8 * COIN);
  EXPECT_EQ(r->TotalAuthentic, 7 * COIN);
  EXPECT_EQ(r->TotalFracked, COIN);
  EXPECT_EQ(r->TotalCheckedCoinsFloat, 8.0);
  EXPECT_EQ(r->TotalAuthenticFloat, 7.0);
  std::vector<uint32_t> sns;
  for (const auto& c : r->Coins) sns.push_back(c.Sn);
  EXPECT_EQ(sns, (std::vector<uint32_t>{700, 701, 702, 703, 705, 706, 707, 708}));
  EXPECT_EQ((*t)->State().TotalIterations, 4 * 25);
  EXPECT_EQ(net_.Get("/requests?server=0")["requests"].size(), 4u);
  EXPECT_EQ(In("Fracked").size(), 3u);
  EXPECT_EQ(In("Bank").size(), 8u);
}

// The result's text is the dump of its tree, byte for byte, with lines and fractional totals.
TEST(HealthResultText, IsTheDumpOfTheTree) {
  HealthResult r;
  r.TotalCoins = 123456789;
  r.TotalAuthentic = 1;
  r.TotalUnknown = 250'000'000;
  r.Coins.push_back({7, 0, std::string(25, 'p'), "Authentic"});
  r.Coins.push_back({8, 255, std::string(24, 'p') + "f", "Fracked <&>"});
  for (size_t n : {size_t{0}, size_t{2}}) {
    HealthResult one = r;
    one.Coins.resize(n);
    one.TotalCoinsFloat = utils::GetBalanceFloat(one.TotalCoins);
    one.TotalAuthenticFloat = utils::GetBalanceFloat(one.TotalAuthentic);
    one.TotalUnknownFloat = utils::GetBalanceFloat(one.TotalUnknown);
    nlohmann::ordered_json j = one;
    EXPECT_EQ(ToJsonText(one), utils::DumpJson(j));
  }
}

// Thirteen servers answer with an error: the batch has no agreement, its value is unknown and
// its coins stay as they are; the check itself succeeds.
TEST_F(HealthCheck, BatchWithoutAgreementIsUnknownAndMovesNothing) {
  Coins(0, 2, 250);
  const auto names = In("Bank");
  net_.Post("/faults", {{"server", First(13)}, {"command", {1, 10}}, {"status", 252}});
  auto r = New(nullptr, nullptr).HealthCheck(ctx_, "Default");
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->TotalUnknown, 2 * COIN);
  EXPECT_EQ(r->TotalAuthentic + r->TotalFracked + r->TotalLimbo + r->TotalCounterfeit, 0u);
  EXPECT_FALSE(r->Details.empty());
  EXPECT_EQ(In("Bank"), names);
  EXPECT_TRUE(In("Fracked").empty());
}

TEST_F(HealthCheck, UnreadableCoinFileCountsAsErrorAndIsNotSent) {
  Coins(0, 2, 300);
  // The second coin's file no longer holds a coin.
  std::ofstream(Folder("Bank") + "/" + In("Bank").back(), std::ios::trunc) << "broken";
  auto h = New(nullptr, nullptr);
  auto r = h.HealthCheck(ctx_, "Default");
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->TotalErrors, COIN);
  EXPECT_EQ(r->TotalCheckedCoins, COIN);
  EXPECT_EQ(r->TotalAuthentic, COIN);
  EXPECT_EQ(r->TotalCoins, 2 * COIN);
}

// The coins of a batch are filed together; one whose new name is taken in its target stops the
// batch, and then the others are filed one by one while that one stays where it was.
TEST_F(HealthCheck, ACoinThatCannotMoveLeavesTheRestOfItsBatchFiled) {
  auto coins = Coins(1, 5, 500);
  for (size_t i : {1, 2, 3}) {
    json ans = json::array();
    for (int k = 0; k < 25; k++) ans.push_back(k == 0 ? std::string(32, 'a') : zelmark::AnHex(coins[i].Ans[k]));
    net_.Post("/coins", {{"coins", {{{"den", 1}, {"sn", coins[i].Sn}, {"ans", ans}, {"shard", 3}}}}});
  }
  // Coin 503's file under the name its fracked grade gives it is there already.
  Zelmark taken = coins[3];
  ASSERT_TRUE(taken.SetPownString("f" + std::string(24, 'p')));
  ASSERT_TRUE(w_.SaveCoin(ctx_, taken, wallets::FOLDER_FRACKED));
  auto h = New(nullptr, nullptr);
  auto r = h.HealthCheck(ctx_, "Default");
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->TotalFracked, 3 * 10 * COIN);
  std::set<uint32_t> bank, fracked;
  for (const auto& n : In("Bank")) bank.insert(wallets::ParseCoinName(ctx_, n)->Sn);
  for (const auto& n : In("Fracked")) fracked.insert(wallets::ParseCoinName(ctx_, n)->Sn);
  EXPECT_EQ(bank, (std::set<uint32_t>{500, 503, 504}));
  EXPECT_EQ(fracked, (std::set<uint32_t>{501, 502, 503}));
  EXPECT_EQ(In("Fracked").size(), 3u);
}

TEST_F(HealthCheck, RefusedWhileTheAsyncFlagIsHeld) {
  Coins(0, 1, 400);
  {
    auto held = config::AsyncLease::TryTake();
    ASSERT_TRUE(held.Held());
    auto r = New(nullptr, nullptr).HealthCheck(ctx_, "Default");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, 1122);
    EXPECT_EQ(r.error().Message, "Healthcheck is already running");
    EXPECT_TRUE(net_.Get("/requests")["requests"].empty());
  }
  EXPECT_FALSE(config::IS_DOING_ASYNC.load());
}

TEST_F(HealthCheck, TwoAtOnceTheSecondIsRefused) {
  Coins(0, 1, 500);
  net_.Post("/faults", {{"server", "all"}, {"command", {1, 10}}, {"mode", "slow"}, {"delay_ms", 400}});
  Result<HealthResult> first = Fail(4100, "not run");
  std::thread a([&] { first = New(nullptr, nullptr).HealthCheck(ctx_, "Default"); });
  for (int i = 0; i < 500 && !config::IS_DOING_ASYNC.load(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto second = New(nullptr, nullptr).HealthCheck(ctx_, "Default");
  a.join();
  ASSERT_TRUE(first) << first.error().Message;
  EXPECT_EQ(first->TotalAuthentic, COIN);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Code, 1122);
  EXPECT_FALSE(config::IS_DOING_ASYNC.load());
}

TEST_F(HealthCheck, FailedLoadLeavesTheFlagFree) {
  auto r = New(nullptr, nullptr).HealthCheck(ctx_, "NoSuchWallet");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4115);
  EXPECT_FALSE(config::IS_DOING_ASYNC.load());
  Coins(0, 1, 600);
  auto again = New(nullptr, nullptr).HealthCheck(ctx_, "Default");
  ASSERT_TRUE(again) << again.error().Message;
  EXPECT_EQ(again->TotalAuthentic, COIN);
}

}  // namespace
}  // namespace zm::health
