// The directory cache "._id<coin>.guardians": its 51 lines, its 72 hours, and what makes it
// invalid.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.hpp"
#include "novka/guardians.hpp"
#include "novka/serverlist.hpp"

namespace zm::novka {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Addrs(int base) {
  std::vector<std::string> v;
  for (int i = 0; i < TOTAL_NOVKAS; i++) v.push_back("10.0.0." + std::to_string(i) + ":" + std::to_string(base + i));
  return v;
}

// Gives each test a fresh cache folder and an empty global server list. The list and the guardian
// clock are shared by the whole process, so both are put back afterwards.
class GuardianCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zm-guardian-cache-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    config::ROOT_PATH.store(root_.string());
    Reset();
  }
  void TearDown() override {
    // Ends the use of a clock set by a test; otherwise later tests would measure the age of their
    // files on it.
    SetGuardianClock(nullptr);
    Reset();
    fs::remove_all(root_);
  }
  static void Reset() {
    // Same mutex that guards the list for its other users. Emptying the list first is what lets a
    // test tell "loaded nothing" from "still holds the lists of before".
    std::lock_guard g(NovkaList.Mutex);
    NovkaList.PrimaryNovkaList.clear();
    NovkaList.BackupNovkaList.clear();
    for (auto& s : NovkaList.ActiveNovkaList) s.reset();
  }
  // The name is a dot, the "_id6" that the tests pass to SaveCache and CheckCache, and
  // ".guardians"; both must change together.
  std::string Path() const { return (root_ / "._id6.guardians").string(); }
  void Write(const std::string& text) const { std::ofstream(Path(), std::ios::binary) << text; }
  std::string Read() const {
    std::ifstream in(Path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A cache text from the lists, with the separator line given.
  static std::string Text(const std::vector<std::string>& p, const std::vector<std::string>& b,
                          const std::string& sep = "", const char* eol = "\n") {
    // With 25 primaries and 25 mirrors this makes 25 + 1 + 25 = 51 lines, and an absent mirror is
    // an empty line that still counts.
    std::string s;
    for (const auto& x : p) s += x + eol;
    s += sep + eol;
    for (const auto& x : b) s += x + eol;
    return s;
  }
  void SetAge(std::chrono::hours age) const {
    auto t = std::chrono::system_clock::now() - age;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    // Sets access and modification time alike, the sub-second part to zero.
    timespec ts[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path().c_str(), ts, 0), 0);
  }
  fs::path root_;
  Context ctx;
};

TEST_F(GuardianCache, SaveWritesExactly51LinesAndLoadsBack) {
  auto p = Addrs(1000);
  // Mirrors are optional and primaries are not, so the usual test list has 25 empty mirrors; one
  // is filled in here to show that it keeps its position.
  std::vector<std::string> b(25, "");
  b[4] = "10.9.9.4:443";
  ASSERT_TRUE(SaveCache(ctx, "_id6", p, b));
  EXPECT_EQ(Read(), Text(p, b));
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Only the cache itself is left: the new file was renamed over it.
  int files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(root_)) files++;
  EXPECT_EQ(files, 1);

  // Reads back the file just saved; the global list was emptied in SetUp, so what it holds now
  // came from there.
  ASSERT_TRUE(CheckCache(ctx, "_id6"));
  EXPECT_EQ(NovkaList.PrimaryNovkaList, p);
  EXPECT_EQ(NovkaList.BackupNovkaList, b);
}

TEST_F(GuardianCache, SaveReplacesAnOldFile) {
  Write("junk\n");
  ASSERT_TRUE(SaveCache(ctx, "_id6", Addrs(2000), std::vector<std::string>(25, "")));
  EXPECT_EQ(Read(), Text(Addrs(2000), std::vector<std::string>(25, "")));
}

TEST_F(GuardianCache, SaveIntoAMissingFolderFailsAndLeavesNothing) {
  // The folder does not exist and must not be created by the save.
  config::ROOT_PATH.store((root_ / "gone").string());
  auto r = SaveCache(ctx, "_id6", Addrs(1000), std::vector<std::string>(25, ""));
  EXPECT_FALSE(r);
  config::ROOT_PATH.store(root_.string());
  // Neither the folder nor a partly written file may remain.
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(GuardianCache, SeparatorIsNotReadAndCrLfIsAccepted) {
  // A carriage return must be cut from each line, or the addresses would not match; the text on
  // the separator line has no effect.
  Write(Text(Addrs(1000), std::vector<std::string>(25, ""), "whatever it holds", "\r\n"));
  ASSERT_TRUE(CheckCache(ctx, "_id6"));
  EXPECT_EQ(NovkaList.PrimaryNovkaList, Addrs(1000));
}

TEST_F(GuardianCache, MissingFile) {
  auto r = CheckCache(ctx, "_id6");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4097);
  EXPECT_EQ(r.error().Message, "Failed to stat cache file");
}

