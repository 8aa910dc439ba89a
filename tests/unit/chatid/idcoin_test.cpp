// The identity coin against the test network's chat servers: obtained free, checked, repaired,
// and the failures of each step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "../common/chat_testnet.hpp"
#include "chat/fix/fix.hpp"
#include "chat/loftravaults/loftravaults.hpp"
#include "chatnovka/lists.hpp"
#include "config/config.hpp"
#include "utils/utils.hpp"

namespace zm::chat::loftravaults {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testnet_process::TestnetProcess;

// Runs against a network shared through net_, which is null when it could not be had. Each test
// gets a data root of its own, so the coin file of one test is never found by the next. The root
// path is process-wide and has to be put back afterwards.
class IdCoin : public testnet_process::ChatSuite<IdCoin> {
 public:
  static constexpr const char* kTag = "chatid";
  static constexpr int kDelayMs = 5;

 protected:
  void SetUp() override {
    if (!ResetNet()) GTEST_SKIP() << "the test network is not built";
    // The process id keeps parallel runs apart, the counter keeps tests within one process apart.
    dir_ = fs::temp_directory_path() / ("zm-chatid-" + std::to_string(::getpid()) + "-" + std::to_string(++runs_));
    fs::create_directories(dir_);
    oldRoot_ = config::ROOT_PATH.load();
    config::ROOT_PATH.store(dir_.string());
    // Comes after the new root is set, so that no coin cached under the previous root survives
    // into this test.
    ResetForTests();
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp. Without a network the root was never replaced, and
    // storing oldRoot_ would overwrite it with an empty path.
    if (!net_) return;
    ResetForTests();
    config::ROOT_PATH.store(oldRoot_);
    fs::remove_all(dir_);
  }
  // The coin as a fresh start reads it, its check run to the end (background work included).
  IdResult<> Check() {
    // Drops the cached coin and state, so that CheckIDCoin has to go back to the file as a new
    // process would.
    ResetForTests();
    auto r = CheckIDCoin({});
    // The result is already taken at this point; waiting makes sure that the files, the request
    // log and CheckingStatus no longer change while a test looks at them.
    WaitBackground();
    return r;
  }
  // The numbers the 25 servers hold for a serial number, in server order, so they compare directly
  // with the coin's Ans.
  std::vector<std::string> ServerAns(uint32_t sn) {
    return net_->CheckedGet("/chat/coins/" + std::to_string(sn))["ans"].get<std::vector<std::string>>();
  }
  // The requests logged since the last /reset. A /reset with an empty body clears this log but
  // keeps the coins on the servers, which the tests rely on when they reset between preparing a
  // coin and checking it.
  std::vector<json> Requests() {
    auto j = net_->CheckedGet("/chat/requests");
    return j["requests"].get<std::vector<json>>();
  }
  static int runs_;
  fs::path dir_;
  std::string oldRoot_;
};

int IdCoin::runs_ = 0;

TEST_F(IdCoin, FirstStartObtainsAndChecksAFreeCoin) {
  ASSERT_TRUE(Check());
  EXPECT_EQ(CheckingStatus().Status, "done");
  struct stat st {};
  ASSERT_EQ(::stat(IdCoinPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 448);
  // The numbers in the file are the proof of ownership, so only the owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto coin = GetMyIDCoin({});
  ASSERT_TRUE(coin);
  EXPECT_GE(coin->Sn, 27000u);
  EXPECT_LE(coin->Sn, 99999u);
  EXPECT_EQ(coin->coinID2, 3);
  std::vector<std::string> ans(coin->Ans.begin(), coin->Ans.end());
  EXPECT_EQ(ServerAns(coin->Sn), ans);
  // One freeid, then one detect, per server over the websocket.
  int freeid = 0, detect = 0;
  for (const auto& r : Requests()) {
    EXPECT_EQ(r["transport"], "ws");
    freeid += r["command"] == 30;
    detect += r["command"] == 1;
  }
  EXPECT_EQ(freeid, 25);
  EXPECT_EQ(detect, 25);
  // The check sets the cached coin's statuses; its pown string stays the file's.
  auto checked = GetMyIDCoin({});
  for (int st : checked->Statuses) EXPECT_EQ(st, chatcoin::StatusPass);

  // A second start sends no freeid.
  net_->CheckedPost("/reset", "{}");
  ASSERT_TRUE(Check());
  // The coin file of the first start is found, so no second coin is asked for.
  for (const auto& r : Requests()) EXPECT_NE(r["command"], 30);
}

TEST_F(IdCoin, FrackedCoinIsRepaired) {
  ASSERT_TRUE(Check());
  auto coin = GetMyIDCoin({});
  ASSERT_TRUE(coin);
  // Servers 4 and 9 hold other numbers.
  std::vector<std::string> other(25, "");
  // An entry left empty does not touch the number that server holds, so 23 servers still agree
  // with the coin.
  other[4] = std::string(32, 'a');
  other[9] = std::string(32, 'b');
  // The additional pair of braces makes "coins" an array with one object; without it the pairs
  // would form the object itself.
  net_->CheckedPost("/chat/coins", json{{"coins", {{{"sn", coin->Sn}, {"ans", other}}}}}.dump());
  // Clears the log, so that the tickets and repairs counted below come from the next check alone.
  net_->CheckedPost("/reset", "{}");
  ASSERT_TRUE(Check());
  // coin was read before the servers were changed, so this proves that they were brought back to
  // the coin's numbers and not the coin to theirs.
  std::vector<std::string> ans(coin->Ans.begin(), coin->Ans.end());
  EXPECT_EQ(ServerAns(coin->Sn), ans);
  auto fixed = GetMyIDCoin({});
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->gradeStatus, chatcoin::GradeAuthentic);
  // getticket to all 25 over TCP, then fix2 to 4 and then to 9.
  std::vector<int> fix2;
  int tickets = 0;
  for (const auto& r : Requests()) {
    if (r["command"] == 11) tickets++;
    if (r["command"] == 50) fix2.push_back(r["server"].get<int>());
  }
  EXPECT_EQ(tickets, 25);
  // The comparison covers the order too: the servers are repaired one after the other, in
  // ascending order.
  EXPECT_EQ(fix2, (std::vector<int>{4, 9}));
}

TEST_F(IdCoin, CounterfeitAndLimbo) {
  ASSERT_TRUE(Check());
  auto coin = GetMyIDCoin({});
  ASSERT_TRUE(coin);
  std::vector<std::string> other(25, "");
  // 12 changed numbers leave 13 passes and 12 fails, a counterfeit by grade.
  for (int i = 0; i < 12; i++) other[static_cast<size_t>(i)] = std::string(32, 'c');
  net_->CheckedPost("/chat/coins", json{{"coins", {{{"sn", coin->Sn}, {"ans", other}}}}}.dump());
  auto r = Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ID Coin is counterfeit");
  // The status says that the check ran to its end, not that the coin is good; the verdict is in
  // the returned error.
  EXPECT_EQ(CheckingStatus().Status, "done");
  // 13 passes, 2 fails, 10 silent: limbo.
  std::vector<std::string> mine(coin->Ans.begin(), coin->Ans.end());
  // Servers 2 to 11 get their right numbers back, while 0 and 1 keep the wrong one. With the ten
  // connections closed below, the 13 passes come from servers 12 to 24.
  for (int i = 2; i < 12; i++) other[static_cast<size_t>(i)] = mine[static_cast<size_t>(i)];
  net_->CheckedPost("/chat/coins", json{{"coins", {{{"sn", coin->Sn}, {"ans", other}}}}}.dump());
  net_->CheckedPost("/chat/faults", R"({"server":[2,3,4,5,6,7,8,9,10,11],"mode":"close","transport":"ws"})");
  r = Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().AsProgramError().Code, 4104);
  EXPECT_TRUE(r.error().Message().starts_with("Too many network errors (ffeeeeeeeeeepppppppppppppp") ||
              r.error().Message().starts_with("Too many network errors ("))
      << r.error().Message();
}

