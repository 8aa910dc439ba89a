// The older wallets' folders: what the check counts, what a migration collects, the size limit,
// the reading of the files and their move into AlienCoinsSent.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "chat/oldzmmigration/oldzmmigration.hpp"
#include "config/config.hpp"
#include "utils/utils.hpp"

namespace zm::chat::oldzmmigration {
namespace {

namespace stdfs = std::filesystem;
const Context ctx;

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Builds a full locker coin name: the whole part, eight fraction digits in groups of 2, 3 and 3,
// and the fields after them. LockerName("1", 7) starts with 1.00_000_000.BTC and ends in
// .7.extra.0.g.bin.
std::string LockerName(const char* whole, uint32_t sn) {
  return fmt::format("{}.00_000_000.BTC.{}.{}.extra.0.g.bin", whole, std::string(25, 'p'), sn);
}

// Points HOME and the data root at a folder of its own, because the code under test finds the
// older wallets through HOME. Without that the tests would count and move files in the home folder
// of whoever runs them.
class OldWallets : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = stdfs::temp_directory_path() / ("zm-migration-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::create_directories(base_ / "home");
    stdfs::create_directories(base_ / "root");
    // Copied at once, because the setenv below may invalidate the pointer. The optional tells a
    // HOME that was not set from an empty one, so TearDown can restore either.
    if (const char* h = std::getenv("HOME")) savedHome_ = h;
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    config::ROOT_PATH.store((base_ / "root").string());
  }
  void TearDown() override {
    if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
    else ::unsetenv("HOME");
    std::error_code ec;
    // The error_code form does not throw, so a leftover that cannot be removed does not fail the
    // test.
    stdfs::remove_all(base_, ec);
  }
  // Takes the path from the code under test and creates it, so the tests do not repeat the
  // wallets' layouts. It needs HOME to be set, since the path is empty without it.
  stdfs::path Folder(Kind k, const char* sub) {
    stdfs::path p = KindFolder(k, sub);
    stdfs::create_directories(p);
    return p;
  }
  // Writing to an existing name replaces the file; SizeLimitAndReading uses this to make b.bin one
  // byte longer.
  stdfs::path Put(Kind k, const char* sub, const std::string& name, size_t size = 10, char fill = 'x') {
    auto p = Folder(k, sub) / name;
    std::ofstream(p, std::ios::binary) << std::string(size, fill);
    return p;
  }
  static std::vector<std::string> Names(const Collected& c) {
    std::vector<std::string> out;
    for (const auto& f : c.Files) out.push_back(f.Name);
    return out;
  }

