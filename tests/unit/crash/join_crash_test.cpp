// The join killed with SIGKILL at several moments: a child process (this test binary run again
// with one test selected) joins ten of the Default wallet's 21 coins against the test network
// while the parent kills it, at each step of the join and after a few delays. Afterwards every
// coin, old or new, lies in exactly one folder, and the coins whose numbers the servers hold are
// worth what the 21 were (the new coin, until filed, in Limbo with the numbers the servers hold).
#include <gtest/gtest.h>

#include <set>

#include "health/health.hpp"
#include "netcrash.hpp"

namespace zm::join {
namespace {

namespace fs = std::filesystem;
using zelmark::Zelmark;

// The child: joins in the Default wallet, stopping at the step named (-1: none).
TEST(CrashChild, Join) {
  int step = -1;
  if (!crash::ChildSetUp(step)) GTEST_SKIP() << "run by the crash tests only";
  Context ctx;
  ASSERT_TRUE(wallets::Init(ctx));
  auto h = health::New(nullptr, nullptr);
  h.joinFault = [step](JoinStep s) -> Result<> {
    if (static_cast<int>(s) == step) crash::ReachedAndWait();
    return {};
  };
  auto r = h.Join(ctx, "Default");
  EXPECT_TRUE(r) << r.error().Message;
}

class JoinCrash : public crash::NetCrash {};

TEST_F(JoinCrash, KilledAtEveryStepAndAfterDelaysLosesNothing) {
  const auto moments = crash::WithDelays({
      {static_cast<int>(JoinStep::LimboWritten), 0, "new coin in Limbo, nothing sent"},
      {static_cast<int>(JoinStep::OldInLimbo), 0, "the ten in Limbo too, nothing sent"},
      {static_cast<int>(JoinStep::ServersJoined), 0, "between the servers' answer and the filing"},
      {static_cast<int>(JoinStep::NewRewritten), 0, "Limbo copy rewritten, not moved"},
      {static_cast<int>(JoinStep::NewFiled), 0, "new coin filed, the ten not moved"},
      {static_cast<int>(JoinStep::OldMoved), 0, "the ten in Sent"},
  }, 11, 6, 5, 150);
  int killed = 0;
  uint32_t sn = 8000;
  for (const auto& m : moments) {
    fs::remove_all(Folder(""));
    ASSERT_TRUE(wallets::Init(ctx_));
    net_.Reset();
    Reload();
    std::set<uint32_t> old;
    uint64_t before = 0;
    for (int i = 0; i < 21; i++) {
      auto c = AddCoin(0, ++sn);
      net_.Register(c);
      old.insert(c.Sn);
      before += c.GetValue();
    }
    const bool running = RunAndKill("CrashChild.Join", m.step, m.delayMs);
    if (m.step >= 0) {
      EXPECT_TRUE(running) << m.name << ": the join ended before the step";
    }
    killed += running ? 1 : 0;

    Reload();
    uint64_t value = 0;
    for (const auto& [k, where] : OnDisk()) {
      std::string folders;
      for (const auto& [f, c] : where) folders += " " + f;
      EXPECT_EQ(where.size(), 1u) << m.name << ": coin " << k.first << ":" << k.second << " in" << folders;
      if (k.first == 0 && old.count(k.second)) {
        const auto& [f, c] = *where.begin();
        EXPECT_TRUE(f == wallets::FOLDER_BANK || f == wallets::FOLDER_LIMBO || f == wallets::FOLDER_SENT)
            << m.name << ": an old coin in " << f;
        if ((f == wallets::FOLDER_BANK || f == wallets::FOLDER_LIMBO) && Held(c, false)) value += c.GetValue();
        continue;
      }
      value += HeldValue(where);
    }
    EXPECT_EQ(value, before) << m.name << ": the value the servers hold for the wallet's coins";
    // No coin the servers retired is left in Bank once the wallet is fixed.
    ExpectCrashInvariant(m.name);
  }
  EXPECT_GE(killed, 5);
  std::cout << "join crash test: " << moments.size() << " moments, " << killed << " killed while running\n";
}

}  // namespace
}  // namespace zm::join
