// An export whose move into Sent fails puts the coins back and removes the files it wrote, so no
// file holds coins the wallet still counts; a taken name refuses before anything moves.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "../worker/fixture.hpp"
#include "exporter/exporter.hpp"
#include "locations/durable.hpp"
#include "transfer/transfer.hpp"

namespace zm::exporter {
namespace {

namespace fs = std::filesystem;
using worker::testing::Names;

std::vector<zelmark::Zelmark> AllCoins(const wallets::Wallet& w) {
  std::vector<zelmark::Zelmark> out;
  for (auto& [d, list] : w.CoinsByDenomination) {
    auto read = w.ReadListed({}, list);
    EXPECT_TRUE(read);
    if (read) out.insert(out.end(), read->begin(), read->end());
  }
  return out;
}

class ExportMove : public worker::testing::WalletFixture {
 protected:
  std::vector<zelmark::Zelmark> Coins() { return AllCoins(w_); }
};

TEST_F(ExportMove, FailedMoveToSentRestoresTheCoinsAndRemovesTheFiles) {
  AddCoins(0, 3, 10);
  Reload();
  const fs::path out = root_ / "out";
  fs::create_directories(out);
  Exporter ex;
  auto coins = Coins();
  wallets::SetMoveFaultForTesting([](wallets::MoveStep s) -> Result<> {
    if (s == wallets::MoveStep::FirstMoved) return Fail(4129, "no space left on device");
    return {};
  });
  auto r = ex.ExportCommon(ctx_, w_, coins, "t", out.string(), TYPE_BIN);
  wallets::SetMoveFaultForTesting(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4155);
  EXPECT_EQ(Names(Folder(wallets::FOLDER_BANK)).size(), 3u);
  EXPECT_TRUE(Names(Folder(wallets::FOLDER_SENT)).empty());
  EXPECT_TRUE(Names(out.string()).empty());
  EXPECT_TRUE(Names(Folder(wallets::FOLDER_EXPORT)).empty());

  // The same export afterwards succeeds; a second one finds the name taken and moves nothing.
  Reload();
  coins = Coins();
  ASSERT_TRUE(ex.ExportCommon(ctx_, w_, coins, "t", out.string(), TYPE_BIN));
  EXPECT_EQ(Names(Folder(wallets::FOLDER_SENT)).size(), 3u);
  EXPECT_EQ(Names(out.string()), std::vector<std::string>{"3.00000000.Zelmark.t.bin"});
  EXPECT_EQ(fs::status(out / "3.00000000.Zelmark.t.bin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  AddCoins(0, 3, 20);
  Reload();
  coins = Coins();
  auto again = ex.ExportCommon(ctx_, w_, coins, "t", out.string(), TYPE_BIN);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Code, 4097);
  EXPECT_EQ(again.error().Message, "Exporting file already exists");
  EXPECT_EQ(Names(Folder(wallets::FOLDER_BANK)).size(), 3u);
}

TEST_F(ExportMove, TooManyCoinsAndUnknownType) {
  AddCoins(0, 2, 10);
  Reload();
  Exporter ex;
  auto coins = Coins();
  auto r = ex.ExportCommon(ctx_, w_, coins, "t", root_.string(), "PNG");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4162);
  std::vector<zelmark::Zelmark> many(MAX_EXPORT_COINS + 1, coins[0]);
  w_.Balance = zelmark::GetTotalAmount(many);
  r = ex.ExportCommon(ctx_, w_, many, "t", root_.string(), TYPE_BIN);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4210);
}


std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// A receipt that cannot be written makes the wallet's transaction append fail as a full disk would.
void FailReceiptsOf(std::vector<std::string> wallets) {
  durable::SetWriteFaultForTesting([wallets](const std::string& p) {
    for (const auto& w : wallets)
      if (p.find("/" + w + "/Receipts/") != std::string::npos) return false;
    return true;
  });
}

class LogFailure : public worker::testing::WalletFixture {
 protected:
  void TearDown() override {
    durable::SetWriteFaultForTesting(nullptr);
    WalletFixture::TearDown();
  }
};

TEST_F(LogFailure, ExportCompletesWithTheFileAndAWarning) {
  AddCoins(0, 3, 10);
  Reload();
  const fs::path out = root_ / "out";
  fs::create_directories(out);
  FailReceiptsOf({"Default"});
  Exporter ex;
  auto coins = AllCoins(w_);
  auto r = ex.ExportCommon(ctx_, w_, coins, "t", out.string(), TYPE_BIN);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_TRUE(ex.Warning.starts_with("Failed to save transaction: ")) << ex.Warning;
  EXPECT_EQ(ex.FilePath, (out / "3.00000000.Zelmark.t.bin").string());
  EXPECT_TRUE(fs::exists(ex.FilePath));
  EXPECT_EQ(Names(Folder(wallets::FOLDER_SENT)).size(), 3u);
  EXPECT_TRUE(Names(Folder(wallets::FOLDER_BANK)).empty());
  // .exportfolder is written all the same, under the creation mask (not 0666 exactly).
  const std::string cache = root_.string() + "/.exportfolder";
  EXPECT_EQ(Slurp(cache), out.string());
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<unsigned>(fs::status(cache).permissions() & fs::perms::all), 0666u & ~mask);
}

