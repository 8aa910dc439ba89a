// The monitor's passes against the 25 servers of the test network (a child process): a server
// slowed far beyond the others is cut, a silent one is cut, one answering with an error stays,
// many slow servers switch serial mode on, a network silent over TCP switches HTTP mode on and
// is asked again over HTTPS, and the periodic task passes on its interval.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../common/testnet_process.hpp"
#include "config/config.hpp"
#include "monitor/monitor.hpp"
#include "novka/serverlist.hpp"

namespace zm::monitor {
namespace {

namespace fs = std::filesystem;
using novka::NovkaList;

class TestnetMonitor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testnet_process::TestnetBuilt()) return;
    char tmpl[] = "/tmp/zm-monitor-net-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    work_ = tmpl;
    if (!logger::Init(work_.string(), false)) return;
    const std::string ca = (work_ / "ca.pem").string();
    net_ = new testnet_process::TestnetProcess;
    // HTTP mode reaches server i on a port of its own (the agents' test seam needs a fixed base).
    if (!net_->StartOnPortBlock(
            50,
            [&](int base) {
              return std::vector<std::string>{"--port-base", std::to_string(base), "--https-port-base",
                                              std::to_string(base + 25), "--control", "0", "--ca-file", ca};
            },
            work_, why_))
      return;
    ::setenv("ZM_NOVKA_HTTPS_PORT_BASE", std::to_string(net_->HttpsPorts().at(0)).c_str(), 1);
    ::setenv("CURL_CA_BUNDLE", ca.c_str(), 1);
  }
  static void TearDownTestSuite() {
    StopMonitorTask();
    delete net_;
    net_ = nullptr;
    ::unsetenv("CURL_CA_BUNDLE");
    logger::WaitForLogCleanup();  // no log file opened while the folder goes
    if (!work_.empty()) fs::remove_all(work_);
  }

  void SetUp() override {
    if (!testnet_process::TestnetBuilt())
      GTEST_SKIP() << "test network not built: " << testnet_process::kTestnetBinary;
    ASSERT_TRUE(net_ && net_->Running()) << why_;
    ASSERT_FALSE(net_->Post("/reset", nlohmann::json::object()).is_null());
    config::ENCRYPTION_DISABLED.store(true);  // echo then needs no wallet
    config::HTTP_MODE.store(false);
    config::SERIAL_MODE.store(false);
    config::USE_LOCAL_NOVKAS.store(false);
    config::COIN_ID.store(6);
    UsePrimary(net_->Addresses());
    ctx_ = logger::SetContext({}, "SysEchoMonitor");
  }
  void TearDown() override {
    StopMonitorTask();
    SetMonitorInterval(std::chrono::milliseconds(0));
    config::ENCRYPTION_DISABLED.store(false);
    config::HTTP_MODE.store(false);
    config::SERIAL_MODE.store(false);
    config::USE_LOCAL_NOVKAS.store(false);
    config::ECHO_TIMEOUT_MULT.store(100);
    UsePrimary({});
  }

  static void UsePrimary(const std::vector<std::string>& primary) {
    std::lock_guard g(NovkaList.Mutex);
    NovkaList.PrimaryNovkaList = primary;
    NovkaList.BackupNovkaList = std::vector<std::string>(primary.size(), "");
    for (auto& s : NovkaList.ActiveNovkaList) s.reset();
  }
  static void Fault(const nlohmann::json& servers, const std::string& mode, int delayMs = 0) {
    nlohmann::json j = {{"server", servers}, {"mode", mode}};
    if (delayMs) j["delay_ms"] = delayMs;
    ASSERT_FALSE(net_->Post("/faults", j).is_null()) << j.dump();
  }
  // Echo requests each server saw over the transport since the last reset.
  static std::vector<int> Echoes(const std::string& transport) {
    std::vector<int> n(25, 0);
    auto r = net_->Get("/requests");
    if (!r.contains("requests")) return n;
    for (const auto& q : r["requests"])
      if (q["group"] == 0 && q["command"] == 0 && q["transport"] == transport) n.at(q["server"].get<int>())++;
    return n;
  }
  static std::string MainLog() {
    logger::Flush();
    std::ifstream in(work_ / "main.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static inline testnet_process::TestnetProcess* net_ = nullptr;
  static inline fs::path work_;
  static inline std::string why_;
  Context ctx_;
};

TEST_F(TestnetMonitor, ServerSlowedFarBeyondTheOthersIsMarkedUnavailable) {
  Fault(7, "slow", 1500);
  DoMonitorTask(ctx_);
  std::string want(25, 'p');
  want[7] = '-';
  EXPECT_EQ(ShowNovkaList(ctx_), want);
  EXPECT_EQ(NovkaList.ActiveAddress(7), "");
  EXPECT_EQ(NovkaList.ActiveAddress(8), net_->Addresses()[8]);
  auto log = MainLog();
  EXPECT_NE(log.find("Marking r7 as unavailable"), std::string::npos);
  EXPECT_NE(log.find("Connections to the NOVKA updated: " + want), std::string::npos);
  EXPECT_FALSE(config::SERIAL_MODE.load());
}

TEST_F(TestnetMonitor, SilentServerIsCutAndErrorServerKeepsItsSlot) {
  config::ECHO_TIMEOUT_MULT.store(25);  // the echo's limit becomes one second
  Fault(3, "error");
  Fault(5, "silent");
  DoMonitorTask(ctx_);
  std::string want(25, 'p');
  want[5] = '-';
  EXPECT_EQ(ShowNovkaList(ctx_), want);

  // The silent server answers again: the next pass gives it its slot back.
  Fault(5, "ok");
  DoMonitorTask(ctx_);
  EXPECT_EQ(ShowNovkaList(ctx_), std::string(25, 'p'));
}

TEST_F(TestnetMonitor, ThirteenSlowServersSwitchSerialMode) {
  Fault(nlohmann::json::array({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), "slow", 600);
  DoMonitorTask(ctx_);
  EXPECT_TRUE(config::SERIAL_MODE.load());
  EXPECT_EQ(ShowNovkaList(ctx_), std::string(25, 'p'));
}

TEST_F(TestnetMonitor, OnceMakesTwoPasses) {
  for (bool local : {false, true}) {
    ASSERT_FALSE(net_->Post("/reset", nlohmann::json::object()).is_null());
    config::USE_LOCAL_NOVKAS.store(local);
    if (local) {
      config::LocalNovkas.store(net_->Addresses());
      novka::InitNOVKAList();
    }
    RunMonitorTask(true);
    EXPECT_EQ(Echoes("tcp"), std::vector<int>(25, 2)) << "local " << local;
    EXPECT_EQ(ShowNovkaList(ctx_), std::string(25, 'p'));
    EXPECT_FALSE(config::HTTP_MODE.load());
  }
}

TEST_F(TestnetMonitor, SilentNetworkSwitchesHttpModeAndIsAskedAgain) {
  // Nothing listens on the primary addresses: every TCP echo fails at once.
  std::vector<std::string> dead(25, "127.0.0.1:1");
  UsePrimary(dead);
  RunMonitorTask(true);
  EXPECT_TRUE(config::HTTP_MODE.load());
  // The first pass failed over TCP; the repeated pass and the second pass went over HTTPS.
  EXPECT_EQ(Echoes("https"), std::vector<int>(25, 2));
  EXPECT_EQ(ShowNovkaList(ctx_), std::string(25, 'p'));
}

TEST_F(TestnetMonitor, LocalListNeverSwitchesHttpMode) {
  config::USE_LOCAL_NOVKAS.store(true);
  UsePrimary(std::vector<std::string>(25, "127.0.0.1:1"));
  RunMonitorTask(true);
  EXPECT_FALSE(config::HTTP_MODE.load());
  EXPECT_EQ(ShowNovkaList(ctx_), std::string(25, '-'));
}

TEST_F(TestnetMonitor, EmptyDirectoryReportsEveryServerUnavailable) {
  UsePrimary({});
  RunMonitorTask(true);
  EXPECT_EQ(ShowNovkaList(ctx_), std::string(25, '-'));
}

TEST_F(TestnetMonitor, PeriodicTaskPassesOnItsInterval) {
  SetMonitorInterval(std::chrono::milliseconds(50));
  RunMonitorTask(false);
  // The first pass ran before RunMonitorTask returned.
  auto first = Echoes("tcp");
  EXPECT_EQ(first, std::vector<int>(25, 1));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Echoes("tcp")[0] < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  StopMonitorTask();
  auto stopped = Echoes("tcp");
  EXPECT_GE(stopped[0], 3);
  // Once stopped, no pass follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Echoes("tcp"), stopped);
}

}  // namespace
}  // namespace zm::monitor