TEST_F(IdCoin, NoCoinWhenTooFewServersAnswer) {
  // 13 of 25 servers are gone, so at most 12 can hand out a number. No coin file may be left
  // behind, or the next start would take it for a usable coin.
  net_->CheckedPost("/chat/faults", R"({"server":[0,1,2,3,4,5,6,7,8,9,10,11,12],"mode":"close","transport":"ws"})");
  auto r = Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "error");
  EXPECT_EQ(CheckingStatus().Status, "error");
  EXPECT_EQ(CheckingStatus().Details, "Failed to download free ID coin");
  EXPECT_FALSE(fs::exists(IdCoinPath()));
  auto g = GetMyIDCoin({});
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().NotExist());
  // Err is the system's error number, 2 for a file that does not exist. The string comparison also
  // fixes the order of the keys.
  EXPECT_EQ(g.error().ToJson().dump(), "{\"Op\":\"open\",\"Path\":\"" + IdCoinPath() + "\",\"Err\":2}");
  EXPECT_EQ(g.error().ToJson()["Err"], 2);
}

TEST_F(IdCoin, UnparsableFileAsksNoFreeCoin) {
  {
    // The inner block closes the stream, so the bytes are on disk before Check reads them. 31
    // bytes are one short of a header.
    std::ofstream f(IdCoinPath(), std::ios::binary);
    f << std::string(31, 'x');
  }
  auto r = Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().AsProgramError().Code, 4145);
  EXPECT_EQ(r.error().Message(), "Failed to parse ID coin");
  EXPECT_EQ(CheckingStatus().Details, "Failed to load My ID coin");
  // A file that exists but cannot be read must not be replaced by a free coin, so no server is
  // asked.
  EXPECT_TRUE(Requests().empty());
}

