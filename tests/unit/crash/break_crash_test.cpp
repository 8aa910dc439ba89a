// Change making killed with SIGKILL at several moments: a child process (this test binary run
// again with one test selected) breaks a coin against the test network while the parent kills
// it, at each step of the break (the child stops at the step and the parent kills it there) and
// after a few delays. Afterwards no value is lost or doubled: the coins whose numbers the servers
// hold add up to the coin broken, and every coin, old or new, lies in exactly one folder (a new
// coin not yet filed in Limbo with the numbers the servers hold, for repair).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "netcrash.hpp"
#include "worker/worker.hpp"

namespace zm::worker {
namespace {

namespace fs = std::filesystem;
using zelmark::Zelmark;

// The child: breaks the Default wallet's coin of code 0. With a step named, it tells the parent
// through the pipe when it reaches that step and waits there to be killed.
TEST(CrashChild, Break) {
  int step = -1;
  if (!crash::ChildSetUp(step)) GTEST_SKIP() << "run by the crash tests only";
  Context ctx;
  ASSERT_TRUE(wallets::Init(ctx));
  auto w = wallets::Load(ctx, "Default", true);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->ReadAllCoinContents(ctx));
  Worker wk;
  wk.breakFault = [step](BreakStep s) -> Result<> {
    if (static_cast<int>(s) == step) crash::ReachedAndWait();
    return {};
  };
  auto r = wk.Break(ctx, *w, 0);
  EXPECT_TRUE(r) << r.error().Message;
}

class BreakCrash : public crash::NetCrash {
 protected:
  // The checks after one kill; `what` names the moment. Every coin, old or new, lies in exactly
  // one folder (a Limbo copy beside a graded copy counts as two), and the coins whose numbers
  // the servers hold add up to the coin broken.
  void Check(const Zelmark& broken, const std::string& what) {
    Reload();
    uint64_t value = 0;
    for (const auto& [k, where] : OnDisk()) {
      std::string folders;
      for (const auto& [f, c] : where) folders += " " + f;
      EXPECT_EQ(where.size(), 1u) << what << ": coin " << k.first << ":" << k.second << " in" << folders;
      if (k == std::pair<int, uint32_t>{broken.Denomination, broken.Sn}) {
        const auto& [f, c] = *where.begin();
        EXPECT_TRUE(f == wallets::FOLDER_BANK || f == wallets::FOLDER_SENT) << what << ": the broken coin in " << f;
        if (f == wallets::FOLDER_BANK && Held(c, false)) value += c.GetValue();
        continue;
      }
      // A new coin.
      value += HeldValue(where);
    }
    EXPECT_EQ(value, broken.GetValue()) << what << ": the value the servers hold for the wallet's coins";
  }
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
      {static_cast<int>(BreakStep::NewRewritten), 0, "Limbo copies rewritten, none moved"},
      {static_cast<int>(BreakStep::NewPartlyFiled), 0, "one new coin moved, nine in Limbo"},
      {static_cast<int>(BreakStep::NewFiled), 0, "new coins filed, broken coin not moved"},
      {static_cast<int>(BreakStep::OldMoved), 0, "broken coin in Sent, record not refreshed"},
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
    const bool running = RunAndKill("CrashChild.Break", m.step, m.delayMs);
    // The child waits at a named step until it is killed: it must have got there.
    if (m.step >= 0) {
      EXPECT_TRUE(running) << m.name << ": the break ended before the step";
    }
    killed += running ? 1 : 0;
    Check(coin, m.name);
  }
  EXPECT_GE(killed, 6);
  std::cout << "break crash test: " << moments.size() << " moments, " << killed << " killed while running\n";
}

}  // namespace
}  // namespace zm::worker
