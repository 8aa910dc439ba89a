// Change making, serial-number administration and the shard switch against the real test
// network (testnet/), started as a child process: the servers' tables and the coins' numbers
// must end up equal. Skipped when the test network binary has not been built.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "../common/testnet_process.hpp"
#include "config/config.hpp"
#include "novka/change.hpp"
#include "monitor/monitor.hpp"
#include "novka/cmdkit.hpp"
#include "novka/serials.hpp"
#include "utils/utils.hpp"
#include "novka/shard.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::novka {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using zelmark::Zelmark;

using testnet_process::kTestnetBinary;
using testnet_process::TestnetBuilt;

// One network process serves the whole suite, and SetUp brings it and the process-wide
// configuration back to a known state before each test. Tests script the servers through Post and
// Fault, run a command, and then compare the coins in memory with the servers' own tables through
// Table and Numbers.
class TestnetSerials : public ::testing::Test {
 protected:
  // A failed start only leaves its reason in why_ and returns; SetUp then reports it for each
  // test, or skips when the binary is not there.
  static void SetUpTestSuite() {
    if (!TestnetBuilt()) return;
    if (!net_.Start({"--servers", "25", "--port-base", "0", "--control", "0"}, why_)) return;
    // The administrator key the network chose, from the config lines it gives a wallet.
    auto r = net_.Request("GET", "/config");
    // The searched text is 13 characters long, quote included, so at + 13 is the first of the
    // key's 32 hex digits.
    auto at = r.Body.find("admin_key = \"");
    if (r.Ok() && at != std::string::npos) adminKey_ = r.Body.substr(at + 13, 32);
  }
  static void TearDownTestSuite() { net_.Stop(); }

