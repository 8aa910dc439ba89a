// Change making killed with SIGKILL at several moments: a child process (this test binary run
// again with one test selected) breaks a coin against the test network while the parent kills
// it, at each step of the break (the child stops at the step and the parent kills it there) and
// after a few delays. Afterwards no value is lost or doubled: the coins whose numbers the servers
// hold add up to the coin broken, each of them in one folder (or kept in Limbo with the numbers
// the servers hold, for repair), and the broken coin in one folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "../worker/fixture.hpp"
#include "../worker/testnet.hpp"
#include "novka/change.hpp"
#include "novka/serverlist.hpp"
#include "worker/worker.hpp"

namespace zm::worker {
namespace {

namespace fs = std::filesystem;
using zelmark::Zelmark;

constexpr const char* kChildRoot = "ZM_CRASH_CHILD_ROOT";
constexpr const char* kChildServers = "ZM_CRASH_CHILD_SERVERS";
constexpr const char* kChildStep = "ZM_CRASH_CHILD_STEP";
constexpr const char* kChildPipe = "ZM_CRASH_CHILD_PIPE";

// The child: breaks the Default wallet's coin of code 0. With a step named, it tells the parent
// through the pipe when it reaches that step and waits there to be killed.
TEST(CrashChild, Break) {
  const char* root = std::getenv(kChildRoot);
  if (!root) GTEST_SKIP() << "run by the crash tests only";
  config::ROOT_PATH.store(root);
  config::COIN_ID.store(6);
  std::vector<std::string> servers;
  std::string list = std::getenv(kChildServers);
  for (size_t p = 0; p <= list.size();) {
    size_t q = list.find(',', p);
    if (q == std::string::npos) q = list.size();
    servers.push_back(list.substr(p, q - p));
    p = q + 1;
  }
  config::LocalNovkas.store(std::optional<std::vector<std::string>>(servers));
  config::HTTP_MODE.store(false);
  config::SERIAL_MODE.store(false);
  novka::InitNOVKAList();
  for (int i = 0; i < novka::TOTAL_NOVKAS; i++) novka::NovkaList.SetActivePrimary(i);
  Context ctx;
  ASSERT_TRUE(wallets::Init(ctx));
  auto w = wallets::Load(ctx, "Default", true);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->ReadAllCoinContents(ctx));
  Worker wk;
  const int step = std::atoi(std::getenv(kChildStep));
  const int pipeFd = std::atoi(std::getenv(kChildPipe));
  wk.breakFault = [step, pipeFd](BreakStep s) -> Result<> {
    if (static_cast<int>(s) == step) {
      char b = 1;
      (void)!::write(pipeFd, &b, 1);
      for (;;) ::pause();
    }
    return {};
  };
  auto r = wk.Break(ctx, *w, 0);
  EXPECT_TRUE(r) << r.error().Message;
}

class BreakCrash : public testing::WalletFixture {
 protected:
  static void SetUpTestSuite() { started_ = net_.Start(); }
  static void TearDownTestSuite() { net_.Stop(); }
  void SetUp() override {
    if (!fs::exists(testnet_child::kTestnet)) GTEST_SKIP() << "test network not built";
    ASSERT_TRUE(started_) << "the test network did not start";
    WalletFixture::SetUp();
    net_.Reset();
    net_.UseIt();
    auto probe = novka::NewShowChange(nullptr).Run(ctx_, 1, 1);
    if (!probe) GTEST_SKIP() << "the test network has no change commands: " << probe.error().Message;
  }
  void TearDown() override {
    if (!started_) return;
    novka::InitNOVKAList();
    WalletFixture::TearDown();
  }

  // Runs the child; kills it when it reports the step (step >= 0) or after delayMs. Answers
  // whether the kill came before the child ended.
  bool RunAndKill(int step, int delayMs) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::string servers;
    auto local = config::LocalNovkas.load();
    for (const auto& a : local.value_or(std::vector<std::string>{})) servers += (servers.empty() ? "" : ",") + a;
    std::vector<std::string> env = {std::string(kChildRoot) + "=" + root_.string(),
                                    std::string(kChildServers) + "=" + servers,
                                    std::string(kChildStep) + "=" + std::to_string(step),
                                    std::string(kChildPipe) + "=" + std::to_string(fds[1])};
    for (char** e = environ; *e; e++) env.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=CrashChild.Break";
    std::vector<char*> argv = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (step >= 0) {
      char b = 0;
      (void)!::read(fds[0], &b, 1);  // the step reached, or the child ended (EOF)
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
    ::close(fds[0]);
    int st = 0;
    const bool running = ::waitpid(pid, &st, WNOHANG) == 0;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    return running;
  }

