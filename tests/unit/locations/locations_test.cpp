/*
 * Checks the list of wallet locations and the durable file helpers against real files below a
 * temporary data root. The fixture points the global config::ROOT_PATH at a fresh folder before
 * each test and puts the old value back afterwards. Tests start the list with GetLocations or
 * write its file by hand, change it through add, delete and select, then compare both the returned
 * values and the exact bytes on disk. In that file each line is a path behind a sign, "+" for
 * selected and "-" for not.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.hpp"
#include "locations/durable.hpp"
#include "locations/locations.hpp"
#include "utils/utils.hpp"

namespace zm::locations {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike here.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream closes at the end of the statement, so the text is flushed before the
// caller reads the file back.
void WriteFile(const std::string& p, const std::string& s) { std::ofstream(p) << s; }

class Locations : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep test processes running side by side out of each other's
    // folders.
    root_ = fs::temp_directory_path() / fs::path("zm-loc-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    saved_ = config::ROOT_PATH.load();
    config::ROOT_PATH.store(root_.string());
  }
  void TearDown() override {
    // gtest runs TearDown after a failed ASSERT too, so the process-wide path does not leak into
    // the next test.
    config::ROOT_PATH.store(saved_);
    fs::remove_all(root_);
  }
  std::string Dir(const std::string& n) {
    auto p = root_ / n;
    fs::create_directories(p);
    return p.string();
  }
  fs::path root_;
  std::string saved_;
};

// Records the requested names instead of creating wallets, which shows whether AddLocation asked
// for one.
struct FakeWI : walletinterface::WI {
  std::vector<std::string> made;
  Result<> CreateWallet(const Context&, const std::string& name) override {
    made.push_back(name);
    return {};
  }
};

TEST_F(Locations, FirstUseCreatesDefaultAndIsStable) {
  auto l = GetLocations({});
  ASSERT_TRUE(l) << l.error().Message;
  ASSERT_EQ(l->size(), 1u);
  EXPECT_TRUE((*l)[0].IsSelected);
  EXPECT_EQ((*l)[0].Path, DefaultLocation());
  EXPECT_TRUE(fs::is_directory(DefaultLocation()));
  const std::string first = ReadFile(LocationsFilePath());
  EXPECT_EQ(first, "+" + DefaultLocation() + "\n");
  ASSERT_TRUE(GetLocations({}));
  EXPECT_EQ(ReadFile(LocationsFilePath()), first);
}

// A wallet with only a Bank folder is accepted here, though AddLocation refuses the same layout as
// corrupted.
TEST_F(Locations, ExistingWalletsFolderAcceptedOnFirstStart) {
  fs::create_directories(root_ / "Wallets" / "W" / "Bank");
  auto l = GetLocations({});
  ASSERT_TRUE(l) << l.error().Message;
  EXPECT_EQ(ReadFile(LocationsFilePath()), "+" + DefaultLocation() + "\n");
}

TEST_F(Locations, FileForms) {
  struct Case {
    std::string text;
    int code;  // 0: success
    std::vector<std::pair<std::string, bool>> want;
  };
  // With no "+" at all the first entry is reported as selected: "-/a", "-/b" gives /a true and /b
  // false, while the file keeps both minus signs. Outer blanks are trimmed and inner ones kept. An
  // empty line between entries or an unknown sign fails the whole read.
  const Case cases[] = {
      {"-/a\n-/b\n", 0, {{"/a", true}, {"/b", false}}},
      {"   +/a/b c  \n", 0, {{"/a/b c", true}}},
      {"+/a\n\n-/b\n", 4103, {}},
      {"x/a\n", 4103, {}},
      {"+/a\n+/b\n", 0, {{"/a", true}, {"/b", true}}},
  };
  for (const auto& c : cases) {
    WriteFile(LocationsFilePath(), c.text);
    auto l = GetLocations({});
    if (c.code) {
      ASSERT_FALSE(l) << c.text;
      EXPECT_EQ(l.error().Code, c.code);
      continue;
    }
    ASSERT_TRUE(l) << c.text;
    ASSERT_EQ(l->size(), c.want.size());
    for (size_t i = 0; i < l->size(); i++) {
      EXPECT_EQ((*l)[i].Path, c.want[i].first);
      EXPECT_EQ((*l)[i].IsSelected, c.want[i].second);
    }
    EXPECT_EQ(ReadFile(LocationsFilePath()), c.text) << "the file is not changed by reading";
  }
  // Two selected entries are legal, and the first one supplies the root path.
  WriteFile(LocationsFilePath(), "+/x\n+/y\n");
  EXPECT_EQ(*GetRootPath({}), "/x");
}

TEST_F(Locations, EmptyFileGetsDefault) {
  WriteFile(LocationsFilePath(), "");
  auto l = GetLocations({});
  ASSERT_TRUE(l);
  EXPECT_EQ(ReadFile(LocationsFilePath()), "+" + DefaultLocation() + "\n");
}

TEST_F(Locations, AddValidatesContents) {
  ASSERT_TRUE(GetLocations({}));
  const std::string good = Dir("good");
  fs::create_directories(fs::path(good) / "W" / "Bank");
  fs::create_directories(fs::path(good) / "W" / "Fracked");
  fs::create_directories(fs::path(good) / "W" / "Counterfeit");
  const std::string stray = Dir("stray");
  WriteFile(stray + "/.hidden", "x");
  const std::string broken = Dir("broken");
  fs::create_directories(fs::path(broken) / "W" / "Bank");

  struct Case {
    std::string path;
    int code;
    std::string text;
  };
  // An empty text leaves the message unchecked. The missing folder's error carries code 0, so a
  // failure must be recognised by the result, not by a nonzero code.
  const Case cases[] = {
      {stray, 4097, "The folder should not contain regular files"},
      {broken, 4097, "The folder contains corrupted wallet W"},
      {"relative/path", 4097, ""},
      {"/tmp/a\nb", 4097, ""},
      {DefaultLocation(), 4114, "Location already exists"},
      {(root_ / "missing").string(), 0, "open " + (root_ / "missing").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = AddLocation({}, c.path, *GetLocations({}), nullptr);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Code, c.code) << c.path;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Message, c.text);
    }
  }
  // A folder that cannot be opened is the operating system's error, in parts.
  auto os = AsFolderError(AddLocation({}, (root_ / "missing").string(), *GetLocations({}), nullptr).error());
  ASSERT_TRUE(os);
  EXPECT_EQ(os->Op, "open");
  EXPECT_EQ(os->Err, ENOENT);
  // One fake serves both adds: its list must still be empty after the first and hold exactly one
  // name after the second.
  FakeWI wi;
  ASSERT_TRUE(AddLocation({}, good, *GetLocations({}), &wi));
  EXPECT_TRUE(wi.made.empty()) << "a folder with wallets gets no Default";
  EXPECT_EQ(*GetRootPath({}), good);

  const std::string empty = Dir("empty");
  ASSERT_TRUE(AddLocation({}, empty, *GetLocations({}), &wi));
  EXPECT_EQ(wi.made, std::vector<std::string>{"Default"});
  auto l = *GetLocations({});
  ASSERT_EQ(l.size(), 3u);
  // A new location goes to the end of the list and takes the selection from the others.
  EXPECT_FALSE(l[0].IsSelected);
  EXPECT_FALSE(l[1].IsSelected);
  EXPECT_TRUE(l[2].IsSelected);
}

TEST_F(Locations, DeleteAndSelect) {
  ASSERT_TRUE(GetLocations({}));
  EXPECT_EQ(DeleteLocation({}, DefaultLocation()).error().Code, 4100);
  const std::string a = Dir("a"), b = Dir("b");
  // An empty folder can be added without a wallet interface.
  ASSERT_TRUE(AddLocation({}, a, *GetLocations({}), nullptr));
  ASSERT_TRUE(AddLocation({}, b, *GetLocations({}), nullptr));
  // A path below a known location is not that location, so entries match as whole paths.
  EXPECT_EQ(SelectLocation({}, a + "/x").error().Code, 4115);
  EXPECT_EQ(DeleteLocation({}, a + "/x").error().Code, 4115);
  ASSERT_TRUE(DeleteLocation({}, b + "/"));  // the selected one, spelled with a trailing "/"
  // The selection falls to the first entry, not to a, the neighbour of the deleted one.
  EXPECT_EQ(*GetRootPath({}), DefaultLocation());
  ASSERT_TRUE(SelectLocation({}, a + "//."));
  EXPECT_EQ(*GetRootPath({}), a);
  EXPECT_EQ(ReadFile(LocationsFilePath()), "-" + DefaultLocation() + "\n+" + a + "\n");
}

TEST_F(Locations, FailedSaveKeepsTheOldFile) {
  ASSERT_TRUE(GetLocations({}));
  const std::string before = ReadFile(LocationsFilePath());
  // A hook that returns false makes the write fail.
  durable::SetWriteFaultForTesting([](const std::string&) { return false; });
  auto r = AddLocation({}, Dir("c"), *GetLocations({}), nullptr);
  // Cleared before the assertions, because a failing ASSERT leaves the test at once and the fault
  // would hit later tests.
  durable::SetWriteFaultForTesting(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(ReadFile(LocationsFilePath()), before);
  for (const auto& e : fs::directory_iterator(root_))
    EXPECT_EQ(e.path().filename().string().find(".locations.txt.tmp"), std::string::npos);
}

// Placed several at a time, every entry is tried: a taken name fails that entry alone, the
// others are in place with their bytes, and nothing of the failed one is left behind.
// A walk gives every entry's name, hidden ones and folders too, never "." or ".."; an absent
// folder is its error, not an empty walk.
TEST_F(Locations, EachNameGivesEveryEntryButTheDots) {
  const std::string d = Dir("walk");
  // "..x" and ".hidden" show that only the exact names "." and ".." are skipped, not everything
  // with a leading dot.
  for (const char* n : {"a.bin", ".hidden", "..x", ".tmp-1"})
    WriteFile(d + "/" + n, "");
  fs::create_directory(d + "/sub");
  std::vector<std::string> seen;
  EXPECT_EQ(durable::EachName(d, [&](std::string_view n) { seen.emplace_back(n); }), 0);
  // Directory order is unspecified, so the names are sorted before the comparison.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"..x", ".hidden", ".tmp-1", "a.bin", "sub"}));
  int calls = 0;
  EXPECT_EQ(durable::EachName(d + "/none", [&](std::string_view) { calls++; }), ENOENT);
  EXPECT_EQ(calls, 0);
}

TEST_F(Locations, BatchPlacesManyAtOnceAndReportsEachEntry) {
  const std::string dir = Dir("many");
  fs::create_directories(dir);
  WriteFile(dir + "/f77", "taken");
  WriteFile(dir + "/f5", "old");
  {
    // The inner block destroys the batch before the folder is listed, so the count below sees what
    // remains after its cleanup.
    durable::Batch b;
    std::vector<size_t> entries;
    for (int i = 0; i < 300; i++) {
      const std::string data = "coin " + std::to_string(i);
      // The last argument allows replacing: f5 may overwrite its old file, while f77 must fail on
      // the taken name.
      auto e = b.Stage(dir + "/f" + std::to_string(i), utils::AsBytes(data), 0600, i == 5);
      ASSERT_TRUE(e);
      entries.push_back(*e);
    }
    // The data is synced before any entry gets its final name, and the directories once the names
    // are in place.
    ASSERT_TRUE(b.Sync());
    auto errs = b.PlaceAll(entries);
    b.SyncDirs();
    ASSERT_EQ(errs.size(), 300u);
    // Errors come back in the order of the entries passed in, so the index is also the file
    // number.
    for (int i = 0; i < 300; i++) EXPECT_EQ(errs[i], i == 77 ? EEXIST : 0) << i;
  }
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    files++;
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos);
  }
  // 298 new names plus f5 and f77 make 300; a leftover from the refused f77 would make it 301.
  EXPECT_EQ(files, 300u);
  EXPECT_EQ(ReadFile(dir + "/f77"), "taken");
  EXPECT_EQ(ReadFile(dir + "/f5"), "coin 5");  // a replacing entry goes over the old file
  EXPECT_EQ(ReadFile(dir + "/f299"), "coin 299");
}

}  // namespace
}  // namespace zm::locations