TEST_F(LogFailure, TransferCompletesAndTriesBothEntries) {
  struct Case {
    std::vector<std::string> failing;
    int warnings;
    bool outWritten, inWritten;
  } cases[] = {
      {{"Default"}, 1, false, true},
      {{"Savings"}, 1, true, false},
      {{"Default", "Savings"}, 2, false, false},
      {{}, 0, true, true},
  };
  uint32_t sn = 100;
  for (const auto& c : cases) {
    const std::string what = ::testing::PrintToString(c.failing);
    fs::remove_all(locations::DefaultLocation() + "/Savings");
    ASSERT_TRUE(wallets::CreateWallet(ctx_, "Savings", "", ""));
    AddCoins(0, 2, sn += 10);
    Reload();
    auto dst = wallets::Load(ctx_, "Savings", true);
    ASSERT_TRUE(dst);
    const std::string srcLog = Folder("transactions.csv");
    const size_t before = Slurp(srcLog).size();
    FailReceiptsOf(c.failing);
    auto t = transfer::New(nullptr);
    auto r = t.TransferCoins(ctx_, w_, *dst, 200000000, "t");
    durable::SetWriteFaultForTesting(nullptr);
    ASSERT_TRUE(r) << what << ": " << r.error().Message;
    EXPECT_EQ(r->Amount, 200000000u) << what;
    size_t n = 0;
    for (size_t p = r->Warning.find("Failed to save transaction: "); p != std::string::npos;
         p = r->Warning.find("Failed to save transaction: ", p + 1))
      n++;
    EXPECT_EQ(static_cast<int>(n), c.warnings) << what << ": " << r->Warning;
    nlohmann::ordered_json j = *r;
    EXPECT_EQ(j.contains("warning"), c.warnings > 0) << what;
    EXPECT_EQ(Slurp(srcLog).substr(before).find("Transfer.Out") != std::string::npos, c.outWritten) << what;
    const std::string dstLog = Slurp(locations::DefaultLocation() + "/Savings/transactions.csv");
    EXPECT_EQ(dstLog.find("Transfer.In") != std::string::npos, c.inWritten) << what;
    EXPECT_EQ(Names(locations::DefaultLocation() + "/Savings/Bank").size(), 2u) << what;
  }
}

