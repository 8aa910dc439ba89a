// Echo fanned out to the real test network (testnet/), started as a child process, with
// servers set silent, slow, answering garbage, an error status or a wrong challenge answer.
// Skipped when the test network binary has not been built.
#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "novka/echo.hpp"
#include "packet/packet.hpp"

extern char** environ;

namespace zm::novka {
namespace {

const std::string kTestnet = std::string(ZM_BINARY_DIR) + "/testnet/testnet";

bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class TestnetEcho : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(kTestnet)) return;
    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    for (int attempt = 0; attempt < 50 && !pid_; attempt++) {
      int base = 20000 + static_cast<int>(rng() % 35000);
      bool free = true;
      for (int p = base - 1; p < base + 50 && free; p++) free = PortFree(p);
      if (!free) continue;
      portBase_ = base;
      control_ = base - 1;
      caFile_ = (std::filesystem::temp_directory_path() / ("zm-novka-ca-" + std::to_string(::getpid()) + ".pem")).string();
      std::vector<std::string> args = {kTestnet, "--servers", "25", "--port-base", std::to_string(base),
                                       "--control", std::to_string(control_), "--https-port-base",
                                       std::to_string(base + 25), "--ca-file", caFile_, "--tls-name",
                                       "*." + HttpHostName(0).substr(HttpHostName(0).find('.') + 1)};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = 0;
      if (posix_spawnp(&pid, kTestnet.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return;
      // Wait until the control API answers.
      httplib::Client c("127.0.0.1", control_);
      c.set_connection_timeout(0, 200000);
      for (int i = 0; i < 100; i++) {
        if (auto r = c.Get("/requests"); r && r->status == 200) {
          pid_ = pid;
          break;
        }
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) break;  // it could not start (a port taken): try again
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!pid_) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  static void TearDownTestSuite() {
    if (pid_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    if (!caFile_.empty()) std::filesystem::remove(caFile_);
  }

  void SetUp() override {
    if (!std::filesystem::exists(kTestnet)) GTEST_SKIP() << "test network not built: " << kTestnet;
    ASSERT_NE(pid_, 0) << "the test network did not start";
    Post("/reset", "{}");
    std::vector<std::string> local;
    for (int i = 0; i < 25; i++) local.push_back("127.0.0.1:" + std::to_string(portBase_ + i));
    config::LocalNovkas.store(local);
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

  nlohmann::json Post(const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", control_);
    auto r = c.Post(path.c_str(), body, "application/json");
    EXPECT_TRUE(r && r->status == 200) << path << " " << body;
    if (!r) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  nlohmann::json Get(const std::string& path) {
    httplib::Client c("127.0.0.1", control_);
    auto r = c.Get(path.c_str());
    EXPECT_TRUE(r && r->status == 200) << path;
    if (!r) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  void Fault(int server, const std::string& mode, int delayMs = 0, int status = -1) {
    nlohmann::json j = {{"server", server}, {"mode", mode}};
    if (delayMs) j["delay_ms"] = delayMs;
    if (status >= 0) j["status"] = status;
    Post("/faults", j.dump());
  }

  Context ctx;
  static inline pid_t pid_ = 0;
  static inline int portBase_ = 0;
  static inline int control_ = 0;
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
  for (const auto& a : coin.Ans) ans.push_back(a);
  Post("/coins", nlohmann::json{{"coins", {{{"den", 1}, {"sn", 4242}, {"ans", ans}}}}}.dump());

  // Server 9 holds another number for the coin: it cannot read the body.
  auto other = zelmark::NewFromData(6, 1, 4242, "");
  auto ans9 = ans;
  ans9[9] = other.Ans[9];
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
  ::setenv("ZM_NOVKA_HTTPS_PORT_BASE", std::to_string(portBase_ + 25).c_str(), 1);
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