  void SetUp() override {
    if (!TestnetBuilt()) GTEST_SKIP() << "test network not built: " << kTestnetBinary;
    ASSERT_TRUE(net_.Running()) << "the test network did not start: " << why_;
    // The network outlives each test. CoinsInALockerKeepTheirSerialNumbers, for one, expects the
    // numbers 3, 4 and 5, which holds only when coins from earlier tests are gone.
    Post("/reset", R"({"coins":true})");
    config::LocalNovkas.store(net_.Addresses());
    InitNOVKAList();
    config::HTTP_MODE.store(false);
    config::SERIAL_MODE.store(false);
    config::COIN_ID.store(6);
    config::ENCRYPTION_DISABLED.store(true);
    config::ADMIN_KEY.store(adminKey_);
    // Silent servers end at 500 ms instead of 10 s.
    config::DEFAULT_TIMEOUT_MULT.store(5);
    // The monitor's pass makes every server that echoes available.
    monitor::DoMonitorLocalTask(ctx);
    // The tests count votes exactly, 13 against 12, so a single server missing from the list would
    // shift their results.
    for (int i = 0; i < 25; i++) ASSERT_FALSE(NovkaList.ActiveAddress(i).empty()) << "server " << i;
    Post("/reset", "{}");  // forget the echo requests
    // Process id and test name together keep parallel runs and neighbouring tests out of each
    // other's directory.
    tmp_ = fs::temp_directory_path() / ("zm-serials-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(tmp_);
  }
  void TearDown() override {
    // The multiplier is a percentage of the 10-second timeout: 100 is the full time, and the 5
    // used in the tests gives 500 ms.
    config::DEFAULT_TIMEOUT_MULT.store(100);
    config::ENCRYPTION_DISABLED.store(false);
    config::ADMIN_KEY.store("");
    InitNOVKAList();
    std::error_code ec;
    // TearDown also runs after a skipped or failed SetUp, when tmp_ may still be empty. The error
    // code keeps a failed removal from throwing.
    if (!tmp_.empty()) fs::remove_all(tmp_, ec);
  }

  json Post(const std::string& path, const std::string& body) { return net_.CheckedPost(path, body); }
  json Get(const std::string& path) { return net_.CheckedGet(path); }
  void Fault(std::vector<int> servers, const std::string& mode) {
    Post("/faults", json{{"server", servers}, {"mode", mode}}.dump());
  }
  // The end is left out: Range(14, 25) is servers 14 to 24, eleven of them.
  static std::vector<int> Range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; i++) v.push_back(i);
    return v;
  }
  // Puts the coin on every server under its own numbers.
  void Put(const Zelmark& c, int split = 3) {
    json ans = json::array();
    for (const auto& a : c.Ans) ans.push_back(zelmark::AnHex(a));
    // The extra pair of braces makes "coins" a JSON array with one object in it. The position of a
    // number in "ans" is the server that gets it.
    Post("/coins", json{{"coins", {{{"den", c.Denomination}, {"sn", c.Sn}, {"ans", ans}, {"split", split}}}}}.dump());
  }
  // The servers' numbers for a coin ("" where a server lacks it).
  std::vector<std::string> Table(uint8_t den, uint32_t sn) {
    auto j = Get("/coins/" + std::to_string(den) + "/" + std::to_string(sn));
    return j["ans"].get<std::vector<std::string>>();
  }
  std::vector<std::string> Numbers(const Zelmark& c) { return zelmark::AnHexes(c.Ans); }
  size_t RequestCount() { return Get("/requests")["requests"].size(); }

  // A coin of code d on every server, broken into ten of the next lower code.
  std::vector<Zelmark> BreakOne(Zelmark& coin) {
    // Prepares a break without running it: the coin is put on the servers, ShowChange finds free
    // numbers one code lower, and ten new coins get proposed numbers. The caller then passes
    // session_ and the ten coins to NewBreak.
    Put(coin);
    auto sc = NewShowChange(nullptr).Run(ctx, coin.Denomination, 1);
    EXPECT_TRUE(sc) << (sc ? "" : sc.error().Message);
    // ASSERT macros work only in functions that return void, so a failure here returns an empty
    // list and each caller asserts that it got ten.
    if (!sc) return {};
    EXPECT_GE(sc->SNs.size(), 10u);
    std::vector<Zelmark> ten;
    for (size_t k = 0; k < 10 && k < sc->SNs.size(); k++) {
      ten.push_back(zelmark::NewFromData(6, sc->Denomination, sc->SNs[k], ""));
      // Pans are the numbers proposed to the servers. A coin takes Pans[i] over into Ans[i] only
      // where server i accepted.
      ten.back().GenerateMyPans();
    }
    session_ = sc->SessionIDBytes;
    return ten;
  }

  Context ctx;
  fs::path tmp_;
  packet::Bytes session_;
  // Static because SetUpTestSuite runs before a fixture object exists and the tests share the one
  // process.
  static inline testnet_process::TestnetProcess net_;
  static inline std::string why_;
  static inline std::string adminKey_;
};

TEST_F(TestnetSerials, BreakIntoTenAndJoinBack) {
  auto coin = zelmark::NewFromData(6, 1, 4242, "");
  auto ten = BreakOne(coin);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten[0].Denomination, 0);
  // On success the old coin must be gone from all 25 tables, and each new coin must hold at every
  // server the same number as in memory.
  ASSERT_TRUE(NewBreak(nullptr).Run(ctx, session_, coin, ten));
  EXPECT_EQ(Table(1, 4242), std::vector<std::string>(25, ""));
  for (auto& c : ten) {
    EXPECT_EQ(c.GetGradeStatus(), zelmark::GradeAuthentic) << c.String();
    EXPECT_EQ(Table(0, c.Sn), Numbers(c)) << c.String();
  }

  // Operation 2 goes the other way: it offers numbers of code 1, into which the ten coins of code
  // 0 are joined under a session of its own.
  auto sc = NewShowChange(nullptr).Run(ctx, 0, 2);
  ASSERT_TRUE(sc) << sc.error().Message;
  ASSERT_EQ(sc->Denomination, 1);
  ASSERT_FALSE(sc->SNs.empty());
  auto joined = zelmark::NewFromData(6, 1, sc->SNs[0], "");
  joined.GenerateMyPans();
  ASSERT_TRUE(NewJoin(nullptr).Run(ctx, sc->SessionIDBytes, joined, ten));
  EXPECT_EQ(joined.GetGradeStatus(), zelmark::GradeAuthentic);
  EXPECT_EQ(Table(1, joined.Sn), Numbers(joined));
  for (auto& c : ten) EXPECT_EQ(Table(0, c.Sn), std::vector<std::string>(25, "")) << c.String();
}

