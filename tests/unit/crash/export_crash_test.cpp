// The export killed with SIGKILL at every step and after random delays, for each export type: a
// child process (this test binary run again with one test selected) pays 7 of the Default
// wallet's 12 coins into a bin, zip or png file while the parent kills it. Afterwards the
// start-up's settling runs, and every coin is in exactly one place: a folder of the wallet
// (Bank, Fracked, Limbo, Suspect) or the one export file under its final name.
#include <gtest/gtest.h>

#include <random>

#include "exporter/exporter.hpp"
#include "netcrash.hpp"
#include "unpacker/unpacker.hpp"
#include "utils/readfile.hpp"

namespace zm::exporter {
namespace {

namespace fs = std::filesystem;

constexpr const char* kExportType = "ZM_CRASH_CHILD_EXPORT_TYPE";
constexpr const char* kExportFolder = "ZM_CRASH_CHILD_EXPORT_FOLDER";
// Steps below 10 are the export's own; this one stops the move into Sent after its first coin,
// and the last one waits once the export has ended.
constexpr int kFirstCoinMoved = 10;
constexpr int kAtEnd = 11;

// The child: exports 7 coins from Default, stopping at the step named (-1: none).
TEST(ExportCrashChild, Export) {
  int step = -1;
  if (!crash::ChildSetUp(step)) GTEST_SKIP() << "run by the crash tests only";
  Context ctx;
  ASSERT_TRUE(wallets::Init(ctx));
  auto w = wallets::Load(ctx, "Default", true);
  ASSERT_TRUE(w);
  auto ex = New(nullptr);
  ASSERT_TRUE(ex) << ex.error().Message;
  ex->atStep = [step](ExportStep s) {
    if (static_cast<int>(s) == step) crash::ReachedAndWait();
  };
  if (step == kFirstCoinMoved)
    wallets::SetMoveFaultForTesting([](wallets::MoveStep s) -> Result<> {
      if (s == wallets::MoveStep::FirstMoved) crash::ReachedAndWait();
      return {};
    });
  auto r = ex->Export(ctx, *w, 700000000, "crash", std::getenv(kExportFolder), std::getenv(kExportType));
  EXPECT_TRUE(r) << r.error().Message;
  if (step == kAtEnd) crash::ReachedAndWait();
}

class ExportCrash : public crash::NetCrash {
 protected:
  // The coins of every file under a final name in the folder; hidden files are counted apart.
  std::vector<zelmark::Zelmark> Paid(const fs::path& out, int& hidden) {
    std::vector<zelmark::Zelmark> coins;
    hidden = 0;
    for (const auto& e : fs::directory_iterator(out)) {
      const std::string n = e.path().filename().string();
      if (n[0] == '.') {
        hidden++;
        continue;
      }
      auto data = utils::ReadRequestFile(e.path().string());
      EXPECT_TRUE(data) << n;
      if (!data) continue;
      auto got = unpacker::MainUnpacker::New().Unpack(ctx_, *data);
      EXPECT_TRUE(got) << n << ": " << (got ? "" : got.error().Message);
      if (got) coins.insert(coins.end(), got->begin(), got->end());
    }
    return coins;
  }
};

TEST_F(ExportCrash, KilledAtEveryStepAndAfterDelaysPaysEachCoinOnce) {
  struct Moment {
    int step;
    int delayMs;
    std::string name;
  };
  std::vector<Moment> moments = {
      {static_cast<int>(ExportStep::FileWritten), 0, "file written under its temporary name"},
      {kFirstCoinMoved, 0, "one coin in Sent, the others in Bank"},
      {static_cast<int>(ExportStep::CoinsInSent), 0, "coins in Sent, the file not named"},
      {static_cast<int>(ExportStep::Placed), 0, "file named, no copy or transaction"},
      {kAtEnd, 0, "after the export"},
  };
  std::mt19937 rng(static_cast<unsigned>(std::getenv("ZM_CRASH_SEED") ? std::atoi(std::getenv("ZM_CRASH_SEED")) : 7));
  for (int i = 0; i < 4; i++) {
    int d = std::uniform_int_distribution<int>(5, 120)(rng);
    moments.push_back({-2, d, "after " + std::to_string(d) + " ms"});
  }
  const fs::path assets = fs::path(ZM_BINARY_DIR) / "backassets";
  int killed = 0;
  uint32_t sn = 9000;
  for (const char* type : {TYPE_BIN, TYPE_ZIP, TYPE_PNG}) {
    ::setenv(kExportType, type, 1);
    for (const auto& m : moments) {
      const std::string what = std::string(type) + ", " + m.name;
      fs::remove_all(Folder(""));
      ASSERT_TRUE(wallets::Init(ctx_));
      Reload();
      fs::create_directories(root_ / "Templates");
      for (const auto& e : fs::directory_iterator(assets))
        fs::copy_file(e.path(), root_ / "Templates" / e.path().filename(), fs::copy_options::skip_existing);
      const fs::path out = root_ / "out";
      fs::remove_all(out);
      fs::create_directories(out);
      ::setenv(kExportFolder, out.c_str(), 1);
      std::map<std::pair<int, uint32_t>, zelmark::Zelmark> all;
      for (int i = 0; i < 12; i++) {
        auto c = AddCoin(0, ++sn);
        net_.Register(c);
        all[{c.Denomination, c.Sn}] = c;
      }
      const bool running = RunAndKill("ExportCrashChild.Export", m.step == -2 ? -1 : m.step, m.step == -2 ? m.delayMs : 0);
      if (m.step != -2) {
        EXPECT_TRUE(running) << what << ": the child ended before the step";
      }
      killed += running ? 1 : 0;

      // The restart's settling.
      wallets::SettleTemporaries(ctx_);
      SettleExportFolder(ctx_);

      Reload();
      int hidden = 0;
      std::map<std::pair<int, uint32_t>, std::vector<std::string>> where;
      for (const auto& [k, folders] : OnDisk())
        for (const auto& [f, c] : folders)
          if (f == wallets::FOLDER_BANK || f == wallets::FOLDER_FRACKED || f == wallets::FOLDER_LIMBO ||
              f == wallets::FOLDER_SUSPECT)
            where[k].push_back(f);
      const auto paid = Paid(out, hidden);
      for (const auto& c : paid) where[{c.Denomination, c.Sn}].push_back("export file");
      EXPECT_EQ(hidden, 0) << what << ": a temporary is left in the export folder";
      for (const auto& [k, c] : all) {
        ASSERT_TRUE(Held(c, false));
        std::string places;
        for (const auto& p : where[k]) places += " " + p;
        EXPECT_EQ(where[k].size(), 1u) << what << ": coin " << k.second << " in" << places;
      }
      EXPECT_TRUE(paid.empty() || paid.size() == 7u) << what << ": " << paid.size() << " coins paid";
      if (m.step == static_cast<int>(ExportStep::FileWritten)) {
        EXPECT_TRUE(paid.empty()) << what;
      }
      if (m.step >= static_cast<int>(ExportStep::CoinsInSent)) {
        EXPECT_EQ(paid.size(), 7u) << what;
      }
      for (const char* f : wallets::WALLET_FOLDERS)
        for (const auto& n : worker::testing::Names(Folder(f)))
          EXPECT_NE(n[0], '.') << what << ": " << f << "/" << n << " left";
    }
  }
  ::unsetenv(kExportType);
  ::unsetenv(kExportFolder);
  EXPECT_GE(killed, 12);
  std::cout << "export crash test: " << 3 * moments.size() << " moments, " << killed << " killed while running\n";
}

}  // namespace
}  // namespace zm::exporter
