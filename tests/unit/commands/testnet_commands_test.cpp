// The coin and diagnostic commands against the real test network (testnet/), started as a
// child process: coins are put on the 25 servers through its control API, the wallet's commands
// run through the fan-out, and the servers' stored numbers are read back.
// Skipped when the test network binary has not been built.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "../common/testnet_process.hpp"
#include "config/config.hpp"
#include "locations/locations.hpp"
#include "wallets/wallets.hpp"
#include "helpers.hpp"
#include "novka/audit.hpp"
#include "novka/detect.hpp"
#include "novka/find.hpp"
#include "novka/fix.hpp"
#include "novka/pown.hpp"
#include "novka/stats.hpp"
#include "novka/ticket.hpp"
#include "novka/version.hpp"
#include "utils/utils.hpp"

namespace zm::novka {
namespace {

namespace fs = std::filesystem;

using testnet_process::kTestnetBinary;
using testnet_process::TestnetBuilt;
// The network gets this key at start through --admin-key, and Diagnostics stores the same constant
// in config::ADMIN_KEY, so both sides agree only while the two places use one value.
const std::string kAdminKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// One network process and one log folder serve the whole suite, while each test starts from the
// control API's reset and its own settings. A typical test seeds coins, sets faults on chosen
// servers, runs a command through the wallet's code, then compares the wallet's coins with what
// Stored reads from the servers. The seeding and reading go through the control API, so they don't
// depend on the commands under test.
class TestnetCommands : public ::testing::Test {
 protected:
  // The logger starts even without the test network binary. A failed Start is not reported here:
  // its reason stays in why_, and SetUp turns it into a failure of each test.
  static void SetUpTestSuite() {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zm-commands-XXXXXX";
    if (char* d = ::mkdtemp(tmpl)) {
      logRoot_ = d;
      (void)logger::Init(logRoot_, false);
    }
    if (!TestnetBuilt()) return;
    // The ports are not known in advance with these flags. Start reads them from the ready file,
    // and SetUp takes the server addresses from there.
    net_.Start({"--servers", "25", "--port-base", "0", "--control", "0", "--admin-key", kAdminKey, "--delay-ms", "1"},
               why_);
  }
  static void TearDownTestSuite() {
    net_.Stop();
    logger::WaitForLogCleanup();  // no log file opened while the folder goes
    if (!logRoot_.empty()) fs::remove_all(logRoot_);
  }

  void SetUp() override {
    // The skip returns from SetUp, and gtest then leaves out the test body but still runs
    // TearDown.
    if (!TestnetBuilt()) GTEST_SKIP() << "test network not built: " << kTestnetBinary;
    ASSERT_TRUE(net_.Running()) << "the test network did not start: " << why_;
    Post("/reset", R"({"coins":true})");
    config::LocalNovkas.store(net_.Addresses());
    // What the monitor's first pass does when every server answers: all 25 slots active.
    InitNOVKAList();
    for (int i = 0; i < 25; i++) NovkaList.SetActivePrimary(i);
    config::HTTP_MODE.store(false);
    config::SERIAL_MODE.store(false);
    config::COIN_ID.store(6);
    config::ENCRYPTION_DISABLED.store(true);  // no Default wallet here
    // The largest number of coins in one batch: 2500 coins give slices of 1000, 1000 and 500. A
    // test that needs several small batches lowers it, and TearDown puts 1000 back.
    config::MAX_NOTES_TO_SEND.store(1000);
    // Faulty servers answer at once; silent ones are never used here.
    config::DEFAULT_TIMEOUT_MULT.store(100);
  }
  // Runs after a skip or a failed ASSERT too, so a test that stops halfway does not pass its batch
  // limit, admin key or encryption setting on to the next one.
  void TearDown() override {
    config::ENCRYPTION_DISABLED.store(false);
    config::MAX_NOTES_TO_SEND.store(1000);
    config::ADMIN_KEY.store("");
    InitNOVKAList();
    config::LocalNovkas.store(std::nullopt);
  }

  // The body is JSON text that is already serialized. An answer other than 200 is a non-fatal
  // failure, so the test goes on, with a null result when there was no reply.
  nlohmann::json Post(const std::string& path, const std::string& body) { return net_.CheckedPost(path, body); }
  nlohmann::json Get(const std::string& path) { return net_.CheckedGet(path); }