TEST_F(IdCoin, LateTicketBytesAndTicketReuse) {
  ASSERT_TRUE(Check());
  auto coin = GetMyIDCoin({});
  ASSERT_TRUE(coin);
  // Server 6 answers 241 with 2 ticket bytes and the other 2 never.
  net_->CheckedPost("/chat/script",
                    R"({"server":6,"command":11,"replies":[{"status":241,"body":"abcd0102","cut":2,"tail_ms":-1}]})");
  // The missing bytes never come, so the call lasts as long as this timeout.
  config::DEFAULT_TIMEOUT_MULT.store(10);  // getticket agents: 1000 ms
  fix::Fixer f;
  std::vector<chatcoin::Zelmark> coins{*coin};
  auto t = f.UpdateTickets({}, std::nullopt, coins);
  // Restored before the assertion: a failing ASSERT leaves the test at once and would pass the
  // short timeout on to later tests.
  config::DEFAULT_TIMEOUT_MULT.store(100);
  ASSERT_TRUE(t) << t.error().Message;
  EXPECT_EQ((*t)[6], "");
  // A ticket is 4 bytes, written as 8 hex digits. The half ticket of server 6 is dropped whole and
  // not kept as 4 digits.
  EXPECT_EQ((*t)[0].size(), 8u);
  // 25 tickets given: no exchange; one missing: a new batch.
  net_->CheckedPost("/reset", "{}");
  std::vector<std::string> full(t->begin(), t->end());
  // Fills the gap with a made-up ticket. It reaches no server, because the full list is handed
  // back without an exchange.
  full[6] = "00000001";
  ASSERT_TRUE(f.UpdateTickets({}, full, coins));
  EXPECT_TRUE(Requests().empty());
  // 24 entries are not topped up by a single request: all 25 tickets are fetched anew.
  full.pop_back();
  ASSERT_TRUE(f.UpdateTickets({}, full, coins));
  EXPECT_EQ(Requests().size(), 25u);
}

