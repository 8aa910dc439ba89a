// The health check killed with SIGKILL at each step of its filing and after random delays: a child
// process (this test binary run again with one test selected) checks the Default wallet, whose
// coins the servers pass, frack or call counterfeit, while the parent kills it. Afterwards every
// coin lies in exactly one folder with the numbers it had; after a whole run each is filed by its
// grade.
#include <gtest/gtest.h>

#include "health/health.hpp"
#include "netcrash.hpp"

namespace zm::health {
namespace {

namespace fs = std::filesystem;
using zelmark::Zelmark;

constexpr int kAtEnd = 10;

// The child: a health check of Default, stopping at the filing step named, or at its end.
TEST(CrashChild, Health) {
  int step = -1;
  if (!crash::ChildSetUp(step)) GTEST_SKIP() << "run by the crash tests only";
  Context ctx;
  ASSERT_TRUE(wallets::Init(ctx));
  wallets::SetMoveFaultForTesting([step](wallets::MoveStep s) -> Result<> {
    if (static_cast<int>(s) == step) crash::ReachedAndWait();
    return {};
  });
  auto h = New(nullptr, nullptr);
  auto r = h.HealthCheck(ctx, "Default");
  EXPECT_TRUE(r) << r.error().Message;
  if (step == kAtEnd) crash::ReachedAndWait();
}

class HealthCrash : public crash::NetCrash {};

TEST_F(HealthCrash, KilledAtEveryStepOfTheFilingAndAfterDelaysLeavesEachCoinInOneFolder) {
  struct Moment {
    int step;
    int delayMs;
    std::string name;
  };
  std::vector<Moment> moments = {
      {static_cast<int>(wallets::MoveStep::Rewritten), 0, "moved coins rewritten, none moved"},
      {static_cast<int>(wallets::MoveStep::FirstMoved), 0, "one coin moved"},
      {kAtEnd, 0, "after the check"},
  };
  for (int d : crash::RandomDelays(13, 4, 40, 250)) moments.push_back({-1, d, "after " + std::to_string(d) + " ms"});
  // Per coin: how many servers hold other numbers (0 passes, 1 fracks, 25 is counterfeit).
  const std::vector<int> others = {0, 0, 1, 1, 1, 1, 1, 1, 25, 25};
  int killed = 0;
  uint32_t sn = 7000;
  for (const auto& m : moments) {
    fs::remove_all(Folder(""));
    ASSERT_TRUE(wallets::Init(ctx_));
    Reload();
    std::map<uint32_t, std::array<zelmark::AN, 25>> before;
    std::map<uint32_t, std::string> graded;
    for (int i = 0; i < 40; i++) {
      auto c = AddCoin(1, ++sn);
      const int n = others[static_cast<size_t>(i) % others.size()];
      nlohmann::json ans = nlohmann::json::array();
      for (int k = 0; k < 25; k++) ans.push_back(k < n ? std::string(32, 'a') : zelmark::AnHex(c.Ans[k]));
      net_.Post("/coins", {{"coins", {{{"den", 1}, {"sn", c.Sn}, {"ans", ans}, {"shard", 3}}}}});
      before[c.Sn] = c.Ans;
      graded[c.Sn] = n == 0 ? wallets::FOLDER_BANK : n == 1 ? wallets::FOLDER_FRACKED : wallets::FOLDER_COUNTERFEIT;
    }
    const bool running = RunAndKill("CrashChild.Health", m.step, m.delayMs);
    if (m.step >= 0) {
      EXPECT_TRUE(running) << m.name << ": the check ended before the step";
    }
    killed += running ? 1 : 0;

    Reload();
    const auto disk = OnDisk();
    EXPECT_EQ(disk.size(), before.size()) << m.name << ": coins lost";
    for (const auto& [k, where] : disk) {
      std::string folders;
      for (const auto& [f, c] : where) folders += " " + f;
      EXPECT_EQ(where.size(), 1u) << m.name << ": coin " << k.second << " in" << folders;
      const auto& [f, c] = *where.begin();
      EXPECT_EQ(c.Ans, before[k.second]) << m.name << ": coin " << k.second << " changed its numbers";
      if (m.step == kAtEnd) {
        EXPECT_EQ(f, graded[k.second]) << m.name << ": coin " << k.second;
      } else {
        EXPECT_TRUE(f == wallets::FOLDER_BANK || f == graded[k.second]) << m.name << ": coin " << k.second << " in " << f;
      }
    }
  }
  EXPECT_GE(killed, 3);
}

}  // namespace
}  // namespace zm::health
