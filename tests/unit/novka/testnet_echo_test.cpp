// Echo fanned out to the real test network (testnet/), started as a child process, with
// servers set silent, slow, answering garbage, an error status or a wrong challenge answer.
// Skipped when the test network binary has not been built.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "../common/testnet_process.hpp"
#include "config/config.hpp"
#include "novka/echo.hpp"
#include "packet/packet.hpp"

namespace zm::novka {
namespace {

using testnet_process::kTestnetBinary;
using testnet_process::TestnetBuilt;

class TestnetEcho : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!TestnetBuilt()) return;
    caFile_ = (std::filesystem::temp_directory_path() / ("zm-novka-ca-" + std::to_string(::getpid()) + ".pem")).string();
    // HTTP mode reaches server i on HTTPS port base + 25 + i (the agents' test seam needs a fixed base).
    net_.StartOnPortBlock(
        50,
        [](int base) {
          return std::vector<std::string>{"--servers", "25", "--port-base", std::to_string(base), "--control", "0",
                                          "--https-port-base", std::to_string(base + 25), "--ca-file", caFile_,
                                          "--tls-name", "*." + HttpHostName(0).substr(HttpHostName(0).find('.') + 1)};
        },
        std::filesystem::temp_directory_path(), why_);
  }
  static void TearDownTestSuite() {
    net_.Stop();
    if (!caFile_.empty()) std::filesystem::remove(caFile_);
  }

  void SetUp() override {
    if (!TestnetBuilt()) GTEST_SKIP() << "test network not built: " << kTestnetBinary;
    ASSERT_TRUE(net_.Running()) << "the test network did not start: " << why_;
    Post("/reset", "{}");
    config::LocalNovkas.store(net_.Addresses());
    InitNOVKAList();
    for (int i = 0; i < 25; i++) NovkaList.SetActivePrimary(i);
    config::HTTP_MODE.store(false);
    config::SERIAL_MODE.store(false);
    config::COIN_ID.store(6);
    // Echo's limit becomes 400 ms.
    config::ECHO_TIMEOUT_MULT.store(10);
  }
  void TearDown() override {
    config::ECHO_TIMEOUT_MULT.store(100);
    config::ENCRYPTION_DISABLED.store(false);
    InitNOVKAList();
  }

  nlohmann::json Post(const std::string& path, const std::string& body) { return net_.CheckedPost(path, body); }
  nlohmann::json Get(const std::string& path) { return net_.CheckedGet(path); }
  void Fault(int server, const std::string& mode, int delayMs = 0, int status = -1) {
    nlohmann::json j = {{"server", server}, {"mode", mode}};
    if (delayMs) j["delay_ms"] = delayMs;
    if (status >= 0) j["status"] = status;
    Post("/faults", j.dump());
  }

  Context ctx;
  static inline testnet_process::TestnetProcess net_;
  static inline std::string why_;
  static inline std::string caFile_;
};

TEST_F(TestnetEcho, FaultsGiveTheirStatuses) {
  config::ENCRYPTION_DISABLED.store(true);  // Echo then needs no wallet
  Fault(1, "silent");
  Fault(2, "slow", 2000);
  Fault(3, "garbage");
  Fault(4, "badhash");
  Fault(5, "error", 0, 252);
  Fault(6, "close");

  auto t0 = std::chrono::steady_clock::now();
  auto out = NewEcho(nullptr).Run(ctx);
  auto took = std::chrono::steady_clock::now() - t0;

  std::string want = "pnneeee" + std::string(18, 'p');
  EXPECT_EQ(out.PownString, want);
  EXPECT_EQ(out.Online, 19);
  EXPECT_EQ(out.PownArray[1], 4);
  EXPECT_EQ(out.PownArray[3], 2);
  // Every server answers after the network's base delay, so answered latencies are measured.
  EXPECT_GT(out.Latencies[0], 0);
  // The silent and slow servers end at the echo limit (400 ms), not at the slow delay.
  EXPECT_GE(took, std::chrono::milliseconds(400));
  EXPECT_LT(took, std::chrono::milliseconds(1900));
}

TEST_F(TestnetEcho, EncipheredEchoUnderACoinTheServersKnow) {
  auto coin = zelmark::NewFromData(6, 1, 4242, "");
  nlohmann::json ans = nlohmann::json::array();
  for (const auto& a : coin.Ans) ans.push_back(zelmark::AnHex(a));
  Post("/coins", nlohmann::json{{"coins", {{{"den", 1}, {"sn", 4242}, {"ans", ans}}}}}.dump());

  // Server 9 holds another number for the coin: it cannot read the body.
  auto other = zelmark::NewFromData(6, 1, 4242, "");
  auto ans9 = ans;
  ans9[9] = zelmark::AnHex(other.Ans[9]);
  Post("/coins", nlohmann::json{{"coins", {{{"den", 1}, {"sn", 4242}, {"ans", ans9}}}}}.dump());

  auto s = NewServant(nullptr);
  std::vector<packet::RequestPacket> packets;
  for (int i = 0; i < 25; i++) packets.push_back(packet::NewRequestPacket(ctx, i, 0, 0, {}, &coin));
  auto results = s.Novka.SendRequest(ctx, packets);
  std::vector<zelmark::Zelmark> none;
  auto g = s.ProcessGenericResponses(ctx, none, results, [&](const Context& c, auto& cs, const packet::Response& r) {
    return s.EchoSuccessFunction(c, cs, r);
  });
  std::string want(25, 'p');
  want[9] = 'e';
  EXPECT_EQ(GetPownStringFromStatusArray(g.Statuses), want);
  EXPECT_TRUE(IsQuorumCollected(g.Statuses));

  // Each server saw one enciphered echo (EN 1).
  auto reqs = Get("/requests");
  ASSERT_TRUE(reqs.contains("requests")) << reqs.dump();
  int seen = 0;
  for (const auto& r : reqs["requests"]) {
    EXPECT_EQ(r["en"], 1);
    EXPECT_EQ(r["command"], 0);
    seen++;
  }
  EXPECT_EQ(seen, 25);
}

// HTTP mode end to end: each server index is reached through its own host name over HTTPS,
// with the certificate checked against the test network's CA. The test seam
// ZM_NOVKA_HTTPS_PORT_BASE (read once, at the first HTTPS exchange of the process) sends host
// n<i> to 127.0.0.1:<base + i>; CURL_CA_BUNDLE names the CA file, as for curl.
TEST_F(TestnetEcho, HttpModeAsksEveryServerByName) {
  ::setenv("ZM_NOVKA_HTTPS_PORT_BASE", std::to_string(net_.HttpsPorts().at(0)).c_str(), 1);
  ::setenv("CURL_CA_BUNDLE", caFile_.c_str(), 1);
  config::ENCRYPTION_DISABLED.store(true);
  config::HTTP_MODE.store(true);
  InitNOVKAList();  // every slot empty: HTTP mode still asks each server
  Fault(2, "badhash");
  auto out = NewEcho(nullptr).Run(ctx);
  config::HTTP_MODE.store(false);
  std::string want(25, 'p');
  want[2] = 'e';
  EXPECT_EQ(out.PownString, want);
}

}  // namespace
}  // namespace zm::novka
