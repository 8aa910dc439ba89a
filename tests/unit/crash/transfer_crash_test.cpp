// The transfer killed with SIGKILL after its first coin moved, at its end and after random delays:
// a child process (this test binary run again with one test selected) transfers every coin of the
// Default wallet to Savings while the parent kills it. Afterwards every coin lies in exactly one
// folder of the two wallets, with the numbers it had.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>

#include "../worker/fixture.hpp"
#include "child.hpp"
#include "transfer/transfer.hpp"

namespace zm::transfer {
namespace {

namespace fs = std::filesystem;
using zelmark::Zelmark;

constexpr const char* kRoot = "ZM_TRANSFER_CHILD_ROOT";
constexpr const char* kStep = "ZM_TRANSFER_CHILD_STEP";
constexpr int kCoins = 150;

// The child: transfers every coin, stopping after the first coin moved (step 1), waiting at the
// end (step 0) or running on (-1).
TEST(TransferCrashChild, Transfer) {
  const char* root = std::getenv(kRoot);
  if (!root) GTEST_SKIP() << "run by the crash tests only";
  config::ROOT_PATH.store(root);
  config::COIN_ID.store(6);
  Context ctx;
  ASSERT_TRUE(wallets::Init(ctx));
  const int step = std::atoi(std::getenv(kStep));
  if (step == 1)
    wallets::SetMoveFaultForTesting([](wallets::MoveStep s) -> Result<> {
      if (s == wallets::MoveStep::FirstMoved) crash::ReachedAndWait();
      return {};
    });
  auto src = wallets::Load(ctx, "Default", true);
  auto dst = wallets::Load(ctx, "Savings", true);
  ASSERT_TRUE(src && dst);
  auto t = New(nullptr);
  auto r = t.TransferCoins(ctx, *src, *dst, kCoins * 100000000ull, "crash");
  EXPECT_TRUE(r) << r.error().Message;
  if (step == 0) crash::ReachedAndWait();
}

class TransferCrash : public worker::testing::WalletFixture {};

TEST_F(TransferCrash, KilledAtAnyMomentLeavesEachCoinInOneFolderOfOneWallet) {
  struct Moment {
    int step;  // 1, 0 as the child takes them; -1: killed after delayMs
    int delayMs;
    std::string name;
  };
  std::vector<Moment> moments = {{1, 0, "one coin moved"}, {0, 0, "after the transfer"}};
  for (int d : crash::RandomDelays(5, 4, 20, 200)) moments.push_back({-1, d, "after " + std::to_string(d) + " ms"});
  int killed = 0;
  for (const auto& m : moments) {
    fs::remove_all(locations::DefaultLocation());
    ASSERT_TRUE(wallets::Init(ctx_));
    ASSERT_TRUE(wallets::CreateWallet(ctx_, "Savings", "", ""));
    Reload();
    std::map<uint32_t, std::array<zelmark::AN, 25>> before;
    for (int i = 0; i < kCoins; i++) {
      auto c = AddCoin(0, 1000 + static_cast<uint32_t>(i));
      before[c.Sn] = c.Ans;
    }
    const bool running = crash::RunChildAndKill(
        "TransferCrashChild.Transfer",
        {std::string(kRoot) + "=" + root_.string(), std::string(kStep) + "=" + std::to_string(m.step)}, m.step >= 0,
        m.delayMs);
    if (m.step >= 0) {
      EXPECT_TRUE(running) << m.name << ": the child ended before the step";
    }
    killed += running ? 1 : 0;

    std::map<uint32_t, std::vector<std::string>> where;
    for (const char* name : {"Default", "Savings"}) {
      auto w = wallets::Load(ctx_, name, false);
      ASSERT_TRUE(w) << m.name;
      for (const char* f : wallets::WALLET_FOLDERS) {
        auto coins = w->ReadCoinsInFolder(ctx_, f);
        if (!coins) continue;
        EXPECT_EQ(coins->second, 0u) << m.name << ": unreadable coins in " << name << "/" << f;
        for (const auto& c : coins->first) {
          where[c.Sn].push_back(std::string(name) + "/" + f);
          EXPECT_EQ(c.Ans, before[c.Sn]) << m.name << ": coin " << c.Sn << " changed its numbers";
        }
      }
    }
    EXPECT_EQ(where.size(), before.size()) << m.name << ": coins lost";
    for (const auto& [sn, folders] : where) {
      std::string list;
      for (const auto& f : folders) list += " " + f;
      EXPECT_EQ(folders.size(), 1u) << m.name << ": coin " << sn << " in" << list;
      EXPECT_TRUE(list == " Default/Bank" || list == " Savings/Bank") << m.name << ": coin " << sn << " in" << list;
    }
    if (m.step == 0) {
      EXPECT_EQ(worker::testing::Names(locations::DefaultLocation() + "/Savings/Bank").size(), size_t{kCoins});
    }
  }
  std::cout << "transfer crash test: " << moments.size() << " moments, " << killed << " killed while running\n";
}

}  // namespace
}  // namespace zm::transfer