// Export and transfer read the files of the coins they pick, not the wallet's: an unreadable
// coin left out of the pick does not stop them, a picked one ends them with 4097 and nothing moves.
TEST_F(ExportMove, OnlyThePickedCoinsAreRead) {
  struct Case {
    std::string op;
    uint32_t broken;  // the serial number of the coin whose file is cut short
    bool ok;
  } cases[] = {
      {"export", 30, true},
      {"export", 10, false},
      {"transfer", 30, true},
      {"transfer", 11, false},
  };
  ASSERT_TRUE(wallets::CreateWallet(ctx_, "Savings", "", ""));
  for (const auto& c : cases) {
    const std::string what = c.op + " with coin " + std::to_string(c.broken) + " unreadable";
    for (const char* w : {"Default", "Savings"})
      for (const char* f : {wallets::FOLDER_BANK, wallets::FOLDER_SENT})
        for (const auto& n : Names(locations::DefaultLocation() + "/" + w + "/" + f))
          fs::remove(locations::DefaultLocation() + "/" + w + "/" + f + "/" + n);
    AddCoins(0, 2, 10);  // two coins of 1, picked for an amount of 2
    AddCoin(1, 30);      // a coin of 10, not picked
    for (const auto& n : Names(Folder(wallets::FOLDER_BANK)))
      if (n.find("." + std::to_string(c.broken) + ".") != std::string::npos)
        fs::resize_file(Folder(wallets::FOLDER_BANK) + "/" + n, 20);
    auto w = wallets::Load(ctx_, "Default", true);
    ASSERT_TRUE(w) << what;
    const fs::path out = root_ / ("out-" + what);
    fs::create_directories(out);
    Result<> r;
    if (c.op == "export") {
      Exporter ex;
      auto e = ex.Export(ctx_, *w, 200000000, "t", out.string(), TYPE_BIN);
      if (!e) r = std::unexpected(e.error());
    } else {
      auto dst = wallets::Load(ctx_, "Savings", true);
      ASSERT_TRUE(dst) << what;
      auto t = transfer::New(nullptr);
      auto m = t.TransferCoins(ctx_, *w, *dst, 200000000, "t");
      if (!m) r = std::unexpected(m.error());
    }
    EXPECT_EQ(r.has_value(), c.ok) << what << ": " << (r ? "" : r.error().Message);
    if (!r) {
      EXPECT_EQ(r.error().Code, 4097) << what;
    }
    EXPECT_EQ(Names(Folder(wallets::FOLDER_BANK)).size(), c.ok ? 1u : 3u) << what;
    EXPECT_EQ(Names(out.string()).size(), c.ok && c.op == "export" ? 1u : 0u) << what;
  }
}

// A transfer reads its picked files a part at a time before it moves any: a file that is not a
// coin in a later part still stops it with nothing moved, and so does a name the target holds.
TEST_F(ExportMove, TransferOfMoreCoinsThanOneReadPart) {
  ASSERT_TRUE(wallets::CreateWallet(ctx_, "Savings", "", ""));
  constexpr int kCoins = 4003;
  AddCoins(0, kCoins, 10);
  std::string cut;
  for (const auto& n : Names(Folder(wallets::FOLDER_BANK)))
    if (n.find("." + std::to_string(10 + kCoins - 1) + ".") != std::string::npos) cut = n;
  const std::string bank = Folder(wallets::FOLDER_BANK);
  const std::string savings = locations::DefaultLocation() + "/Savings/Bank";
  fs::resize_file(bank + "/" + cut, 20);
  struct Case {
    const char* what;
    int code;  // 0: done
  } cases[] = {{"a cut file in the last part", 4097}, {"a name the target holds", 4161}, {"whole", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.code == 4161) {  // the cut coin whole again, and a copy of it in the target
      fs::remove(bank + "/" + cut);
      AddCoin(0, 10 + kCoins - 1);
      fs::copy_file(bank + "/" + cut, savings + "/" + cut);
    }
    if (c.code == 0) fs::remove(savings + "/" + cut);
    auto w = wallets::Load(ctx_, "Default", true);
    auto dst = wallets::Load(ctx_, "Savings", true);
    ASSERT_TRUE(w && dst);
    auto t = transfer::New(nullptr);
    auto m = t.TransferCoins(ctx_, *w, *dst, uint64_t{kCoins} * 100000000, "t");
    ASSERT_EQ(m.has_value(), c.code == 0) << (m ? "" : m.error().Message);
    if (!m) {
      EXPECT_EQ(m.error().Code, c.code) << m.error().Message;
    }
    EXPECT_EQ(Names(bank).size(), c.code ? size_t{kCoins} : 0u);
    EXPECT_EQ(Names(savings).size(), c.code == 0 ? size_t{kCoins} : c.code == 4161 ? 1u : 0u);
  }
  const std::string log = Slurp(locations::DefaultLocation() + "/Savings/transactions.csv");
  EXPECT_NE(log.find("Transfer.In"), std::string::npos);
}

}  // namespace
}  // namespace zm::exporter