TEST_F(IdCoin, Fix2RefusedLeavesTheServerFailing) {
  ASSERT_TRUE(Check());
  auto coin = GetMyIDCoin({});
  ASSERT_TRUE(coin);
  net_->CheckedPost("/chat/script", R"({"server":4,"command":50,"replies":[{"status":242}]})");
  auto c = *coin;
  // The servers hold the right numbers; the failures exist only in this copy, which LoftraFix
  // updates through its argument.
  c.Statuses[4] = chatcoin::StatusFail;
  c.Statuses[9] = chatcoin::StatusFail;
  fix::Fixer f;
  auto res = f.LoftraFix({}, c, {4, 9}, 3);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->NumberFailures, 1);
  EXPECT_EQ(res->NumberFixes, 1);
  EXPECT_FALSE(res->AllFixed);
  // The refusal of server 4 does not stop the run, since server 9 is still repaired after it.
  EXPECT_EQ(c.Statuses[4], chatcoin::StatusFail);
  EXPECT_EQ(c.Statuses[9], chatcoin::StatusPass);
}

TEST_F(IdCoin, AFailedDetectLeavesItsStatusesInTheRecord) {
  ASSERT_TRUE(Check());
  auto coin = GetMyIDCoin({});
  ASSERT_TRUE(coin);
  // 13 servers close the websocket: no quorum, and the record shows those 13 as errors.
  net_->CheckedPost("/chat/faults", R"({"server":[0,1,2,3,4,5,6,7,8,9,10,11,12],"mode":"close","transport":"ws"})");
  auto r = DoHealth({}, *coin);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4104);
  // Reads the cached record again instead of the copy handed to DoHealth, because the statuses
  // must be stored although the call returned an error.
  auto cached = GetMyIDCoin({});
  ASSERT_TRUE(cached);
  std::string got;
  for (int st : cached->Statuses) got += chatcoin::StatusLetter(st);
  EXPECT_EQ(got, std::string(13, 'e') + std::string(12, 'p'));
}

TEST_F(IdCoin, TheTicketExchangeReachesTheRecord) {
  ASSERT_TRUE(Check());
  auto coin = GetMyIDCoin({});
  ASSERT_TRUE(coin);
  // Server 6 does not answer; server 7 gives a ticket and a bitmap that fails the coin.
  net_->CheckedPost("/chat/faults", R"({"server":6,"mode":"silent","transport":"tcp"})");
  // The body is the 4-byte ticket 0a0b0c0d followed by one bitmap byte 00, where the cleared bit
  // fails the coin.
  net_->CheckedPost("/chat/script", R"({"server":7,"command":11,"replies":[{"status":243,"body":"0a0b0c0d00"}]})");
  config::DEFAULT_TIMEOUT_MULT.store(10);  // getticket agents: 1000 ms
  auto c = *coin;
  // Kept because LoftraFix works on c itself, and the statuses in it do change.
  const std::string pown = c.PownString;
  fix::Fixer f;
  // The list of failing servers is empty, yet the tickets are still fetched, and their answers
  // alone change the statuses of 6 and 7.
  auto res = f.LoftraFix({}, c, {}, 3);
  // Set back before the assertion, which could otherwise leave the test with the short timeout in
  // place.
  config::DEFAULT_TIMEOUT_MULT.store(100);
  ASSERT_TRUE(res) << res.error().Message;
  EXPECT_EQ(c.Statuses[6], chatcoin::StatusNoResponse);
  EXPECT_EQ(c.Statuses[7], chatcoin::StatusFail);
  EXPECT_EQ(c.Statuses[8], chatcoin::StatusPass);
  EXPECT_FALSE(res->AllFixed);
  // The repair leaves the pown string as it found it.
  EXPECT_EQ(c.PownString, pown);
}

}  // namespace
}  // namespace zm::chat::loftravaults