TEST_F(TestnetSerials, BreakWithElevenSilentChangesExactlyTheFourteen) {
  auto coin = zelmark::NewFromData(6, 2, 777, "");
  auto ten = BreakOne(coin);
  ASSERT_EQ(ten.size(), 10u);
  Fault(Range(14, 25), "silent");
  ASSERT_TRUE(NewBreak(nullptr).Run(ctx, session_, coin, ten));
  for (auto& c : ten) {
    // The broken coin has code 2, so its change is looked up under code 1.
    auto table = Table(1, c.Sn);
    for (int i = 0; i < 25; i++) {
      if (i < 14) {
        EXPECT_EQ(c.Statuses[i], zelmark::StatusPass);
        EXPECT_EQ(c.Ans[i], c.Pans[i]);
        EXPECT_EQ(table[i], zelmark::AnHex(c.Ans[i]));
      } else {
        EXPECT_EQ(c.Statuses[i], zelmark::StatusNoReply);
        // Without a reply nothing shows that the server took the proposed number, so the coin must
        // keep its earlier one there. The empty table entry below confirms that the silent server
        // stored nothing.
        EXPECT_NE(c.Ans[i], c.Pans[i]);
        EXPECT_EQ(table[i], "");
      }
    }
    // Fourteen passes carry the grade even though eleven servers gave no reply.
    EXPECT_EQ(c.GetGradeStatus(), zelmark::GradeAuthentic) << c.String();
  }
}

// Twelve servers accept and thirteen are silent: the command fails, and the coins come back
// with the twelve servers' numbers, graded, for the caller to keep.
TEST_F(TestnetSerials, FailedBreakKeepsWhatServersAccepted) {
  auto coin = zelmark::NewFromData(6, 2, 778, "");
  auto ten = BreakOne(coin);
  ASSERT_EQ(ten.size(), 10u);
  // The silence has to start after BreakOne, because ShowChange itself needs 13 servers to agree.
  Fault(Range(12, 25), "silent");
  auto r = NewBreak(nullptr).Run(ctx, session_, coin, ten);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4104);
  EXPECT_EQ(r.error().Message, "Network Timeout");
  for (auto& c : ten) {
    EXPECT_EQ(c.Passed(), 12);
    // Twelve passes are one short of a majority, and the missing replies prove nothing against the
    // coin, so it is neither authentic nor counterfeit. Only these returned coins hold the twelve
    // numbers that the servers now expect.
    EXPECT_EQ(c.GetGradeStatus(), zelmark::GradeLimbo) << c.String();
    auto table = Table(1, c.Sn);
    for (int i = 0; i < 12; i++) EXPECT_EQ(table[i], zelmark::AnHex(c.Ans[i]));
  }
}

// Thirteen servers pass the join and twelve answer 242: the join stands, the new coin fails at
// the twelve, and so does each coin given up.
TEST_F(TestnetSerials, JoinWithTwelveAllFail) {
  std::vector<Zelmark> ten;
  for (uint32_t k = 0; k < 10; k++) {
    ten.push_back(zelmark::NewFromData(6, 0, 900 + k, ""));
    Put(ten.back());
  }
  auto sc = NewShowChange(nullptr).Run(ctx, 0, 2);
  ASSERT_TRUE(sc);
  ASSERT_FALSE(sc->SNs.empty());
  auto joined = zelmark::NewFromData(6, 1, sc->SNs[0], "");
  joined.GenerateMyPans();
  // Servers 13 to 24 are told to answer with a status of the test's choosing, unlike the silent
  // ones elsewhere: a refusal is a definite answer and becomes StatusFail, not StatusNoReply.
  Post("/faults", json{{"server", Range(13, 25)}, {"status", 242}}.dump());
  ASSERT_TRUE(NewJoin(nullptr).Run(ctx, sc->SessionIDBytes, joined, ten));
  for (int i = 0; i < 25; i++) {
    EXPECT_EQ(joined.Statuses[i], i < 13 ? zelmark::StatusPass : zelmark::StatusFail) << i;
    // The joined coin takes its proposed number over only at the 13 servers that passed.
    EXPECT_EQ(joined.Ans[i] == joined.Pans[i], i < 13) << i;
    for (auto& c : ten)
      if (i >= 13) {
        EXPECT_EQ(c.Statuses[i], zelmark::StatusFail);
      }
  }
}

