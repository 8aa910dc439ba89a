// The detect task end to end: coin files minted on the test network, read from disk, checked by
// the 25 servers; its failures inside the task; and its progress steps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../worker/testnet.hpp"
#include "api/detect.hpp"
#include "config/config.hpp"
#include "tasks/tasks.hpp"
#include "wallets/wallets.hpp"

namespace zm::api {
namespace {

namespace fs = std::filesystem;

// Gives a test a root folder of its own and drives the detect handler without a server. Detect()
// builds the request, takes the task id from the reply and polls that task until it is no longer
// running.
class DetectTask : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tasks::InitTasks(); }

  void SetUp() override {
    // The process id and the test's name keep runs side by side out of each other's folders. What
    // a killed run with the same name left behind is removed before use.
    dir_ = fs::temp_directory_path() / ("zm-l-detect-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "coins");
    fs::create_directories(dir_ / "root");
    savedRoot_ = config::ROOT_PATH.load();
    config::ROOT_PATH.store((dir_ / "root").string());
    config::COIN_ID.store(6);
    // ROOT_PATH is switched before Init, so that the wallet setup finds the test's root and not
    // the one saved above.
    ASSERT_TRUE(wallets::Init({}));
  }
  void TearDown() override {
    config::ROOT_PATH.store(savedRoot_);
    fs::remove_all(dir_);
  }

  // Starts a detect over the paths and waits for its end; the task's final state.
  tasks::TaskState Detect(const std::vector<std::string>& paths) {
    Json items = Json::array();
    for (const auto& p : paths) items.push_back({{"data", p}});
    Request r;
    r.method = "POST";
    r.body = Json{{"items", items}, {"fix", true}}.dump();
    Reply w;
    DetectReq(r, w);
    auto j = Json::parse(w.body);
    // These are EXPECT and not ASSERT because a fatal gtest assertion cannot stand in a function
    // that returns a value. The reply must describe the task as just started, with progress 0.
    EXPECT_EQ(j["status"], "success") << w.body;
    EXPECT_EQ(j["payload"]["status"], "running");
    EXPECT_EQ(j["payload"]["progress"], 0);
    auto t = tasks::GetTask(j["payload"]["id"].get<std::string>());
    EXPECT_TRUE(t);
    if (!t) return {};
    // 6000 rounds of 10 ms bound the wait at about 60 seconds. A task still running then is
    // returned as it is, and the caller's check of Status fails.
    for (int i = 0; i < 6000 && (*t)->Status() == "running"; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return (*t)->State();
  }

  fs::path dir_;
  std::string savedRoot_;
};

// The request itself is accepted in all three cases, as Detect() checks; the failure appears later
// in the task's state, as a code and a message in Data. A folder gives 4097 like a missing file,
// while a file that can be read but holds no coin gives 4123.
TEST_F(DetectTask, FailuresInsideTheTask) {
  std::ofstream(dir_ / "coins" / "note.txt") << "this is no coin file at all";
  auto notCoin = Detect({(dir_ / "coins" / "note.txt").string()});
  EXPECT_EQ(notCoin.Status, "error");
  EXPECT_EQ(notCoin.Data["code"], 4123);
  EXPECT_TRUE(notCoin.Data["message"].get<std::string>().starts_with("Failed to unpack coin: "));

  auto missing = Detect({(dir_ / "coins" / "missing.bin").string()});
  EXPECT_EQ(missing.Status, "error");
  EXPECT_EQ(missing.Data["code"], 4097);
  EXPECT_TRUE(missing.Data["message"].get<std::string>().starts_with("Failed to read file: "));

  auto folder = Detect({(dir_ / "coins").string()});
  EXPECT_EQ(folder.Status, "error");
  EXPECT_EQ(folder.Data["code"], 4097);
}

class DetectOnTestnet : public DetectTask {
 protected:
  // This function hides the base's, and gtest calls just the one it finds in the fixture class, so
  // the base's is called by hand to set up the tasks. The result of Start is kept in a static for
  // SetUp to check before each test.
  static void SetUpTestSuite() {
    DetectTask::SetUpTestSuite();
    started_ = net_.Start();
  }
  static void TearDownTestSuite() { net_.Stop(); }
  void SetUp() override {
    if (!fs::exists(testnet_child::kTestnet)) GTEST_SKIP() << "test network not built";
    ASSERT_TRUE(started_) << "the test network did not start";
    DetectTask::SetUp();
    net_.Reset();
    net_.UseIt();
    savedNotes_ = config::MAX_NOTES_TO_SEND.load();
  }
  void TearDown() override {
    config::MAX_NOTES_TO_SEND.store(savedNotes_);
    novka::InitNOVKAList();
    DetectTask::TearDown();
  }

  // Minted coin files: their paths and serial numbers.
  std::pair<std::vector<std::string>, std::vector<uint32_t>> Mint(int den, int count, Json extra = Json::object()) {
    Json req = {{"den", den}, {"count", count}, {"dir", (dir_ / "coins").string()}};
    // The extra keys are written last, so one named den, count or dir replaces the value set
    // above.
    for (auto& [k, v] : extra.items()) req[k] = v;
    auto j = net_.Post("/mint", req);
    std::vector<std::string> files;
    std::vector<uint32_t> sns;
    // An answer without coins gives two empty lists and no failure; MixedGenerations skips itself
    // on such a list.
    if (!j.is_object() || !j.contains("coins")) return {files, sns};
    for (const auto& c : j["coins"]) {
      std::string f = c["file"].get<std::string>();
      // A path is dropped only when it repeats the one before it, so coins of one file must stand
      // together in the answer. Two coins minted with one_file give one path and two serial
      // numbers.
      if (files.empty() || files.back() != f) files.push_back(f);
      sns.push_back(c["sn"].get<uint32_t>());
    }
    return {files, sns};
  }

  // gtest runs TearDown even when SetUp ended in a skip or a fatal failure, so 1000 is what
  // TearDown stores if SetUp never came to the line that saves the setting.
  int64_t savedNotes_ = 1000;
  static inline testnet_child::Testnet net_;
  static inline bool started_ = false;
};

TEST_F(DetectOnTestnet, MintedCoinsAreAuthentic) {
  auto [files, sns] = Mint(0, 3);
  auto [one, sns2] = Mint(255, 2, {{"one_file", true}});
  ASSERT_EQ(files.size(), 3u);
  ASSERT_EQ(one.size(), 1u);
  files.push_back(one[0]);
  auto st = Detect(files);
  ASSERT_EQ(st.Status, "completed") << st.Data.dump();
  EXPECT_EQ(st.Progress, 100);
  const auto& res = st.Data["result"];
  // Three coins of 100,000,000 units and two of 10,000,000 make 320,000,000.
  EXPECT_EQ(res["total"], 3 * 100'000'000ull + 2 * 10'000'000ull);
  EXPECT_EQ(res["authentic"], res["total"]);
  ASSERT_EQ(res["coins"].size(), 5u);
  for (const auto& c : res["coins"]) EXPECT_EQ(c["result"], "Authentic") << c.dump();
  EXPECT_TRUE(res["details"].is_null());
  // The files are left as they were.
  for (const auto& f : files) EXPECT_TRUE(fs::exists(f));
}

TEST_F(DetectOnTestnet, ThreeServersFailOneCoin) {
  auto [files, sns] = Mint(1, 2);
  ASSERT_EQ(sns.size(), 2u);
  // The fault names three servers and one of the two coins. The other coin must stay authentic, so
  // both sums below hold a single coin of 1,000,000,000 units.
  net_.Post("/faults", {{"server", {2, 5, 9}}, {"coin", {{"den", 1}, {"sn", sns[0]}}}, {"verdict", "fail"}});
  auto st = Detect(files);
  ASSERT_EQ(st.Status, "completed") << st.Data.dump();
  const auto& res = st.Data["result"];
  EXPECT_EQ(res["fracked"], 1'000'000'000ull);
  EXPECT_EQ(res["authentic"], 1'000'000'000ull);
  // Without this flag the test would pass if the faulted coin were absent from the result, as the
  // loop would then check nothing.
  bool seen = false;
  for (const auto& c : res["coins"]) {
    if (c["sn"] != sns[0]) continue;
    seen = true;
    EXPECT_EQ(c["result"], "Fracked");
    // A server's number is its position in the string, counted from 0: the expected text is
    // ppfppfpppf followed by 15 more p.
    std::string want(25, 'p');
    want[2] = want[5] = want[9] = 'f';
    EXPECT_EQ(c["pownstring"], want);
  }
  EXPECT_TRUE(seen);
}

// Steps come from the batches sent: 5 coins at 2 per batch are three batches.
TEST_F(DetectOnTestnet, StepsFollowTheBatches) {
  config::MAX_NOTES_TO_SEND.store(2);
  auto [files, sns] = Mint(0, 5, {{"one_file", true}});
  ASSERT_EQ(files.size(), 1u);
  auto st = Detect(files);
  ASSERT_EQ(st.Status, "completed") << st.Data.dump();
  // Each batch counts once per server: batches of 2, 2 and 1 coins at 25 servers are 75 steps.
  EXPECT_EQ(st.TotalIterations, 75);
  EXPECT_EQ(st.Data["result"]["coins"].size(), 5u);
}

// Coins of several generations in one task: each generation goes in batches of its own, all
// authentic, and the progress counts every batch.
TEST_F(DetectOnTestnet, MixedGenerations) {
  auto [current, s1] = Mint(0, 2);
  auto [old, s2] = Mint(0, 2, {{"layout", "old"}});
  auto [stack, s3] = Mint(1, 2, {{"layout", "stack"}});
  if (old.empty() || stack.empty()) GTEST_SKIP() << "the test network cannot mint older layouts yet";
  std::vector<std::string> files = current;
  files.insert(files.end(), old.begin(), old.end());
  files.insert(files.end(), stack.begin(), stack.end());
  auto st = Detect(files);
  ASSERT_EQ(st.Status, "completed") << st.Data.dump();
  const auto& res = st.Data["result"];
  EXPECT_EQ(res["coins"].size(), 6u);
  EXPECT_EQ(res["authentic"], res["total"]) << res.dump();
  // Three generations make three batches, and 3 times 25 servers is 75. Six coins sharing one
  // batch would give 25.
  EXPECT_EQ(st.TotalIterations, 75);
  EXPECT_EQ(st.Progress, 100);
}

}  // namespace
}  // namespace zm::api