  // Coins the servers hold under their current numbers (server i under Ans[i], or under
  // numbers[i] when given), with fresh proposed numbers.
  std::vector<zelmark::Zelmark> Seed(size_t n, uint8_t den = 1, uint8_t shard = 3) {
    // The shard goes both into the coin's SplitNumber and into the JSON for the servers, so the
    // two sides agree. Serial numbers run on between calls: Seed(3) takes 5000 to 5002, and the
    // next call starts at 5003.
    auto coins = testing::Coins(n, den, nextSn_, shard);
    nextSn_ += static_cast<uint32_t>(n);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : coins) list.push_back(CoinJson(c, c.Ans, shard));
    Post("/coins", nlohmann::json{{"coins", list}}.dump());
    return coins;
  }
  // The numbers are passed apart from the coin so that a test can give the servers others than the
  // wallet holds, as the Find test does.
  static nlohmann::json CoinJson(const zelmark::Zelmark& c, const std::array<zelmark::AN, 25>& ans, int shard = 3) {
    return {{"den", c.Denomination}, {"sn", c.Sn}, {"ans", zelmark::AnHexes(ans)}, {"shard", shard}};
  }
  // Entry i is server i's number. One that does not parse becomes a default AN instead of being
  // dropped, which keeps the later entries at their server's index.
  std::vector<zelmark::AN> Stored(const zelmark::Zelmark& c) {
    auto j = Get("/coins/" + std::to_string(c.Denomination) + "/" + std::to_string(c.Sn));
    std::vector<zelmark::AN> out;
    for (const auto& a : j["ans"]) out.push_back(zelmark::AnFromHex(a.get<std::string>()).value_or(zelmark::AN{}));
    return out;
  }
  // Sets how one server judges one coin, leaving its answers for other coins alone. Posting "ok"
  // lifts an earlier "fail".
  void Verdict(int server, const zelmark::Zelmark& c, const std::string& v) {
    Post("/faults", nlohmann::json{{"server", server}, {"coin", {{"den", c.Denomination}, {"sn", c.Sn}}}, {"verdict", v}}
                        .dump());
  }
  // Applies to whole servers, not to single coins. A negative status leaves the field out of the
  // request.
  void Mode(const std::vector<int>& servers, const std::string& mode, int status = -1) {
    nlohmann::json j = {{"server", servers}, {"mode", mode}};
    if (status >= 0) j["status"] = status;
    Post("/faults", j.dump());
  }
  // The flush comes first because the callers check that a text is absent: a line still in a
  // buffer would make such a check pass wrongly. The folder is shared by the suite, so lines of
  // earlier tests may be in the result.
  static std::string MainLog() {
    logger::Flush();
    std::ifstream f(logRoot_ + "/main.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  Context ctx;
  // gtest builds a new fixture object for each test, so every test counts from 5000 again.
  uint32_t nextSn_ = 5000;
  static inline testnet_process::TestnetProcess net_;
  static inline std::string why_;
  static inline std::string logRoot_;
};

TEST_F(TestnetCommands, PownRenewsEveryServersNumber) {
  auto coins = Seed(3);
  // Run changes the coins in place, so the proposed numbers are copied first, to be compared with
  // the Ans they should have become.
  auto pans = coins;
  auto out = NewPown(nullptr).Run(ctx, coins);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->TotalAuthentic, 3 * coins[0].GetValue());
  EXPECT_EQ(out->TotalCoins, out->TotalAuthentic);
  EXPECT_TRUE(out->Details.empty());
  for (size_t k = 0; k < coins.size(); k++) {
    EXPECT_EQ(coins[k].GetGradeStatus(), zelmark::GradeAuthentic);
    auto stored = Stored(coins[k]);
    for (int i = 0; i < 25; i++) {
      EXPECT_EQ(coins[k].Ans[i], pans[k].Pans[i]) << i;
      EXPECT_EQ(stored[i], coins[k].Ans[i]) << i;
    }
  }
}

TEST_F(TestnetCommands, PownOf2500CoinsInSlicesOf1000) {
  auto coins = Seed(2500, 0);
  std::vector<size_t> sizes;
  auto p = NewPown(nullptr);
  // The function sees a batch after it has been graded, and the sizes it collects show the order
  // of the slices.
  p.SetBatchFunction([&](const Context&, std::vector<zelmark::Zelmark>& b) -> zm::Result<> {
    sizes.push_back(b.size());
    for (const auto& c : b) EXPECT_EQ(c.GetGradeStatus(), zelmark::GradeAuthentic);
    return {};
  });
  EXPECT_EQ(PownBatches(coins).size(), 3u);
  auto out = p.Run(ctx, coins);
  ASSERT_TRUE(out);
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  // The total is 250,000,000,000, beyond 32 bits, hence the unsigned long long literal.
  EXPECT_EQ(out->TotalAuthentic, 2500 * 100000000ull);
  EXPECT_EQ(out->TotalCoins, out->TotalAuthentic);
  // A spot check at the far end: the last coin of the third slice on the last server.
  EXPECT_EQ(Stored(coins[2499])[24], coins[2499].Ans[24]);
}

TEST_F(TestnetCommands, OneServerFailingFracksTheCoinAndTicketWithFixRepairsIt) {
  auto coins = Seed(2);
  // With 24 passes and one fail the coin is fracked, not counterfeit, and its whole value counts
  // under TotalFracked.
  Verdict(6, coins[0], "fail");
  auto out = NewPown(nullptr).Run(ctx, coins);
  ASSERT_TRUE(out);
  EXPECT_EQ(coins[0].GetGradeStatus(), zelmark::GradeFracked);
  EXPECT_EQ(coins[0].Statuses[6], zelmark::StatusFail);
  EXPECT_EQ(coins[1].GetGradeStatus(), zelmark::GradeAuthentic);
  EXPECT_EQ(out->TotalFracked, coins[0].GetValue());
  EXPECT_EQ(out->TotalAuthentic, coins[1].GetValue());
  auto stored = Stored(coins[0]);
  for (int i = 0; i < 25; i++) EXPECT_EQ(stored[i], coins[0].Ans[i]) << i;  // server 6 kept the old number

  // Server 6 must accept the coin again before the fix, or its verdict would still be "fail".
  Verdict(6, coins[0], "ok");
  std::vector<zelmark::Zelmark> fracked = {coins[0]};
  auto tickets = NewGetTicket(nullptr).Run(ctx, fracked);
  ASSERT_TRUE(tickets) << tickets.error().Message;
  ASSERT_EQ(tickets->Tickets.size(), 25u);
  EXPECT_NE(tickets->Tickets[0], "00000000");

  std::string pg = utils::GeneratePG();
  ASSERT_EQ(pg.size(), 32u);
  auto fixed = NewFix(nullptr).ProcessFix(ctx, 6, fracked, tickets->Tickets, pg);
  ASSERT_TRUE(fixed) << fixed.error().Message;
  EXPECT_EQ(fracked[0].Statuses[6], zelmark::StatusPass);
  EXPECT_EQ(Stored(fracked[0])[6], fracked[0].Ans[6]);
  // Only server 6 was asked.
  auto reqs = Get("/requests");
  // The list also holds the pown and ticket requests, which went to other servers as well, so only
  // one command is looked at. reqs is a named variable because operator[] returns a reference into
  // it, and a temporary could be gone before the loop runs.
  for (const auto& r : reqs["requests"]) {
    if (r["command"] == 80) {
      EXPECT_EQ(r["server"], 6);
    }
  }

  // The fix dealt with server 6 alone. Detect asks all the servers again, and the coin's grade
  // goes from fracked to authentic.
  auto d = NewDetect(nullptr).Run(ctx, fracked);
  ASSERT_TRUE(d);
  EXPECT_EQ(fracked[0].GetGradeStatus(), zelmark::GradeAuthentic);
  EXPECT_EQ(d->TotalAuthentic, fracked[0].GetValue());
}

TEST_F(TestnetCommands, FindSettlesACoinBetweenItsOldAndNewNumbers) {
  auto coins = Seed(2);
  // Servers 0 to 9 took the proposed numbers of coin 0; the others kept the old ones. Coin 1 is
  // wholly renewed.
  auto half = coins[0].Ans;
  for (int i = 0; i < 10; i++) half[i] = coins[0].Pans[i];
  // Only the servers' side changes. The wallet's coins keep both sets of numbers, and Find has to
  // work out which one each server holds.
  Post("/coins", nlohmann::json{{"coins", {CoinJson(coins[0], half), CoinJson(coins[1], coins[1].Pans)}}}.dump());

  int calls = 0;
  auto f = NewFind(nullptr);
  f.SetBatchFunction([&](const Context&, std::vector<zelmark::Zelmark>& b) -> zm::Result<> {
    calls++;
    EXPECT_EQ(b.size(), 2u);
    return {};
  });
  auto out = f.Run(ctx, coins);
  ASSERT_TRUE(out);
  EXPECT_EQ(calls, 1);
  // CoinsFixed is a value, not a count of coins: two coins give twice the value of one.
  EXPECT_EQ(out->CoinsFixed, 2 * coins[0].GetValue());
  // For coin 0, Ans should now hold the former proposed numbers at 0 to 9 and the old ones at 10
  // to 24.
  for (const auto& c : coins) {
    EXPECT_EQ(c.GetGradeStatus(), zelmark::GradeAuthentic);
    auto stored = Stored(c);
    for (int i = 0; i < 25; i++) EXPECT_EQ(stored[i], c.Ans[i]) << c.Sn << " " << i;
  }
}

TEST_F(TestnetCommands, DetectOfCoinsFromTwoShards) {
  auto coins = Seed(2, 1, 3);
  // The coins come in the order of shards 3, 3, 2, 2, 3, so the last one is apart from the others
  // of its shard.
  for (auto& c : Seed(2, 1, 2)) coins.push_back(c);
  for (auto& c : Seed(1, 1, 3)) coins.push_back(c);
  auto out = NewDetect(nullptr).Run(ctx, coins);
  ASSERT_TRUE(out);
  for (const auto& c : coins) EXPECT_EQ(c.GetGradeStatus(), zelmark::GradeAuthentic) << c.Sn;
  EXPECT_EQ(out->TotalAuthentic, 5 * coins[0].GetValue());
  EXPECT_FALSE(out->Details);
  // Three batches, each under its own coins' shard.
  std::map<int, int> shards;
  // One server's requests are enough: counting all 25 would multiply each batch's coins.
  auto reqs = Get("/requests?server=0");
  for (const auto& r : reqs["requests"])
    if (r["command"] == 10) shards[r["shard"].get<int>()] += r["coins"].get<int>();
  // Shard 3 adds up to 3 from batches of 2 and 1 coins, and shard 2 has its single batch of 2.
  EXPECT_EQ(shards, (std::map<int, int>{{2, 2}, {3, 3}}));
}

TEST_F(TestnetCommands, BatchFunctionFailingOnTheSecondOfThreeBatches) {
  // Six coins in batches of two call the function three times.
  config::MAX_NOTES_TO_SEND.store(2);
  auto coins = Seed(6);
  int calls = 0;
  auto d = NewDetect(nullptr);
  d.SetBatchFunction([&](const Context&, std::vector<zelmark::Zelmark>&) -> zm::Result<> {
    if (++calls == 2) return Fail(4130, "Disk full");
    return {};
  });
  auto out = d.Run(ctx, coins);
  ASSERT_TRUE(out);
  // The failure on the second batch does not stop the run, and the third is still handled.
  EXPECT_EQ(calls, 3);
  const uint64_t v = coins[0].GetValue();
  EXPECT_EQ(out->TotalCoins, 6 * v);
  // The servers' answers were good, yet the two coins of the failed batch count as unknown.
  EXPECT_EQ(out->TotalUnknown, 2 * v);
  EXPECT_EQ(out->TotalAuthentic, 4 * v);
  ASSERT_TRUE(out->Details);
  ASSERT_EQ(out->Details->size(), 1u);
  // The batch's error is repeated once for each server.
  ASSERT_EQ((*out->Details)[0].size(), 25u);
  EXPECT_EQ((*out->Details)[0][0], "ProgramCode#4130: Disk full");
  EXPECT_EQ(out->Coins.size(), 6u);
  EXPECT_EQ(out->Coins[5].Result, "Authentic");

  // Pown counts the same way.
  calls = 0;
  auto p = NewPown(nullptr);
  p.SetBatchFunction([&](const Context&, std::vector<zelmark::Zelmark>&) -> zm::Result<> {
    if (++calls == 2) return Fail(4130, "Disk full");
    return {};
  });
  auto po = p.Run(ctx, coins);
  ASSERT_TRUE(po);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(po->TotalUnknown, 2 * v);
  EXPECT_EQ(po->TotalAuthentic, 4 * v);
  ASSERT_EQ(po->Details.size(), 1u);
  // Here Coins is optional and Details a plain list, the reverse of Detect's result.
  ASSERT_TRUE(po->Coins);
  EXPECT_EQ(po->Coins->size(), 6u);
}

TEST_F(TestnetCommands, TwelveValidAnswers) {
  auto coins = Seed(2);
  std::vector<int> bad;
  for (int i = 12; i < 25; i++) bad.push_back(i);
  // Servers 12 to 24 answer with an error, which leaves 12 usable answers.
  Mode(bad, "error", 252);

  int calls = 0;
  auto count = [&](const Context&, std::vector<zelmark::Zelmark>&) -> zm::Result<> {
    calls++;
    return {};
  };
  auto d = NewDetect(nullptr);
  d.SetBatchFunction(count);
  auto out = d.Run(ctx, coins);
  ASSERT_TRUE(out);
  // Detect does not hand such a batch to the function, and its coins count as unknown, not limbo.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(out->TotalUnknown, out->TotalCoins);
  EXPECT_EQ(out->TotalLimbo, 0u);
  ASSERT_TRUE(out->Details);
  // The batch still has its entry in the details, but a null one.
  EXPECT_EQ(out->ToJson()["details"].dump(), "[null]");
  EXPECT_EQ(out->Coins.size(), 2u);

  auto before = coins;
  auto p = NewPown(nullptr);
  p.SetBatchFunction(count);
  auto po = p.Run(ctx, coins);
  ASSERT_TRUE(po);
  // Detect left calls at 0, so this one is Pown's. Unlike Detect, Pown must hand the batch over:
  // 12 servers have already changed their numbers, and the wallet has to keep the new ones.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(po->TotalLimbo, po->TotalCoins);  // 12 passes, 13 errors
  EXPECT_EQ(po->Details.size(), 1u);
  EXPECT_EQ(coins[0].GetGradeStatus(), zelmark::GradeLimbo);
  for (int i = 0; i < 25; i++) EXPECT_EQ(coins[0].Ans[i], i < 12 ? before[0].Pans[i] : before[0].Ans[i]) << i;
}

TEST_F(TestnetCommands, Diagnostics) {
  auto ones = Seed(3, 1);
  Seed(2, 250);
  // Gives the servers pown counts above zero for the statistics checked below.
  ASSERT_TRUE(NewPown(nullptr).Run(ctx, ones));
  auto v = NewVersion(nullptr).Run(ctx);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Versions, std::vector<std::string>(25, "TN-1.0.0"));