TEST_F(GuardianCache, UsedAt71HoursDroppedAt73) {
  Write(Text(Addrs(1000), std::vector<std::string>(25, "")));
  // The limit is 72 hours, tested from an hour on either side. The valid check leaves the file in
  // place, so the second half can age the same file.
  SetAge(std::chrono::hours(71));
  EXPECT_TRUE(CheckCache(ctx, "_id6"));

  SetAge(std::chrono::hours(73));
  auto r = CheckCache(ctx, "_id6");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4097);
  EXPECT_EQ(r.error().Message, "Cache expired");
  // An expired cache is deleted as well as refused.
  EXPECT_FALSE(fs::exists(Path()));
}

TEST_F(GuardianCache, AgeIsMeasuredOnTheClockSeam) {
  Write(Text(Addrs(1000), std::vector<std::string>(25, "")));
  auto now = std::chrono::system_clock::now();
  // The file is new by its own time stamp and only the clock moves, so this fails if the age is
  // taken from the system clock. The lambda copies now, so it stays valid for as long as the clock
  // is set.
  SetGuardianClock([now] { return now + std::chrono::hours(71); });
  EXPECT_TRUE(CheckCache(ctx, "_id6"));
  SetGuardianClock([now] { return now + std::chrono::hours(73); });
  EXPECT_FALSE(CheckCache(ctx, "_id6"));
  EXPECT_FALSE(fs::exists(Path()));
}

TEST_F(GuardianCache, InvalidFilesAre4179AndLoadNothing) {
  auto p = Addrs(1000);
  std::vector<std::string> none(25, "");
  std::string fifty = Text(p, none);
  fifty.erase(fifty.size() - 1);  // drop the last line feed...
  fifty.erase(fifty.rfind('\n') + 1);  // ...and the last (empty) line
  auto badPrimary = p;
  // One fault each from here on, in lists that are otherwise good, so that a case fails for the
  // reason it names.
  badPrimary[7] = "10.0.0.7:99999";
  auto badMirror = none;
  badMirror[2] = "not an address";
  auto namePrimary = p;
  // Directory lines may carry host names, but the cache must hold numeric addresses.
  namePrimary[0] = "host.example:443";
  auto emptyPrimary = p;
  // An empty line is allowed for a mirror but not for a primary.
  emptyPrimary[24] = "";
  struct C {
    const char* what;
    std::string text;
  } cases[] = {
      {"50 lines", std::string(50, '\n')},
      {"50 lines of a real cache", Text(std::vector<std::string>(p.begin(), p.end() - 1), none)},
      {"102 lines", Text(p, none) + Text(p, none)},
      {"52 lines", Text(p, none) + "\n"},
      {"a primary port out of range", Text(badPrimary, none)},
      {"a mirror that is no address", Text(p, badMirror)},
      {"a host name", Text(namePrimary, none)},
      {"an empty primary", Text(emptyPrimary, none)},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty list, so the last check of the loop speaks for this file
    // alone.
    Reset();
    Write(c.text);
    auto r = CheckCache(ctx, "_id6");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Code, 4179) << c.what;
    EXPECT_EQ(r.error().Message, "Corrupted cache file") << c.what;
    // The whole file has to be checked before anything is stored, since some of these texts go
    // wrong only after many good lines.
    EXPECT_TRUE(NovkaList.PrimaryNovkaList.empty()) << c.what;
  }
}

TEST_F(GuardianCache, OverLongLineIsAReadError) {
  // Too long a line stops the reading itself, so the error is not the 4179 given for a file that
  // was read and found invalid.
  Write(std::string(kMaxDirectoryLine + 10, 'x') + "\n");
  auto r = CheckCache(ctx, "_id6");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Code, 4179);
  EXPECT_TRUE(NovkaList.PrimaryNovkaList.empty());
}

TEST_F(GuardianCache, LastLineWithoutLineFeedCounts) {
  std::string t = Text(Addrs(1000), std::vector<std::string>(25, ""));
  // 51 lines whose last mirror line is written without its line feed.
  std::vector<std::string> b(25, "");
  // The last mirror must have text here: an empty last line without its line feed would leave only
  // 50 lines.
  b[24] = "10.9.9.24:1";
  t = Text(Addrs(1000), b);
  t.pop_back();
  Write(t);
  ASSERT_TRUE(CheckCache(ctx, "_id6"));
  EXPECT_EQ(NovkaList.BackupNovkaList[24], "10.9.9.24:1");
}

}  // namespace
}  // namespace zm::novka
