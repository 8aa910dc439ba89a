// The backup of a wallet against coin files on disk: the archive holds each readable coin's
// one-coin file in the wallet's list order, and a backup that cannot write its archive leaves no
// file in the folder.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zip.h>

#include <csignal>
#include <fstream>

#include "../worker/fixture.hpp"
#include "backup/backup.hpp"

namespace zm::backup {
namespace {

namespace fs = std::filesystem;
using worker::testing::Names;

struct Entry {
  std::string name;
  std::string data;
};

std::vector<Entry> ReadArchive(const std::string& path) {
  std::vector<Entry> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << path;
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); i++) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    EXPECT_TRUE(f && zip_fread(f, data.data(), data.size()) == static_cast<zip_int64_t>(data.size()));
    if (f) zip_fclose(f);
    out.push_back({st.name, data});
  }
  zip_discard(za);
  return out;
}

class BackupTest : public worker::testing::WalletFixture {
 protected:
  std::string CoinFile(uint32_t sn) {
    for (const auto& n : Names(Folder(wallets::FOLDER_BANK)))
      if (n.find("." + std::to_string(sn) + ".") != std::string::npos) return Folder(wallets::FOLDER_BANK) + "/" + n;
    ADD_FAILURE() << "no file of coin " << sn;
    return "";
  }
  fs::path Out(const std::string& name) {
    fs::path p = root_ / name;
    fs::create_directories(p);
    return p;
  }
};

// More coins than the archive writes in one batch, with unreadable ones among them: each is left
// out with its value, the others are there in the wallet's order with their one-coin files (a file
// with proposed numbers gives its coin without them).
TEST_F(BackupTest, UnreadableCoinsAmongManyAreLeftOut) {
  AddCoins(0, 300, 1000);
  AddCoins(1, 20, 5000);
  // A file with proposed numbers: the entry is the coin without them.
  {
    auto c = zelmark::NewFromData(6, 1, 6000, std::string(25, 'p'));
    for (int k = 0; k < zelmark::TOTAL_NOVKAS; k++) c.SetPan(k, zelmark::GeneratePan());
    ASSERT_TRUE(w_.SaveCoinWithPans(ctx_, c, wallets::FOLDER_BANK));
  }
  AddCoin(0, 7000, wallets::FOLDER_FRACKED);
  struct Broken {
    uint32_t sn;
    const char* how;
  };
  const Broken broken[] = {{1000, "cut short"}, {1150, "removed"}, {1299, "not a coin"}, {5005, "cut short"}};
  auto w = wallets::Load(ctx_, "Default", true);
  ASSERT_TRUE(w) << w.error().Message;
  for (const auto& b : broken) {
    const std::string f = CoinFile(b.sn);
    if (std::string(b.how) == "removed") fs::remove(f);
    else if (std::string(b.how) == "cut short") fs::resize_file(f, 100);
    else std::ofstream(f, std::ios::trunc) << std::string(439, 'x');
  }
  // What the archive should hold: every listed coin but the broken ones, as the wallet reads it.
  std::vector<Entry> want;
  uint64_t total = 0;
  for (const auto& [den, list] : w->CoinsByDenomination)
    for (const auto& listed : list) {
      zelmark::Zelmark c = listed.Record(ctx_);
      if (!w->ReadCoin(ctx_, c)) continue;
      auto d = c.GetData();
      ASSERT_TRUE(d);
      want.push_back({c.GetExportName("backup"), std::string(d->begin(), d->end())});
      total += c.GetValue();
    }
  ASSERT_EQ(want.size(), 300u + 20 + 1 + 1 - 4);

  const fs::path out = Out("out");
  auto b = New(nullptr, nullptr);
  auto r = b.BackupWallet(ctx_, *w, out.string(), "");
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->TotalCoins, total);
  EXPECT_EQ(Names(out.string()), std::vector<std::string>{fs::path(r->FileName).filename().string()});
  const auto got = ReadArchive(r->FileName);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i].name, want[i].name) << i;
    EXPECT_EQ(got[i].data, want[i].data) << want[i].name;
    EXPECT_EQ(got[i].data.size(), zelmark::HEADER_SIZE + zelmark::BODY_SIZE) << want[i].name;
  }
}

// A backup whose archive cannot be written whole (the file size limit stands in for a full disk)
// fails with 4195 and leaves the folder as it was: no part of an archive under any name.
TEST_F(BackupTest, AnArchiveThatCannotBeWrittenLeavesNothing) {
  AddCoins(0, 700, 1);  // past the first write of the archive, made while coins are still read
  auto w = wallets::Load(ctx_, "Default", true);
  ASSERT_TRUE(w);
  const fs::path out = Out("full");
  std::ofstream(out / "keep.txt") << "x";
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto b = New(nullptr, nullptr);
  auto r = b.BackupWallet(ctx_, *w, out.string(), "t");
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4195);
  EXPECT_TRUE(r.error().Message.starts_with("Failed to write zip file: ")) << r.error().Message;
  EXPECT_EQ(Names(out.string()), std::vector<std::string>{"keep.txt"});
}

}  // namespace
}  // namespace zm::backup
