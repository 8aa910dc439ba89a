// InitGuardians against the HTTPS guardians of the test network (a child process), trusted
// through CURL_CA_BUNDLE: agreement of three, guardians that fail in each way, and the cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../common/testnet_process.hpp"
#include "config/config.hpp"
#include "novka/guardians.hpp"
#include "novka/serverlist.hpp"

namespace zm::novka {
namespace {

namespace fs = std::filesystem;

// One child process serves the whole suite, while the data root, the guardian modes and the
// configured names are set afresh for a test in SetUp. The tests call InitGuardians in this
// process and read its results from the globals NovkaList and Guardians and from the cache file
// under root_.
class TestnetGuardians : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With no binary net_ stays null, and SetUp skips the test before it would use it.
    if (!testnet_process::TestnetBuilt()) return;
    char tmpl[] = "/tmp/zm-guardians-net-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    work_ = tmpl;
    ca_ = (work_ / "ca.pem").string();
    net_ = new testnet_process::TestnetProcess;
    // The port options are 0, so the real guardian ports are known only once the child runs and
    // are read back through GuardianPorts(). A failed start leaves its reason in why_ for SetUp to
    // print and CURL_CA_BUNDLE unset.
    if (!net_->Start({"--port-base", "0", "--control", "0", "--guardians", "5", "--guardian-port-base", "0",
                      "--ca-file", ca_},
                     work_, why_)) {
      return;
    }
    ::setenv("CURL_CA_BUNDLE", ca_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The child goes before the directory it was started with is removed.
    delete net_;
    net_ = nullptr;
    ::unsetenv("CURL_CA_BUNDLE");
    if (!work_.empty()) fs::remove_all(work_);
  }

  void SetUp() override {
    if (!testnet_process::TestnetBuilt())
      GTEST_SKIP() << "test network not built: " << testnet_process::kTestnetBinary;
    ASSERT_TRUE(net_ && net_->Running()) << why_;
    // Modes live in the shared child and outlast the test that set them, for example five
    // guardians left on 404.
    ASSERT_FALSE(net_->Post("/reset", nlohmann::json::object()).is_null());
    // gtest builds a new fixture object per test, so the counter is static. A new root means no
    // cache file from an earlier test can answer in place of the guardians.
    root_ = work_ / ("root-" + std::to_string(++roots_));
    fs::create_directories(root_);
    config::ROOT_PATH.store(root_.string());
    // Keeps a guardian in mode "stall" from holding a test up for long.
    SetGuardianRequestLimit(std::chrono::milliseconds(600));
    UseGuardians({0, 1, 2, 3, 4});
  }
  // gtest runs this even after SetUp has skipped or failed, so it must not touch net_, which may
  // be null.
  void TearDown() override {
    SetGuardianRequestLimit(std::chrono::milliseconds(0));
    config::Guardians.store({});
    std::lock_guard g(NovkaList.Mutex);
    NovkaList.PrimaryNovkaList.clear();
    NovkaList.BackupNovkaList.clear();
  }

