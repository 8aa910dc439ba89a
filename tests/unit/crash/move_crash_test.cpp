// Coins moved between a wallet's folders, killed with SIGKILL at each step of the move and at the
// end: a child process (this test binary run again with one test selected) moves coins into Sent,
// or files regraded coins into other folders, while the parent kills it. Afterwards every coin
// lies in exactly one folder and holds numbers it held before or was given by the regrading.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "../worker/fixture.hpp"
#include "child.hpp"

namespace zm::worker {
namespace {

namespace fs = std::filesystem;
using zelmark::Zelmark;

constexpr const char* kMoveRoot = "ZM_MOVE_CHILD_ROOT";
constexpr const char* kMoveKind = "ZM_MOVE_CHILD_KIND";
constexpr const char* kMoveStep = "ZM_MOVE_CHILD_STEP";

// Into Sent: coins of Bank and Fracked. Regrading: Limbo coins passed by every server (their
// proposed numbers become their numbers, so their files change), Bank coins failed by one server
// (to Fracked) and Fracked coins passed by all (to Bank).
Result<> RunMove(const Context& ctx, const wallets::Wallet& w, const std::string& kind) {
  if (kind == "sent") {
    std::vector<Zelmark> coins;
    for (const char* f : {wallets::FOLDER_BANK, wallets::FOLDER_FRACKED}) {
      auto in = w.ReadCoinsInFolder(ctx, f);
      if (!in) return std::unexpected(in.error());
      for (auto& c : in->first) coins.push_back(std::move(c));
    }
    return w.SetCoinsFolder(ctx, coins, wallets::FOLDER_SENT);
  }
  std::vector<Zelmark> coins;
  for (const char* f : {wallets::FOLDER_LIMBO, wallets::FOLDER_BANK, wallets::FOLDER_FRACKED}) {
    auto in = w.ReadCoinsInFolder(ctx, f);
    if (!in) return std::unexpected(in.error());
    for (auto& c : in->first) {
      for (int i = 0; i < zelmark::TOTAL_NOVKAS; i++) c.SetDetectStatus(i, zelmark::StatusPass);
      if (std::string(f) == wallets::FOLDER_BANK) c.SetDetectStatus(3, zelmark::StatusFail);
      if (std::string(f) == wallets::FOLDER_LIMBO) c.SetAnsToPansIfPassed();
      c.SetPownStringFromDetectStatus();
      c.Grade();
      coins.push_back(std::move(c));
    }
  }
  return w.UpdateStatus(ctx, coins);
}

// The child: the move named by the environment, stopped at the step it names (-1: none).
TEST(MoveCrashChild, Move) {
  const char* root = std::getenv(kMoveRoot);
  if (!root) GTEST_SKIP() << "run by the crash tests only";
  config::ROOT_PATH.store(root);
  config::COIN_ID.store(6);
  Context ctx;
  ASSERT_TRUE(wallets::Init(ctx));
  auto w = wallets::Load(ctx, "Default", false);
  ASSERT_TRUE(w);
  const int step = std::atoi(std::getenv(kMoveStep));
  wallets::SetMoveFaultForTesting([step](wallets::MoveStep s) -> Result<> {
    if (static_cast<int>(s) == step) crash::ReachedAndWait();
    return {};
  });
  auto r = RunMove(ctx, *w, std::getenv(kMoveKind));
  EXPECT_TRUE(r) << r.error().Message;
  if (step < 0) crash::ReachedAndWait();
}

class MoveCrash : public testing::WalletFixture {
 protected:
  // Numbers each coin may hold afterwards: its own, or (Limbo coins) its proposed ones.
  std::map<uint32_t, std::vector<std::array<zelmark::AN, 25>>> allowed_;

  void Seed(bool withLimbo) {
    allowed_.clear();
    uint32_t sn = 100;
    for (const char* f : {wallets::FOLDER_BANK, wallets::FOLDER_FRACKED}) {
      for (int i = 0; i < 3; i++) {
        auto c = AddCoin(static_cast<uint8_t>(i), ++sn, f);
        allowed_[c.Sn] = {c.Ans};
      }
    }
    if (!withLimbo) return;
    for (int i = 0; i < 3; i++) {
      auto c = zelmark::NewFromData(6, 1, ++sn, std::string(25, 'u'));
      c.GenerateMyPans();
      ASSERT_TRUE(w_.SaveCoinWithPans(ctx_, c, wallets::FOLDER_LIMBO));
      allowed_[c.Sn] = {c.Ans, c.Pans};
    }
  }

  void Check(const std::string& what) {
    std::map<uint32_t, std::vector<std::string>> where;
    for (const char* f : wallets::WALLET_FOLDERS) {
      auto coins = w_.ReadCoinsInFolder(ctx_, f);
      if (!coins) continue;
      for (auto& c : coins->first) {
        where[c.Sn].push_back(f);
        const auto& ok = allowed_[c.Sn];
        EXPECT_NE(std::find(ok.begin(), ok.end(), c.Ans), ok.end()) << what << ": coin " << c.Sn << " in " << f
                                                                    << " holds numbers it never had";
      }
    }
    EXPECT_EQ(where.size(), allowed_.size()) << what << ": coins lost";
    for (const auto& [sn, folders] : where) {
      std::string list;
      for (const auto& f : folders) list += " " + f;
      EXPECT_EQ(folders.size(), 1u) << what << ": coin " << sn << " in" << list;
    }
  }
};

TEST_F(MoveCrash, KilledAtEveryStepOfAMoveIntoSentAndARegradingLeavesEachCoinInOneFolder) {
  struct Moment {
    std::string kind;
    int step;
  };
  const std::vector<Moment> moments = {
      {"sent", static_cast<int>(wallets::MoveStep::Rewritten)},
      {"sent", static_cast<int>(wallets::MoveStep::FirstMoved)},
      {"sent", -1},
      {"regrade", static_cast<int>(wallets::MoveStep::Rewritten)},
      {"regrade", static_cast<int>(wallets::MoveStep::FirstMoved)},
      {"regrade", -1},
  };
  for (const auto& m : moments) {
    const std::string what = m.kind + " killed at step " + std::to_string(m.step);
    fs::remove_all(Folder(""));
    ASSERT_TRUE(wallets::Init(ctx_));
    Reload();
    Seed(m.kind == "regrade");
    const bool running = crash::RunChildAndKill("MoveCrashChild.Move",
                                                {std::string(kMoveRoot) + "=" + root_.string(),
                                                 std::string(kMoveKind) + "=" + m.kind,
                                                 std::string(kMoveStep) + "=" + std::to_string(m.step)},
                                                true, 0);
    EXPECT_TRUE(running) << what << ": the child ended before the step";
    Reload();
    Check(what);
    if (m.step < 0 && m.kind == "sent") {
      EXPECT_EQ(testing::Names(Folder(wallets::FOLDER_SENT)).size(), 6u) << what;
    }
    if (m.step < 0 && m.kind == "regrade") {
      EXPECT_TRUE(testing::Names(Folder(wallets::FOLDER_LIMBO)).empty()) << what;
      EXPECT_EQ(testing::Names(Folder(wallets::FOLDER_FRACKED)).size(), 3u) << what;
      EXPECT_EQ(testing::Names(Folder(wallets::FOLDER_BANK)).size(), 6u) << what;
    }
  }
}

}  // namespace
}  // namespace zm::worker
