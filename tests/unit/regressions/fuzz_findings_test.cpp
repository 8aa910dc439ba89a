// Inputs the fuzz targets (fuzz/) found to break a reader, kept so they stay fixed. Each case
// names the target that found it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "transactions/transactions.hpp"
#include "wallets/wallets.hpp"

namespace zm {
namespace {

namespace fs = std::filesystem;

// fuzz_wallet_files: a transactions.csv time in seconds that the clock's nanoseconds cannot hold
// overflowed a signed multiplication (UBSan) while the log was read.
TEST(FuzzFindings, TransactionTimeOutOfClockRange) {
  struct Case {
    const char* line;
    bool positive;
  };
  const Case cases[] = {
      {"m,173202121385,5,-,Import,x,0", true},
      {"m,9223372036854775807,5,-,Import,x,0", true},
      {"m,-9223372036854775807,5,-,Import,x,0", false},
  };
  for (const auto& c : cases) {
    auto t = transactions::ParseLine(c.line);
    ASSERT_TRUE(t) << c.line;
    EXPECT_EQ(t->Amount, 5u);
    EXPECT_EQ(t->Datetime.time_since_epoch().count() > 0, c.positive) << c.line;
    // The clamped time writes and reads back to itself.
    std::string out = transactions::FormatLine(*t);
    auto back = transactions::ParseLine(std::string_view(out).substr(0, out.size() - 1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Datetime, t->Datetime);
  }
}

// fuzz_wallet_files: unopened.db lines whose code could never be written back (empty, CR, NUL)
// were loaded, and then every sync of the list failed with "Invalid locker code".
TEST(FuzzFindings, UnopenedLinesThatCannotBeWrittenBackAreSkipped) {
  const fs::path root = fs::temp_directory_path() / ("zm-regr-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const auto savedRoot = config::ROOT_PATH.load();
  const auto savedCoin = config::COIN_ID.load();
  config::ROOT_PATH.store(root.string());
  config::COIN_ID.store(6);
  {
    ASSERT_TRUE(wallets::Init({}));
    auto w = wallets::Load({}, "Default", false);
    ASSERT_TRUE(w) << w.error().Message;
    auto path = w->GetUnopenedLockersFilePath();
    ASSERT_TRUE(path);
    static constexpr char kFile[] = "GOODCODE1,1732021387\nA\rc65,100000000\n,17\nX\0Y,1\nGOOD2,5\r\n";
    std::ofstream(*path, std::ios::binary) << std::string(kFile, sizeof kFile - 1);
    ASSERT_TRUE(w->LoadUnopenedLockers({}));
    ASSERT_TRUE(w->UnopenedLockers);
    EXPECT_EQ(*w->UnopenedLockers, (std::vector<std::string>{"GOODCODE1", "GOOD2"}));
    EXPECT_TRUE(w->SyncUnopenedLockerCodes({}, *w->UnopenedLockers));
  }
  config::ROOT_PATH.store(savedRoot);
  config::COIN_ID.store(savedCoin);
  fs::remove_all(root);
}

}  // namespace
}  // namespace zm