TEST_F(TestnetSerials, RefusalsSendNothing) {
  auto coin = zelmark::NewFromData(6, 1, 9, "");
  std::vector<Zelmark> nine(9, zelmark::NewFromData(6, 0, 10, "")), eleven(11, zelmark::NewFromData(6, 0, 10, ""));
  packet::Bytes sid{1, 2, 3, 4};
  struct Case {
    const char* name;
    std::function<zm::Result<>()> run;
    int code;
    const char* msg;
  };
  // The commands return results of different types. This keeps the error and drops the value, so
  // that one table can hold them all.
  auto drop = [](auto r) -> zm::Result<> {
    if (!r) return Fail(r.error());
    return {};
  };
  // 12,001 coins exceed the switch's limit; 13,100 no longer fit one body (4 + 16 + 5 per coin).
  std::vector<Zelmark> many(12001, coin), huge(13100, coin), mixed = {coin, coin};
  mixed[1].SplitNumber = 2;
  const Case cases[] = {
      {"break 9", [&] { return drop(NewBreak(nullptr).Run(ctx, sid, coin, nine)); }, 4100, "We need exactly 10 coins to make change"},
      {"break 11", [&] { return drop(NewBreak(nullptr).Run(ctx, sid, coin, eleven)); }, 4100, "We need exactly 10 coins to make change"},
      {"join 9", [&] { return drop(NewJoin(nullptr).Run(ctx, sid, coin, nine)); }, 4100, "We need exactly 10 coins to make change"},
      {"join 11", [&] { return drop(NewJoin(nullptr).Run(ctx, sid, coin, eleven)); }, 4100, "We need exactly 10 coins to make change"},
      {"show change 248 op 1", [&] { return drop(NewShowChange(nullptr).Run(ctx, 248, 1)); }, 4168, "Invalid Denomination"},
      {"show change 6 op 2", [&] { return drop(NewShowChange(nullptr).Run(ctx, 6, 2)); }, 4168, "Invalid Denomination"},
      {"switch 12001", [&] { return drop(NewSwitchShard(nullptr).Run(ctx, many)); }, 4100, "Can't convert more than 12,000 notes"},
      {"switch none", [&] { return drop(NewSwitchShard(nullptr).Run(ctx, {})); }, 4100, "No coins found"},
      {"switch mixed shards", [&] { return drop(NewSwitchShard(nullptr).Run(ctx, mixed)); }, 4100,
       "All coins must have the same shard ID"},
      {"pickup too many for a body", [&] { return drop(NewPickupCoins(nullptr).Run(ctx, sid, huge, MakePickupSeeds())); }, 4100,
       "Too many coins for one request"},
      {"count 300",
       [&] {
         // One count for each of the 15 denominations; position 8 is code 0. A count must fit in
         // one byte, which 300 does not.
         std::vector<int64_t> counts(15, 0);
         counts[8] = 300;
         return drop(NewGetAvailableSNs(nullptr).Run(ctx, counts));
       },
       4100, "Requested count for a denomination must be 0 to 255"},
      {"14 counts", [&] { return drop(NewGetAvailableSNs(nullptr).Run(ctx, std::vector<int64_t>(14, 1))); }, 4100,
       "Invalid denomination count"},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Code, c.code) << c.name;
    EXPECT_EQ(r.error().Message, c.msg) << c.name;
  }
  // An empty key and one of 30 digits: both must stop all four administration commands before
  // anything goes out.
  for (const char* key : {"", "0123456789abcdef0123456789abcd"}) {
    config::ADMIN_KEY.store(key);
    std::vector<Zelmark> some = {coin};
    EXPECT_FALSE(NewGetAvailableSNs(nullptr).Run(ctx, std::vector<int64_t>(15, 0)));
    EXPECT_FALSE(NewGetAvailableSNs(nullptr).GetAllSNs(ctx, 0));
    EXPECT_FALSE(NewCreateCoins(nullptr).Run(ctx, sid, some));
    EXPECT_FALSE(NewFreeCoins(nullptr).Run(ctx, sid, some));
  }
  // Covers all the cases above at once. It can expect zero because SetUp clears the request log
  // after its own echo requests.
  EXPECT_EQ(RequestCount(), 0u);
}