  stdfs::path base_;
  std::optional<std::string> savedHome_;
};

TEST_F(OldWallets, NoOlderWallets) {
  auto r = CheckMigration(ctx);
  nlohmann::ordered_json j = r;
  // Comparing the dumped text also fixes the order of the keys and the locker count being written
  // as 0.0, a floating number, while the other two are integers.
  EXPECT_EQ(j.dump(), R"({"zelmark_count":0,"brellik_count":0,"locker_coin_count":0.0})");
}

TEST_F(OldWallets, OldestLayoutCountsTheNumberBeforeTheFirstDot) {
  Put(Kind::ZM, "Bank", "1.Zelmark.a.stack");
  Put(Kind::ZM, "Bank", "100.Zelmark.b.stack");
  Put(Kind::ZM, "Bank", "250.Zelmark.c.stack");
  Put(Kind::ZM, "Bank", "notes.txt");
  Put(Kind::ZM, "Bank", "-5.Zelmark.d.stack");
  // 1 + 100 + 250 = 351. A name without a number in front adds nothing, and neither does a
  // negative one.
  EXPECT_EQ(CheckMigration(ctx).ZelmarkCount, 351u);
  EXPECT_EQ(CheckKind(ctx, Kind::ZM, "Bank"), 351u);
  // Name order: "1." < "100." < "250.".
  struct Case {
    uint64_t want;
    std::vector<std::string> files;
    uint64_t got;
  } cases[] = {
      {101, {"1.Zelmark.a.stack", "100.Zelmark.b.stack"}, 101},
      {2, {"1.Zelmark.a.stack", "100.Zelmark.b.stack"}, 101},
      {1, {"1.Zelmark.a.stack"}, 1},
      {0, {}, 0},
      {400, {"1.Zelmark.a.stack", "100.Zelmark.b.stack", "250.Zelmark.c.stack"}, 351},
  };
  for (const auto& c : cases) {
    auto got = CollectKind(ctx, Kind::ZM, "Bank", c.want);
    EXPECT_EQ(Names(got), c.files) << c.want;
    EXPECT_EQ(got.Amount, c.got) << c.want;
  }
}

TEST_F(OldWallets, SecondGenerationTakesOnlyBinFiles) {
  Put(Kind::ZM2, "Bank", "a.bin");
  Put(Kind::ZM2, "Bank", "b.bin");
  Put(Kind::ZM2, "Bank", "notes.txt");
  Put(Kind::ZM2, "Fracked", "c.bin");
  Put(Kind::ZM2, "Fracked", "d.bin");
  // Here each .bin file counts as one, whatever it holds, and both folders are added up.
  EXPECT_EQ(CheckMigration(ctx).BrellikCount, 4u);
  auto bank = CollectKind(ctx, Kind::ZM2, "Bank", 3);
  EXPECT_EQ(Names(bank), (std::vector<std::string>{"a.bin", "b.bin"}));
  // Fracked is asked only for what Bank could not supply: 3 - 2 = 1, so d.bin is left alone.
  auto fracked = CollectKind(ctx, Kind::ZM2, "Fracked", 3 - bank.Amount);
  EXPECT_EQ(Names(fracked), (std::vector<std::string>{"c.bin"}));
}

TEST_F(OldWallets, LockerCoinsCountTheirDenomination) {
  Put(Kind::ZMLocker, "Bank", LockerName("1", 7));
  Put(Kind::ZMLocker, "Bank", LockerName("10", 8));
  Put(Kind::ZMLocker, "Bank", "1.00_000_000.BTC.broken.bin");
  Put(Kind::ZMLocker, "Bank", LockerName("1", 9) + ".txt");
  Put(Kind::ZMLocker, "Fracked", LockerName("1", 10));
  Put(Kind::ZMLocker, "Fracked", "0.00_000_001.BTC.x.1.extra.0.g.bin");
  auto r = CheckMigration(ctx);
  // 1 + 10 from Bank and 1 + 0.00000001 from Fracked. The name with missing fields and the one
  // ending in .txt are left out.
  EXPECT_DOUBLE_EQ(r.LockerCoinCount, 12.00000001);
  // Amounts are in units of 1/100000000 coin, so this asks for 1.5 coins. The coin of 1 falls
  // short and the coin of 10 is added, which makes 11 coins or 1100000000 units.
  auto got = CollectKind(ctx, Kind::ZMLocker, "Bank", 150000000);
  EXPECT_EQ(Names(got), (std::vector<std::string>{LockerName("1", 7), LockerName("10", 8)}));
  EXPECT_EQ(got.Amount, 1100000000u);
}

TEST_F(OldWallets, LockerValueRange) {
  const double inf = std::numeric_limits<double>::infinity();
  // The value is multiplied by 100000000 and cut off, not rounded: 0.29 has no exact double, the
  // product falls just below 29000000 and the result is 28999999. The upper limit is 2^64 units,
  // where a conversion to uint64_t would be undefined. NaN compares false with everything, so the
  // range check has to refuse it as well.
  struct Case {
    double v;
    bool ok;
    uint64_t units;
  } cases[] = {
      {0, true, 0},
      {2, true, 200000000},
      {0.29, true, 28999999},
      {184467440737.0, true, 18446744073699999744ull},  // the nearest double below the limit
      {184467440737.09552, false, 0},
      {1e300, false, 0},
      {-0.5, false, 0},
      {inf, false, 0},
      {std::nan(""), false, 0},
  };
  for (const auto& c : cases) {
    auto r = LockerUnits(c.v);
    EXPECT_EQ(r.has_value(), c.ok) << c.v;
    if (r) EXPECT_EQ(*r, c.units) << c.v;
    else EXPECT_EQ(r.error().Code, 4110) << c.v;
  }
}

TEST_F(OldWallets, OnlyRegularFilesCount) {
  auto fifo = Folder(Kind::ZM, "Bank") / "1.zm";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  stdfs::create_directories(Folder(Kind::ZM2, "Bank") / "dir.bin");
  Put(Kind::ZM2, "Bank", "real.bin");
  // The link points at a good file in the same folder; following it would count real.bin twice.
  stdfs::create_symlink(Folder(Kind::ZM2, "Bank") / "real.bin", Folder(Kind::ZM2, "Bank") / "link.bin");
  auto r = CheckMigration(ctx);
  EXPECT_EQ(r.ZelmarkCount, 0u);
  EXPECT_EQ(r.BrellikCount, 1u);
  EXPECT_TRUE(CollectKind(ctx, Kind::ZM, "Bank", 1).Files.empty());
  EXPECT_EQ(Names(CollectKind(ctx, Kind::ZM2, "Bank", 5)), std::vector<std::string>{"real.bin"});
}

TEST_F(OldWallets, WithoutHomeThereAreNoOlderWallets) {
  // Created while HOME is still set, so there is a file that would be found if the folder were
  // still looked up.
  Put(Kind::ZM, "Bank", "5.Zelmark.a.stack");
  ::unsetenv("HOME");
  // The whole path comes back empty, not as a relative one that would lead into the working
  // directory.
  EXPECT_EQ(KindFolder(Kind::ZM, "Bank"), "");
  EXPECT_EQ(GetHome("ZelmarkWallet"), "");
  EXPECT_EQ(CheckMigration(ctx).ZelmarkCount, 0u);
  EXPECT_TRUE(CollectKind(ctx, Kind::ZM, "Bank", 5).Files.empty());
  ::setenv("HOME", "", 1);
  EXPECT_EQ(CheckMigration(ctx).ZelmarkCount, 0u);
}

TEST_F(OldWallets, SizeLimitAndReading) {
  Put(Kind::ZM2, "Bank", "a.bin", 64000, 'a');
  Put(Kind::ZM2, "Bank", "b.bin", 500, 'b');
  auto two = CollectKind(ctx, Kind::ZM2, "Bank", 2);
  // 64000 + 500 = 64500 bytes is exactly the limit and passes; one byte more, further down, does
  // not.
  ASSERT_TRUE(CheckSize(ctx, two.Files));
  auto data = GetData(ctx, two.Files);
  ASSERT_TRUE(data) << data.error().Message();
  ASSERT_EQ(data->size(), 64500u);
  // The contents are joined in the order of the list with nothing in between: the last byte of the
  // first file is at 63999 and the first of the second at 64000.
  EXPECT_EQ((*data)[63999], 'a');
  EXPECT_EQ((*data)[64000], 'b');

  Put(Kind::ZM2, "Bank", "b.bin", 501, 'b');
  auto over = CollectKind(ctx, Kind::ZM2, "Bank", 2);
  auto size = CheckSize(ctx, over.Files);
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().Code, 4210);
  EXPECT_EQ(size.error().Message, "Too many coins. Try to select less of them");
  // A file grown after the listing is refused while reading.
  auto read = GetData(ctx, over.Files);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().ToJson()["code"], 4210);

  // A file gone since the listing is the system's error, in its own form.
  stdfs::remove(Folder(Kind::ZM2, "Bank") / "a.bin");
  auto gone = GetData(ctx, two.Files);
  ASSERT_FALSE(gone);
  auto j = gone.error().ToJson();
  EXPECT_EQ(j["Op"], "open");
  EXPECT_EQ(j["Err"], ENOENT);
}