  // Every coin file of the wallet: (den, sn) -> folder -> record with numbers.
  std::map<std::pair<int, uint32_t>, std::map<std::string, Zelmark>> OnDisk() {
    std::map<std::pair<int, uint32_t>, std::map<std::string, Zelmark>> out;
    for (const char* f : wallets::WALLET_FOLDERS) {
      auto coins = w_.ReadCoinsInFolder(ctx_, f);
      if (!coins) continue;
      for (auto& c : coins->first) out[{c.Denomination, c.Sn}][f] = c;
    }
    return out;
  }

  // The servers hold these numbers for the coin (13 or more of 25).
  static bool Held(const Zelmark& c, bool pans) {
    auto ans = net_.Ans(c.Denomination, c.Sn);
    if (ans.size() != 25) return false;
    int agree = 0;
    for (int i = 0; i < 25; i++) agree += (pans ? c.Pans[i] : c.Ans[i]) == ans[i] ? 1 : 0;
    return agree >= 13;
  }

  // The checks after one kill; `what` names the moment.
  void Check(const Zelmark& broken, const std::string& what) {
    Reload();
    uint64_t value = 0;
    for (const auto& [k, where] : OnDisk()) {
      std::set<std::string> graded;
      for (const auto& [f, c] : where)
        if (f != wallets::FOLDER_LIMBO) graded.insert(f);
      EXPECT_LE(graded.size(), 1u) << what << ": coin " << k.first << ":" << k.second << " in " << graded.size()
                                   << " folders";
      if (k == std::pair<int, uint32_t>{broken.Denomination, broken.Sn}) {
        EXPECT_EQ(where.size(), 1u) << what << ": the broken coin in more than one folder";
        const auto& [f, c] = *where.begin();
        if (f == wallets::FOLDER_BANK && Held(c, false)) value += c.GetValue();
        continue;
      }
      // A new coin: good in Bank or Fracked, or recoverable from Limbo with its proposed numbers.
      bool counted = false;
      for (const auto& [f, c] : where) {
        const bool good = (f == wallets::FOLDER_BANK || f == wallets::FOLDER_FRACKED) && Held(c, false);
        const bool limbo = f == wallets::FOLDER_LIMBO && Held(c, true);
        if ((good || limbo) && !counted) {
          value += c.GetValue();
          counted = true;
        }
      }
      // A Limbo copy beside a filed coin must hold the same numbers the servers hold (repair
      // then finds the coin filed already); anything else would be a second, wrong coin.
      if (where.size() > 1 && where.contains(wallets::FOLDER_LIMBO)) {
        EXPECT_TRUE(Held(where.at(wallets::FOLDER_LIMBO), true)) << what << ": stale Limbo copy of " << k.second;
        limboBeside_++;
      }
    }
    EXPECT_EQ(value, broken.GetValue()) << what << ": the value the servers hold for the wallet's coins";
  }

  static inline testnet_child::Testnet net_;
  static inline bool started_ = false;
  int limboBeside_ = 0;
};

TEST_F(BreakCrash, KilledAtEveryStepAndAfterDelaysLosesNothing) {
  struct Moment {
    int step;
    int delayMs;
    std::string name;
  };
  std::vector<Moment> moments = {
      {static_cast<int>(BreakStep::LimboWritten), 0, "new coins in Limbo, nothing sent"},
      {static_cast<int>(BreakStep::ServersBroke), 0, "between the servers' answer and the filing"},
      {static_cast<int>(BreakStep::NewFiled), 0, "new coins filed, broken coin not moved"},
  };
  std::mt19937 rng(static_cast<unsigned>(std::getenv("ZM_CRASH_SEED") ? std::atoi(std::getenv("ZM_CRASH_SEED")) : 7));
  // The child needs some milliseconds to start and about as many for the break.
  for (int i = 0; i < 6; i++) {
    int d = std::uniform_int_distribution<int>(1, 30)(rng);
    moments.push_back({-1, d, "after " + std::to_string(d) + " ms"});
  }
  int killed = 0;
  uint32_t sn = 7000;
  for (const auto& m : moments) {
    fs::remove_all(Folder(""));
    ASSERT_TRUE(wallets::Init(ctx_));
    Reload();
    auto coin = AddCoin(0, ++sn);
    net_.Register(coin);
    killed += RunAndKill(m.step, m.delayMs) ? 1 : 0;
    Check(coin, m.name);
  }
  EXPECT_GE(killed, 3);
  std::cout << "break crash test: " << moments.size() << " moments, " << killed << " killed while running, "
            << limboBeside_ << " Limbo copies beside a filed coin\n";
}

}  // namespace
}  // namespace zm::worker