TEST_F(TestnetSerials, DisagreeingServers) {
  // Servers 0 to 11 give differing lists, which leaves 13 that agree, exactly the quorum.
  Post("/disagree", json{{"server", Range(0, 12)}}.dump());
  auto sc = NewShowChange(nullptr).Run(ctx, 1, 1);
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->SNs.size(), 10u);  // 13 servers still agree
  // Adds server 12 to the earlier twelve, so only 12 servers still agree.
  Post("/disagree", json{{"server", 12}}.dump());
  sc = NewShowChange(nullptr).Run(ctx, 1, 1);
  ASSERT_TRUE(sc);
  EXPECT_TRUE(sc->SNs.empty());  // 12 against 13: nothing agreed, no error
  std::vector<int64_t> counts(15, 0);
  counts[8] = 1;
  // The two commands treat a lack of agreement differently: ShowChange succeeds with an empty
  // list, while this one fails with an error when it cannot supply the requested count.
  auto av = NewGetAvailableSNs(nullptr).Run(ctx, counts);
  ASSERT_FALSE(av);
  EXPECT_EQ(av.error().Code, 4135);
  Post("/disagree", json{{"disagree", false}}.dump());
}

TEST_F(TestnetSerials, CoinsInALockerKeepTheirSerialNumbers) {
  // A stored coin has left the coin tables but not the world: its number is never handed out.
  Post("/lockers", json{{"code", "SN-LOCKED"}, {"coins", json::array({{{"den", 0}, {"sn", 1}}, {{"den", 0}, {"sn", 2}}})}}.dump());
  std::vector<int64_t> counts(15, 0);
  counts[8] = 3;  // code 0
  auto av = NewGetAvailableSNs(nullptr).Run(ctx, counts);
  ASSERT_TRUE(av) << av.error().Message;
  // The lowest free numbers are handed out first, so without the locker the answer would be 1, 2
  // and 3.
  EXPECT_EQ(av->SNs[8], (std::vector<uint32_t>{3, 4, 5}));
}

TEST_F(TestnetSerials, CreateListAndFree) {
  std::vector<int64_t> counts(15, 0);
  counts[8] = 3;  // code 0
  counts[9] = 2;  // code 1
  auto av = NewGetAvailableSNs(nullptr).Run(ctx, counts);
  ASSERT_TRUE(av) << av.error().Message;
  ASSERT_EQ(av->SNs[8].size(), 3u);
  ASSERT_EQ(av->SNs[9].size(), 2u);
  std::vector<Zelmark> coins;
  // Lists of serial numbers are indexed by position while coins carry the code, so
  // AllDenominations turns 8 into code 0 and 9 into code 1.
  for (int k : {8, 9})
    for (uint32_t sn : av->SNs[k]) coins.push_back(zelmark::NewFromData(6, config::AllDenominations[k], sn, ""));
  // The creation must name the session under which the numbers were handed out. It fills in the
  // coins' Ans, which the loop below compares with each server's table.
  auto cr = NewCreateCoins(nullptr).Run(ctx, av->SessionID, coins);
  ASSERT_TRUE(cr) << cr.error().Message;
  EXPECT_EQ(cr->CoinsCreated, 5);
  for (auto& c : coins) EXPECT_EQ(Table(c.Denomination, c.Sn), Numbers(c)) << c.String();

  // One server loses a coin: GetAllSNs shows the votes and the servers.
  net_.Request("DELETE", "/coins/0/" + std::to_string(coins[0].Sn) + "?server=7");
  auto all = NewGetAvailableSNs(nullptr).GetAllSNs(ctx, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->FailedNOVKAs, 0u);
  // The listing applies no quorum, so a coin that one server lacks is still shown, with 24 votes.
  EXPECT_EQ(all->SnCounters[8].size(), 3u);
  EXPECT_EQ(all->SnCounters[8][coins[0].Sn], 24);
  // Bit 7 is cleared for the server that lost the coin: 0x1FFFFFF becomes 0x1FFFF7F.
  EXPECT_EQ(all->SnNOVKAMap[8][coins[0].Sn], 0x1FFFFFF & ~(1 << 7));
  EXPECT_EQ(all->SnCounters[8][coins[1].Sn], 25);

  // Freeing works with an empty session, unlike the creation above.
  auto fr = NewFreeCoins(nullptr).Run(ctx, {}, coins);
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->CoinsFreed, 5);
  for (auto& c : coins) EXPECT_EQ(Table(c.Denomination, c.Sn), std::vector<std::string>(25, ""));

  // The wrong key: every server answers 38.
  config::ADMIN_KEY.store(std::string(32, '0'));
  auto bad = NewGetAvailableSNs(nullptr).Run(ctx, counts);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message, "Authentication Failed");
}