TEST_F(OldWallets, MoveToSentKeepsTheNameBehindThePrefix) {
  // The target folder has to be there beforehand. MoveToSent does not create it, which is how the
  // failing move at the end of this test is brought about.
  stdfs::create_directories(SentFolder());
  auto src = Put(Kind::ZM, "Bank", "1.Zelmark.a.stack", 30, 'z');
  ASSERT_TRUE(MoveToSent(ctx, "ZM", src.string()));
  EXPECT_FALSE(stdfs::exists(src));
  EXPECT_EQ(stdfs::file_size(stdfs::path(SentFolder()) / "ZM_1.Zelmark.a.stack"), 30u);
  // A failing move is reported and leaves the file where it is.
  auto stays = Put(Kind::ZM, "Bank", "2.Zelmark.b.stack");
  stdfs::remove_all(SentFolder());
  EXPECT_FALSE(MoveToSent(ctx, "ZM", stays.string()));
  EXPECT_TRUE(stdfs::exists(stays));
}

TEST_F(OldWallets, MoveAcrossFileSystemsCopiesThenRemoves) {
  // /dev/shm is a tmpfs on Linux: a data root there lies on another file system than the home.
  const stdfs::path shm = "/dev/shm";
  struct stat a{}, b{};
  // A rename works only within one file system. On the same device the copying path would never
  // run, and the test would pass without having tested it.
  if (::stat(shm.c_str(), &a) != 0 || ::stat(base_.c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at hand";
  const stdfs::path root = shm / ("zm-migration-root-" + std::to_string(::getpid()));
  stdfs::create_directories(root / "AlienCoinsSent");
  config::ROOT_PATH.store(root.string());
  auto src = Put(Kind::ZM2, "Bank", "a.bin", 1000, 'q');
  ::chmod(src.c_str(), 0640);
  // This root lies outside base_, so TearDown would not remove it. Everything to be checked is
  // therefore read into locals and the folder deleted before the first expectation.
  const bool moved = MoveToSent(ctx, "ZM2", src.string()).has_value();
  std::string got;
  if (std::ifstream in(root / "AlienCoinsSent" / "ZM2_a.bin", std::ios::binary); in) got.assign(std::istreambuf_iterator<char>(in), {});
  // Exactly one entry means that no partly written helper file was left beside the copy.
  const auto entries = std::distance(stdfs::directory_iterator(root / "AlienCoinsSent"), stdfs::directory_iterator());
  const auto mode = stdfs::status(root / "AlienCoinsSent" / "ZM2_a.bin").permissions();
  std::error_code ec;
  stdfs::remove_all(root, ec);
  EXPECT_TRUE(moved);
  EXPECT_EQ(got, std::string(1000, 'q'));
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(stdfs::exists(src));
  // The copy has to carry over the 0640 set on the source; a rename would have kept it by itself.
  EXPECT_EQ(mode, stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
}

// Files on record as paid (a failed move, a crash after the payment) are neither counted nor
// collected again; taken off the record they count again. A name holding a line feed cannot be
// recorded and never counts.
TEST_F(OldWallets, PaidFilesOnRecordAreSkipped) {
  Put(Kind::ZM, "Bank", "1.Zelmark.a.stack");
  Put(Kind::ZM, "Bank", "100.Zelmark.b.stack");
  Put(Kind::ZM, "Bank", "7.Zelmark\n.stack");
  Put(Kind::ZM2, "Bank", "a.bin");
  Put(Kind::ZM2, "Bank", "b.bin");
  // 1 + 100: the 7 in the name with the line feed is missing even before anything is recorded.
  EXPECT_EQ(CheckMigration(ctx).ZelmarkCount, 101u);
  auto zm = CollectKind(ctx, Kind::ZM, "Bank", 1);
  auto zm2 = CollectKind(ctx, Kind::ZM2, "Bank", 1);
  ASSERT_TRUE(RecordPaid(ctx, zm.Files));
  ASSERT_TRUE(RecordPaid(ctx, zm2.Files));
  EXPECT_EQ(PaidFiles(), (std::set<std::string>{zm.Files[0].Path, zm2.Files[0].Path}));
  // The record is plain text with one full path per line, and the second call adds to the first.
  // That is why a path holding a line feed cannot be written there.
  EXPECT_EQ(Read(PaidRecordPath()), zm.Files[0].Path + "\n" + zm2.Files[0].Path + "\n");

  auto r = CheckMigration(ctx);
  EXPECT_EQ(r.ZelmarkCount, 100u);
  EXPECT_EQ(r.BrellikCount, 1u);
  // 101 is asked for and only 100 is left, so the paid file is not used to fill the gap.
  EXPECT_EQ(Names(CollectKind(ctx, Kind::ZM, "Bank", 101)), std::vector<std::string>{"100.Zelmark.b.stack"});
  EXPECT_EQ(Names(CollectKind(ctx, Kind::ZM2, "Bank", 2)), std::vector<std::string>{"b.bin"});

  ASSERT_TRUE(ForgetPaid(ctx, {zm.Files[0].Path}));
  EXPECT_EQ(CheckMigration(ctx).ZelmarkCount, 101u);
  // Only the given path was taken off the record; the other paid file is still skipped.
  EXPECT_EQ(CheckMigration(ctx).BrellikCount, 1u);
}

// Requests the old wallets cannot meet, refused before anything is paid or moved.
TEST_F(OldWallets, MigrationRefusalsBeforeAnyPayment) {
  Put(Kind::ZM, "Bank", "1.Zelmark.a.stack");
  Put(Kind::ZM, "Bank", "100.Zelmark.b.stack");
  Put(Kind::ZM, "Bank", "250.Zelmark.c.stack");
  Put(Kind::ZM2, "Bank", "a.bin");
  Put(Kind::ZM2, "Bank", "notes.txt");
  // At 64501 bytes this coin alone is one byte above the size limit, so the request that the
  // wallets could meet in amount is refused for its size.
  Put(Kind::ZMLocker, "Bank", LockerName("1", 7), 64501);
  // Each request fails at one point: 400 is above the 351 on hand, 2 is above the single .bin
  // file, and 1.5 locker coins are above the one there. 1, 1 and 1 can all be met and fail on
  // size, and -1 is refused as an invalid value.
  struct Case {
    uint32_t zm, zm2;
    double locker;
    int code;
    const char* text;
  } cases[] = {
      {400, 0, 0, 4192, "Failed to get the required amount of Zelmarks from Bank and Fracked. Try making change"},
      {1, 2, 0, 4192, "Failed to get the required amount of Zelmarks 2.0 from Bank and Fracked"},
      {1, 1, 1.5, 4192, "Failed to get the required amount of Locker Coins from Bank and Fracked. Try making change"},
      {1, 1, 1, 4210, "Too many coins. Try to select less of them"},
      {0, 0, -1, 4110, "Failed to parse Input JSON"},
  };
  for (const auto& c : cases) {
    auto r = Migrate(ctx, c.zm, c.zm2, c.locker);
    ASSERT_FALSE(r) << c.text;
    auto j = r.error().ToJson();
    EXPECT_EQ(j["code"], c.code) << c.text;
    EXPECT_EQ(j["message"], c.text);
  }
  // The folder is made even for a request that is refused, but nothing has been moved into it and
  // the counts are unchanged.
  EXPECT_TRUE(stdfs::is_directory(SentFolder()));
  EXPECT_TRUE(stdfs::is_empty(SentFolder()));
  EXPECT_EQ(CheckMigration(ctx).ZelmarkCount, 351u);

  // A data root where AlienCoinsSent cannot be a folder: the system's error in its own form.
  stdfs::remove(SentFolder());
  std::ofstream(SentFolder()) << "x";
  // Asking for nothing still fails, because the folder is set up whatever the amounts are.
  auto r = Migrate(ctx, 0, 0, 0);
  ASSERT_FALSE(r);
  auto j = r.error().ToJson();
  EXPECT_EQ(j["Path"], SentFolder());
  EXPECT_EQ(j["Err"], ENOTDIR);
}

}  // namespace
}  // namespace zm::chat::oldzmmigration