  static std::string Name(int g) { return "127.0.0.1:" + std::to_string(net_->GuardianPorts().at(g)); }
  static void UseGuardians(const std::vector<int>& which) {
    std::vector<std::string> names;
    for (int g : which) names.push_back(Name(g));
    config::Guardians.store(names);
  }
  // The assertion here leaves only this helper; a test whose mode was refused is marked failed but
  // runs on.
  static void Mode(int g, const std::string& mode, const std::string& body = {}) {
    nlohmann::json j = {{"guardian", g}, {"mode", mode}};
    if (mode == "body") j["body"] = body;
    ASSERT_FALSE(net_->Post("/guardians", j).is_null()) << g << " " << mode;
  }
  static std::string DirectoryWith(const std::string& extra) {
    std::string s;
    auto a = net_->Addresses();
    for (size_t i = 0; i < a.size(); i++) s += a[i] + " " + std::to_string(i) + "-0-0-P\n";
    return s + extra;
  }
  std::string CachePath() const { return (root_ / "._id6.guardians").string(); }
  std::string ReadCache() const {
    std::ifstream in(CachePath(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The cache format: primaries one per line, an empty line, then backups one per line. An empty
  // backup still takes a line, so 25 of them give 25 bare newlines after the separator.
  static std::string CacheText(const std::vector<std::string>& p, const std::vector<std::string>& b) {
    std::string s;
    for (const auto& x : p) s += x + "\n";
    s += "\n";
    for (const auto& x : b) s += x + "\n";
    return s;
  }
  // None of these belongs to the test network, so finding them in NovkaList proves that the cache
  // was read.
  static std::vector<std::string> Bogus() {
    std::vector<std::string> v;
    for (int i = 0; i < 25; i++) v.push_back("10.77.0." + std::to_string(i) + ":443");
    return v;
  }
  // Sets access and modification time alike. The cache file must exist already, or utimensat
  // fails.
  void SetCacheAge(std::chrono::hours age) const {
    auto t = std::chrono::system_clock::now() - age;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    timespec ts[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, CachePath().c_str(), ts, 0), 0);
  }
  void ExpectDirectoryFromTheNetwork() const {
    EXPECT_EQ(NovkaList.PrimaryNovkaList, net_->Addresses());
    EXPECT_EQ(NovkaList.BackupNovkaList, std::vector<std::string>(25, ""));
    EXPECT_EQ(ReadCache(), CacheText(net_->Addresses(), std::vector<std::string>(25, "")));
  }

  static inline testnet_process::TestnetProcess* net_ = nullptr;
  static inline fs::path work_;
  static inline std::string ca_, why_;
  static inline int roots_ = 0;
  fs::path root_;
  Context ctx;
};

TEST_F(TestnetGuardians, FiveAgreeingGuardiansGiveTheDirectoryAndTheCache) {
  {
    std::lock_guard g(NovkaList.Mutex);
    // Filled beforehand so that the last loop shows InitGuardians emptying the slots.
    NovkaList.ActiveNovkaList[3] = "left over";
  }
  ASSERT_TRUE(InitGuardians(ctx, 6));
  ExpectDirectoryFromTheNetwork();
  ASSERT_EQ(Guardians.size(), 5u);
  for (const auto& g : Guardians) EXPECT_TRUE(g.IsSuccess()) << g.Name;
  // The slots stay empty until the monitor's first pass.
  for (const auto& s : NovkaList.ActiveNovkaList) EXPECT_FALSE(s.has_value());
}

TEST_F(TestnetGuardians, FreshCacheIsUsedWithoutAskingAnyGuardian) {
  ASSERT_TRUE(InitGuardians(ctx, 6));
  // From here on only the cache can make InitGuardians succeed; Guardians staying empty shows that
  // none was even set up.
  for (int g = 0; g < 5; g++) Mode(g, "404");
  ASSERT_TRUE(InitGuardians(ctx, 6));
  EXPECT_TRUE(Guardians.empty());
  ExpectDirectoryFromTheNetwork();

  // The counter-check: without the file the same call fails, and the list from the earlier success
  // is cleared, not kept.
  fs::remove(CachePath());
  auto r = InitGuardians(ctx, 6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "Too few Guardians initialized");
  EXPECT_TRUE(NovkaList.PrimaryNovkaList.empty());
}

TEST_F(TestnetGuardians, CacheAt71HoursIsUsedAt73Replaced) {
  ASSERT_TRUE(SaveCache(ctx, "_id6", Bogus(), std::vector<std::string>(25, "")));
  SetCacheAge(std::chrono::hours(71));
  ASSERT_TRUE(InitGuardians(ctx, 6));
  EXPECT_EQ(NovkaList.PrimaryNovkaList, Bogus());

  // The same file, two hours older, is now past the age limit, so the guardians are asked and the
  // file is overwritten.
  SetCacheAge(std::chrono::hours(73));
  ASSERT_TRUE(InitGuardians(ctx, 6));
  ExpectDirectoryFromTheNetwork();
}

TEST_F(TestnetGuardians, CorruptedCacheIsReplacedByTheGuardiansDirectory) {
  for (std::string text : {CacheText(Bogus(), Bogus()).substr(0, CacheText(Bogus(), Bogus()).size() - 16),
                           CacheText(Bogus(), Bogus()) + CacheText(Bogus(), Bogus())}) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // InitGuardians reads it. The file is new, so its age cannot be why it is rejected.
    std::ofstream(CachePath(), std::ios::binary | std::ios::trunc) << text;
    ASSERT_TRUE(InitGuardians(ctx, 6));
    ExpectDirectoryFromTheNetwork();
  }
}

// Four answers are enough to start comparing, but the largest equal group is two. The code is the
// same as for too few guardians; only the message tells the cases apart.
TEST_F(TestnetGuardians, TwoAgainstTwoIsNoAgreement) {
  UseGuardians({0, 1, 2, 3});
  Mode(2, "different");
  Mode(3, "different");
  auto r = InitGuardians(ctx, 6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4165);
  EXPECT_EQ(r.error().Message, "Failed to find at least three same config host.txt files on the Guardians");
  EXPECT_TRUE(NovkaList.PrimaryNovkaList.empty());
  EXPECT_FALSE(fs::exists(CachePath()));
}

TEST_F(TestnetGuardians, ThreeOfFiveAgree) {
  Mode(0, "different");
  Mode(1, "different");
  ASSERT_TRUE(InitGuardians(ctx, 6));
  ExpectDirectoryFromTheNetwork();
}

// All four bodies hold the same addresses and differ only in the server the mirror belongs to, so
// the comparison must include that index. The split is two against two.
TEST_F(TestnetGuardians, MirrorUnderAnotherServerIsAnotherDirectory) {
  UseGuardians({0, 1, 2, 3});
  Mode(0, "body", DirectoryWith("10.9.9.9:443 3-0-0-M\n"));
  Mode(1, "body", DirectoryWith("10.9.9.9:443 3-0-0-M\n"));
  Mode(2, "body", DirectoryWith("10.9.9.9:443 4-0-0-M\n"));
  Mode(3, "body", DirectoryWith("10.9.9.9:443 4-0-0-M\n"));
  auto r = InitGuardians(ctx, 6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "Failed to find at least three same config host.txt files on the Guardians");

  UseGuardians({0, 1, 2, 3, 4});
  // The fifth guardian makes it three against two for server 3; the other four keep their modes
  // from above.
  Mode(4, "body", DirectoryWith("10.9.9.9:443 3-0-0-M\n"));
  ASSERT_TRUE(InitGuardians(ctx, 6));
  EXPECT_EQ(NovkaList.BackupNovkaList[3], "10.9.9.9:443");
  EXPECT_EQ(NovkaList.BackupNovkaList[4], "");
}

TEST_F(TestnetGuardians, TooFewAnswering) {
  Mode(2, "404");
  Mode(3, "broken");
  Mode(4, "stall");
  auto r = InitGuardians(ctx, 6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4165);
  EXPECT_EQ(r.error().Message, "Too few Guardians initialized");
  // Failed guardians stay in the list, in configured order, so the indexes below match the numbers
  // given to Mode.
  ASSERT_EQ(Guardians.size(), 5u);
  EXPECT_TRUE(Guardians[0].IsSuccess());
  EXPECT_TRUE(Guardians[1].IsSuccess());
  for (int g = 2; g < 5; g++) EXPECT_FALSE(Guardians[g].IsSuccess()) << g;
}

TEST_F(TestnetGuardians, NoGuardianConfigured) {
  config::Guardians.store({});
  auto r = InitGuardians(ctx, 6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "Too few Guardians initialized");
}

// Names are not made unique: {0, 0, 1} yields three agreeing entries from two servers.
TEST_F(TestnetGuardians, OneNameTwiceCountsAsTwoGuardians) {
  UseGuardians({0, 0, 1});
  ASSERT_TRUE(InitGuardians(ctx, 6));
  ASSERT_EQ(Guardians.size(), 3u);
  for (const auto& g : Guardians) EXPECT_TRUE(g.IsSuccess());
  ExpectDirectoryFromTheNetwork();
}

TEST_F(TestnetGuardians, EachWayOneGuardianFails) {
  const std::string name = Name(0);
  // Code 4164 covers a request, status or body that failed, 4166 a body that arrived but did not
  // parse. The last row is one byte over kMaxGuardianBody, the smallest body that is too long.
  struct C {
    const char* mode;
    std::string body;
    int code;
    std::string message;  // the start of the message
  } cases[] = {
      {"404", "", 4164, "Invalid Status Code for " + name + " : 404"},
      {"broken", "", 4166, "Faield to parse guardian config: " + name},
      {"body", DirectoryWith("").substr(0, 40), 4166, "Faield to parse guardian config: " + name},
      {"stall", "", 4164, "Request to Guardian failed https://" + name + "/coin6.txt: "},
      {"body", std::string(kMaxGuardianBody + 1, 'x'), 4164, "Faield to read body for " + name + ": "},
  };
  for (const auto& c : cases) {
    Mode(0, c.mode, c.body);
    // Init is called on a single guardian, so its own error is seen instead of the summary
    // InitGuardians returns.
    auto g = NewGuardian(name);
    auto r = g.Init(ctx, 6);
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().Code, c.code) << c.mode;
    EXPECT_TRUE(r.error().Message.starts_with(c.message)) << c.mode << ": " << r.error().Message;
  }
  // Another coin id is not published.
  Mode(0, "ok");
  // The coin id is part of the file name asked for, coin6.txt for 6, so a working guardian answers
  // 404 for 7.
  auto g = NewGuardian(name);
  auto r = g.Init(ctx, 7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "Invalid Status Code for " + name + " : 404");
}

TEST_F(TestnetGuardians, CertificateIsAlwaysVerified) {
  ::unsetenv("CURL_CA_BUNDLE");
  // Without the bundle variable the test CA is unknown to the client, and the request must fail
  // before any status is seen.
  auto g = NewGuardian(Name(0));
  auto r = g.Init(ctx, 6);
  ::setenv("CURL_CA_BUNDLE", ca_.c_str(), 1);
  // The variable is set again before this line because a failed assertion leaves the test, and
  // later tests need the CA.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4164);
  EXPECT_TRUE(r.error().Message.starts_with("Request to Guardian failed ")) << r.error().Message;

  // With the test CA trusted the same guardian answers.
  auto ok = NewGuardian(Name(0));
  EXPECT_TRUE(ok.Init(ctx, 6));
}

}  // namespace
}  // namespace zm::novka
