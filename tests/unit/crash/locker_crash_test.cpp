// The locker store killed with SIGKILL: a child process (this test binary run again with one test
// selected) stores three of the Default wallet's four coins in a locker against the test network
// while the parent kills it, when the servers have answered the store and before anything is
// filed, and after a few delays. After a fix every coin the servers hold is in exactly one place:
// a wallet folder or the locker, whose code is then in unopened.db.
#include <gtest/gtest.h>

#include <cstdlib>


#include "locker/locker.hpp"
#include "netcrash.hpp"

namespace zm::locker {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t COIN = 100'000'000;
const std::string kCrashCode = "CRS-2345";

// The child: stores 3 coins under the code (or all 4 with ZM_CRASH_STORE_ALL set, which the
// store moves by name, as the detect pass went over those very coins), stopping at the step
// named (-1: none).
TEST(CrashChild, Store) {
  int step = -1;
  if (!crash::ChildSetUp(step)) GTEST_SKIP() << "run by the crash tests only";
  Context ctx;
  ASSERT_TRUE(wallets::Init(ctx));
  Locker l;
  l.storeFault = [step](StoreStep s) -> Result<> {
    if (static_cast<int>(s) == step) crash::ReachedAndWait();
    return {};
  };
  const uint64_t coins = std::getenv("ZM_CRASH_STORE_ALL") ? 4 : 3;
  auto r = l.StoreSum(ctx, "Default", coins * COIN, "", kCrashCode);
  EXPECT_TRUE(r) << r.error().Message;
}

class StoreCrash : public crash::NetCrash {};

TEST_F(StoreCrash, KilledAtEveryStepAndAfterDelaysLosesNothing) {
  const auto moments = crash::WithDelays({
      {static_cast<int>(StoreStep::InLimbo), 0, "code recorded, coins in Limbo, nothing sent"},
      {static_cast<int>(StoreStep::Stored), 0, "the servers stored the coins, nothing filed"},
  }, 13, 8, 1, 15);
  int killed = 0;
  uint32_t sn = 9000;
  for (const bool all : {false, true})
    for (const auto& m : moments) {
      const std::string what = m.name + (all ? " (every coin)" : "");
      fs::remove_all(Folder(""));
      ASSERT_TRUE(wallets::Init(ctx_));
      net_.Reset();
      Reload();
      for (int i = 0; i < 4; i++) net_.Register(AddCoin(0, ++sn));
      const bool running = RunAndKill("CrashChild.Store", m.step, m.delayMs,
                                      all ? std::vector<std::string>{"ZM_CRASH_STORE_ALL=1"} : std::vector<std::string>{});
      if (m.step >= 0) {
        EXPECT_TRUE(running) << what << ": the store ended before the step";
      }
      killed += running ? 1 : 0;
      ExpectCrashInvariant(what, {kCrashCode});
    }
  EXPECT_GE(killed, 8);
  std::cout << "locker store crash test: " << 2 * moments.size() << " moments, " << killed << " killed while running\n";
}

}  // namespace
}  // namespace zm::locker