  Mode({4}, "error", 252);
  auto a = NewAudit(nullptr).Run(ctx);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->NOVKAResponses[0].at(1), 3);
  EXPECT_EQ(a->NOVKAResponses[0].at(250), 2);
  EXPECT_EQ(a->NOVKAResponses[0].at(0), 0);
  EXPECT_TRUE(a->NOVKAResponses[4].empty());
  // A code out of range in one server's answer is skipped; the rest of that answer stands.
  Post("/faults", R"({"server":2,"audit_code":7})");
  a = NewAudit(nullptr).Run(ctx);
  ASSERT_TRUE(a);
  // One of the 15 entries is lost to the bad code; server 3, without the fault, shows the full 15.
  EXPECT_EQ(a->NOVKAResponses[2].size(), 14u);
  EXPECT_FALSE(a->NOVKAResponses[2].contains(7));
  EXPECT_EQ(a->NOVKAResponses[2].at(1), 3);
  EXPECT_EQ(a->NOVKAResponses[2].at(250), 2);
  EXPECT_EQ(a->NOVKAResponses[3].size(), 15u);

  config::ADMIN_KEY.store(kAdminKey);
  auto s = NewShowStats(nullptr).Run(ctx);
  ASSERT_TRUE(s) << s.error().Message;
  auto stats = Get("/stats");
  EXPECT_GT(s->Data[0].RequestsCount, 0u);
  // The command's figures are compared with those the control API gives for the same server.
  EXPECT_EQ(s->Data[0].PownCount, stats["stats"][0]["pown_count"].get<uint64_t>());
  EXPECT_EQ(s->Data[0].PownValueCount, stats["stats"][0]["pown_value_count"].get<uint64_t>());
  EXPECT_GT(s->Data[0].PownCount, 0u);
  EXPECT_EQ(s->Data[4].RequestsCount, 0u);  // its answer was 252