// Three coins of the older 416-byte layout (worth 255 whole coins) switched and picked up.
TEST_F(TestnetSerials, OlderLayoutSwitchedAndPickedUp) {
  auto m = Post("/mint", json{{"layout", "old"}, {"count", 3}, {"dir", tmp_.string()}}.dump());
  ASSERT_EQ(m["coins"].size(), 3u);
  std::string file = m["coins"][0]["file"];
  std::ifstream f(file, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string data = ss.str();
  // One 32-byte header for the file, then 416 bytes for each coin: 1280 in all.
  ASSERT_EQ(data.size(), 32u + 3 * 416u);
  // This is a view into data, which must stay alive and unchanged while the coins are parsed.
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  std::vector<Zelmark> old;
  for (int k = 0; k < 3; k++) {
    // Each coin is read from the shared header and its own slice; the third starts at 32 + 2 * 416
    // = 864.
    auto c = zelmark::NewFromOldBinary(ctx, bytes.first(32), bytes.subspan(32 + 416 * k, 416));
    ASSERT_TRUE(c);
    old.push_back(*c);
  }
  ASSERT_EQ(old[0].SplitNumber, 2);

  auto sw = NewSwitchShard(nullptr).Run(ctx, old);
  ASSERT_TRUE(sw) << sw.error().Message;
  // 255 = 5 of code 0, 5 of code 1, 2 of code 2
  EXPECT_EQ(sw->SNs[8].size(), 5u);
  // Each code is worth ten of the one below, so the counts add up to 5 * 1 + 5 * 10 + 2 * 100 =
  // 255.
  EXPECT_EQ(sw->SNs[9].size(), 5u);
  EXPECT_EQ(sw->SNs[10].size(), 2u);
  for (auto& c : old) EXPECT_EQ(Table(0, c.Sn), std::vector<std::string>(25, ""));

  std::vector<Zelmark> fresh;
  for (int k : {8, 9, 10})
    for (uint32_t sn : sw->SNs[k]) fresh.push_back(zelmark::NewFromData(6, config::AllDenominations[k], sn, ""));
  auto seeds = MakePickupSeeds();
  // The caller can know the numbers before the request goes out.
  std::vector<zelmark::AN> expected;
  // Laid out coin by coin with 25 entries each, so coin 1 at server 3 is entry 28. The checking
  // loop further down must walk in the same order, since it only counts upward.
  for (auto& c : fresh)
    for (int i = 0; i < 25; i++) expected.push_back(PickupAn(c.Denomination, c.Sn, seeds[i]));
  // The same seeds must go into the request, because the numbers the servers compute depend on
  // them.
  auto pk = NewPickupCoins(nullptr).Run(ctx, sw->SessionID, fresh, seeds);
  ASSERT_TRUE(pk) << pk.error().Message;
  // The total is in units of 1/100,000,000 of a whole coin. It comes to 25,500,000,000, which does
  // not fit in 32 bits, hence the ull.
  EXPECT_EQ(pk->CoinsConverted, 255ull * 100000000ull);
  size_t at = 0;
  for (auto& c : fresh) {
    EXPECT_EQ(c.GetGradeStatus(), zelmark::GradeAuthentic);
    EXPECT_EQ(Table(c.Denomination, c.Sn), Numbers(c));
    for (int i = 0; i < 25; i++) EXPECT_EQ(c.Ans[i], expected[at++]);
  }
}

// A JSON stack coin (split 1, legacy code 5) and a coin put with "split": 1, with one server
// silent during the pick-up: thirteen accept there, the coin takes their numbers and counts nothing.
TEST_F(TestnetSerials, JsonStackSwitchedAndPickedUp) {
  auto m = Post("/mint", json{{"layout", "stack"}, {"den", 5}, {"count", 1}, {"dir", tmp_.string()}}.dump());
  ASSERT_EQ(m["coins"].size(), 1u);
  std::ifstream f(m["coins"][0]["file"].get<std::string>());
  auto stack = json::parse(f);
  ASSERT_EQ(stack["zelmark"].size(), 1u);
  // Only the serial number and the 25 numbers come from the stack file; code and split number are
  // set by hand, and the switch depends on all of them.
  auto c = zelmark::NewFromData(6, 5, stack["zelmark"][0]["sn"].get<uint32_t>(), "");
  for (int i = 0; i < 25; i++) c.Ans[i] = *zelmark::AnFromHex(stack["zelmark"][0]["an"][i].get<std::string>());
  c.SplitNumber = 1;
  auto other = zelmark::NewFromData(6, 5, 3000000, "");
  other.SplitNumber = 1;
  // The split number is given on both sides: in the coin, for the request, and in the server
  // tables, where Put would otherwise store 3.
  Put(other, 1);

  std::vector<Zelmark> old = {c, other};
  auto sw = NewSwitchShard(nullptr).Run(ctx, old);
  ASSERT_TRUE(sw) << sw.error().Message;
  ASSERT_EQ(sw->SNs[9].size(), 1u);  // 10 whole coins: one of code 1
  std::vector<Zelmark> fresh = {zelmark::NewFromData(6, 1, sw->SNs[9][0], "")};
  // Servers 13 to 24, twelve of them, fall silent only now, after the switch had all 25. Thirteen
  // remain, just enough for the pick-up to succeed.
  Fault(Range(13, 25), "silent");
  auto pk = NewPickupCoins(nullptr).Run(ctx, sw->SessionID, fresh, MakePickupSeeds());
  ASSERT_TRUE(pk) << pk.error().Message;
  // A successful result does not mean that value was counted: with 13 passes the total stays 0. A
  // caller has to look at the coins themselves, which do hold the thirteen new numbers.
  EXPECT_EQ(pk->CoinsConverted, 0u);
  EXPECT_EQ(fresh[0].Passed(), 13);
  auto table = Table(1, fresh[0].Sn);
  for (int i = 0; i < 13; i++) EXPECT_EQ(table[i], zelmark::AnHex(fresh[0].Ans[i]));
  for (int i = 13; i < 25; i++) EXPECT_EQ(table[i], "");
}

TEST_F(TestnetSerials, SwitchWithWrongNumbersIsCounterfeit) {
  auto c = zelmark::NewFromData(6, 0, 5555, "");
  c.SplitNumber = 2;
  Put(c, 2);
  auto wrong = c;
  // NewFromData draws new numbers on each call, so this coin has the same code and serial number
  // as the real one but other numbers.
  wrong.Ans = zelmark::NewFromData(6, 0, 5555, "").Ans;
  std::vector<Zelmark> old = {wrong};
  auto sw = NewSwitchShard(nullptr).Run(ctx, old);
  ASSERT_FALSE(sw);
  EXPECT_EQ(sw.error().Message, "Counterfeit Coin");
  // Compared with c, the real coin: a refused switch must leave its numbers in place at all 25
  // servers.
  EXPECT_EQ(Table(0, 5555), Numbers(c));  // nothing retired
}

}  // namespace
}  // namespace zm::novka

namespace zm::novka {
namespace {

std::string HexOf(const packet::Bytes& b) { return utils::ToHex(b); }

// Always writes exactly one range, hence the fixed count of 1, followed by the singles.
// RangeReply(0, 10, 12, {20}) is 15 bytes and names 10, 11, 12 and 20.
packet::Bytes RangeReply(uint8_t code, uint32_t first, uint32_t last, std::vector<uint32_t> singles) {
  packet::Bytes b{code, 1, static_cast<uint8_t>(singles.size())};
  PutU32(b, first);
  PutU32(b, last);
  for (uint32_t s : singles) PutU32(b, s);
  return b;
}

packet::Bytes Joined(std::initializer_list<packet::Bytes> parts) {
  packet::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// The servers' lists as they arrive over the wire, scripted per command: the blocks a server sent
// before a faulty one count (its failed bit set), a stray tail leaves its bit clear. Thirteen
// servers whose second block names code 7 still make the quorum for the numbers of their first.
TEST_F(TestnetSerials, BlocksBeforeAFaultyOneCountOverTheWire) {
  const packet::Bytes good = RangeReply(0, 10, 12, {20});
  // Code 7 names no denomination, so reading stops at the second block with the first already
  // counted.
  const packet::Bytes faulty = Joined({good, RangeReply(7, 1, 1, {})});
  const packet::Bytes stray = Joined({good, packet::Bytes{9, 9}});
  packet::Bytes bitmapFaulty{1, 0, 0, 0, 1, 0x05, 9, 0, 0, 0, 1, 0x01};  // code 1: 0 and 2; then code 9
  // Fixes status and body for one command on the listed servers, so the two groups of servers can
  // be scripted separately. The body travels as hex text inside the JSON.
  auto script = [&](std::vector<int> servers, std::vector<int> command, const packet::Bytes& body) {
    Post("/faults", json{{"server", servers}, {"command", command}, {"status", 250}, {"body", HexOf(body)}}.dump());
  };
  struct Case {
    const char* name;
    std::function<zm::Result<GetAvailableSNsOutput>()> run;
    std::vector<int> command;
    packet::Bytes first13, last12;
    int denIdx;
    std::vector<uint32_t> want;
    uint32_t failed;  // -1: not compared (the shard switch records none)
  };
  std::vector<int64_t> counts(15, 0);
  counts[8] = 4;  // code 0
  // This coin is not put on the servers; the scripted replies stand in for their check of it.
  std::vector<Zelmark> olds{zelmark::NewFromData(6, 1, 77, "")};
  // Both groups name the same numbers, so all 25 servers vote for them. Only servers 0 to 12 have
  // the faulty second block, which gives 13 low bits, 0x1FFF; the stray tails of the other twelve
  // leave their bits clear.
  const Case cases[] = {
      {"GetAvailableSNs", [&] { return NewGetAvailableSNs(nullptr).Run(ctx, counts); }, {3, 120}, faulty, stray, 8,
       {10, 11, 12, 20}, 0x1FFFu},
      {"GetAllSNs", [&] { return NewGetAvailableSNs(nullptr).GetAllSNs(ctx, 1); }, {3, 160}, bitmapFaulty,
       packet::Bytes{1, 0, 0, 0, 1, 0x05, 1, 2}, 9, {0, 2}, 0x1FFFu},
      {"SwitchShard", [&] { return NewSwitchShard(nullptr).Run(ctx, olds); }, {10, 170}, faulty, stray, 8,
       {10, 11, 12, 20}, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(Range(0, 13), c.command, c.first13);
    script(Range(13, 25), c.command, c.last12);
    auto out = c.run();
    ASSERT_TRUE(out) << out.error().Message;
    // GetAllSNs reports votes per number and leaves SNs empty, so the quorum of 13 is applied here
    // to get a list that can be compared.
    if (out->SNs[c.denIdx].empty()) {
      std::vector<uint32_t> voted;
      for (const auto& [sn, votes] : out->SnCounters[c.denIdx])
        if (votes >= 13) voted.push_back(sn);
      EXPECT_EQ(voted, c.want);
    } else {
      EXPECT_EQ(out->SNs[c.denIdx], c.want);
    }
    if (c.failed != 0xFFFFFFFFu) {
      EXPECT_EQ(out->FailedNOVKAs, c.failed);
    }
    // Takes the scripted replies away again before the next case.
    Post("/faults", json{{"server", "all"}, {"mode", "ok"}}.dump());
  }
}

}  // namespace zm::novka