  // A well-formed key the servers do not know: they refuse it, the command still answers.
  config::ADMIN_KEY.store("00000000000000000000000000000000");
  auto w = NewShowStats(nullptr).Run(ctx);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Data[0].RequestsCount, 0u);

  // The key never reaches the log.
  auto log = MainLog();
  EXPECT_EQ(log.find(kAdminKey), std::string::npos);
}

// Bodies and replies enciphered under a coin of the Default wallet that the servers know.
TEST_F(TestnetCommands, EncipheredExchanges) {
  // The process id keeps parallel runs apart, and the removal clears what an earlier run with the
  // same id may have left.
  fs::path root = fs::temp_directory_path() / ("zm-commands-root-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const std::string oldRoot = config::ROOT_PATH.load();
  config::ROOT_PATH.store(root.string());
  ASSERT_TRUE(locations::Init(ctx));
  ASSERT_TRUE(wallets::Init(ctx));
  // The coin whose numbers encipher the exchanges. It is seeded and saved in Bank while encryption
  // is still off, and turned to use only after that.
  auto key = Seed(1, 2);
  auto w = wallets::Load(ctx, "Default", false);
  ASSERT_TRUE(w);
  key[0].SetPownString(std::string(25, 'p'));
  ASSERT_TRUE(w->SaveCoin(ctx, key[0], "Bank"));
  config::ENCRYPTION_DISABLED.store(false);

  auto coins = Seed(12);
  auto d = NewDetect(nullptr).Run(ctx, coins);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->TotalAuthentic, 12 * coins[0].GetValue());
  auto t = NewGetTicket(nullptr).Run(ctx, coins);
  ASSERT_TRUE(t) << t.error().Message;
  EXPECT_NE(t->Tickets[3], "00000000");
  auto f = NewFind(nullptr).Run(ctx, coins);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->CoinsFixed, 12 * coins[0].GetValue());
  auto p = NewPown(nullptr).Run(ctx, coins);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->TotalAuthentic, 12 * coins[0].GetValue());
  EXPECT_EQ(Stored(coins[11])[7], coins[11].Ans[7]);
  auto reqs = Get("/requests?server=3");
  int enciphered = 0;
  for (const auto& r : reqs["requests"]) enciphered += r["en"] == 1;
  // Detect, GetTicket, Find and Pown each send server 3 one enciphered request, since 12 coins fit
  // one batch.
  EXPECT_EQ(enciphered, 4);
  config::ENCRYPTION_DISABLED.store(true);
  config::ROOT_PATH.store(oldRoot);
  fs::remove_all(root);
}

TEST_F(TestnetCommands, SecretsStayOutOfTheLog) {
  auto coins = Seed(1);
  // A failure on server 2 gives the fix below something to repair, so the log covers its secrets
  // too.
  Verdict(2, coins[0], "fail");
  // Both sets are copied before Pown, which replaces the numbers in Ans.
  auto pans = coins[0].Pans;
  auto olds = coins[0].Ans;
  ASSERT_TRUE(NewPown(nullptr).Run(ctx, coins));
  Verdict(2, coins[0], "ok");
  auto tickets = NewGetTicket(nullptr).Run(ctx, coins);
  ASSERT_TRUE(tickets);
  std::string pg = utils::GeneratePG();
  ASSERT_TRUE(NewFix(nullptr).ProcessFix(ctx, 2, coins, tickets->Tickets, pg));
  ASSERT_TRUE(NewDetect(nullptr).Run(ctx, coins));
  ASSERT_TRUE(NewFind(nullptr).Run(ctx, coins));
  auto log = MainLog();
  // Proves that the detailed lines are in the log; without them the checks for absent secrets
  // would pass on an empty file.
  ASSERT_NE(log.find("Fixing coins for 1 coins"), std::string::npos) << "the log is not written at debug level";
  for (int i = 0; i < 25; i++) {
    EXPECT_EQ(log.find(zelmark::AnHex(pans[i])), std::string::npos) << "PAN " << i;
    EXPECT_EQ(log.find(zelmark::AnHex(olds[i])), std::string::npos) << "AN " << i;
    // Read after the fix, so this includes the number it left for server 2.
    EXPECT_EQ(log.find(zelmark::AnHex(coins[0].Ans[i])), std::string::npos) << "new AN " << i;
    // A run of eight zeros could be in the log for other reasons, so it is not searched for.
    if (tickets->Tickets[i] != "00000000") {
      EXPECT_EQ(log.find(tickets->Tickets[i]), std::string::npos) << "ticket " << i;
    }
  }
  EXPECT_EQ(log.find(pg), std::string::npos);
}

}  // namespace
}  // namespace zm::novka
