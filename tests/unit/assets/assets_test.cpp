/*
 * Runs UpdateAssetsFrom on a throwaway source and target folder and checks both the files it
 * leaves and the lines it logs. The fixture makes the two folders under a fresh temporary root and
 * starts the logger there, so a test only fills them, runs the refresh and reads the results back.
 * The wording of log messages is part of what is checked, so changing a message can fail these
 * tests. The last test also calls UpdateAssets, which takes no folders, and sets ROOT_PATH before
 * it.
 */
#include "core/assets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "config/config.hpp"
#include "logger/logger.hpp"

namespace fs = std::filesystem;
using zm::core::UpdateAssetsFrom;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // The empty braces become the end-of-stream iterator. A file that can't be opened gives an empty
  // string, the same as an empty file.
  return {std::istreambuf_iterator<char>(f), {}};
}

// The temporary stream closes at the end of the statement, so the bytes are written out before the
// next line of a test runs.
void WriteFile(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Both values are needed to prove a file was left alone: replacing it by rename changes the inode,
// writing into it in place changes the time.
struct Ident {
  ino_t ino;
  timespec mtime;
};
Ident IdentOf(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return {st.st_ino, st.st_mtim};
}

class AssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X in place, so it needs this mutable string and
    // not a literal.
    std::string t = fs::temp_directory_path() / "zm-assets-XXXXXX";
    root_ = mkdtemp(t.data());
    src_ = root_ / "backassets";
    dst_ = root_ / "data" / "Templates";
    fs::create_directories(src_);
    fs::create_directories(dst_);
    // The logger's folder is the parent of dst_, so it exists only once the directories above are
    // made.
    ASSERT_TRUE(zm::logger::Init((root_ / "data").string(), false).has_value());
  }
  void TearDown() override {
    zm::logger::WaitForLogCleanup();  // no log file opened while the folder goes
    fs::remove_all(root_);
  }
  std::string Log() const {
    // Lines still held by the logger must reach main.log before it is read. The result covers the
    // whole test so far, not just the last refresh.
    zm::logger::Flush();
    return ReadFile(root_ / "data" / "main.log");
  }

  fs::path root_, src_, dst_;
};

}  // namespace

TEST_F(AssetsTest, FirstStartCopiesAndSecondStartRewritesNothing) {
  WriteFile(src_ / "font.ttf", "font bytes");
  WriteFile(src_ / "bg.png", std::string(200000, 'p'));
  WriteFile(dst_ / "userbg.png", "the user's own");
  UpdateAssetsFrom(src_, dst_);
  EXPECT_EQ(ReadFile(dst_ / "font.ttf"), "font bytes");
  EXPECT_EQ(ReadFile(dst_ / "bg.png"), std::string(200000, 'p'));
  EXPECT_EQ(ReadFile(dst_ / "userbg.png"), "the user's own");
  EXPECT_NE(Log().find("Copied " + (src_ / "font.ttf").string()), std::string::npos);

  std::map<std::string, Ident> before;
  for (auto n : {"font.ttf", "bg.png"}) before[n] = IdentOf(dst_ / n);
  UpdateAssetsFrom(src_, dst_);
  for (auto& [n, id] : before) {
    Ident now = IdentOf(dst_ / n);
    EXPECT_EQ(now.ino, id.ino) << n;
    EXPECT_EQ(now.mtime.tv_sec, id.mtime.tv_sec) << n;
    EXPECT_EQ(now.mtime.tv_nsec, id.mtime.tv_nsec) << n;
  }
  EXPECT_NE(Log().find("File hash "), std::string::npos);
  // No temporary file is left behind.
  int count = 0;
  for (auto& e : fs::directory_iterator(dst_)) (void)e, ++count;
  // The three are font.ttf, bg.png and userbg.png; a leftover temporary file would make it four.
  EXPECT_EQ(count, 3);
}

TEST_F(AssetsTest, ChangedTargetIsReplacedAndUserTemplateSurvives) {
  WriteFile(src_ / "font.ttf", "shipped");
  WriteFile(dst_ / "font.ttf", "changed by the user");
  WriteFile(dst_ / "userbg.png", "mine");
  UpdateAssetsFrom(src_, dst_);
  EXPECT_EQ(ReadFile(dst_ / "font.ttf"), "shipped");
  EXPECT_EQ(ReadFile(dst_ / "userbg.png"), "mine");
  EXPECT_NE(Log().find("Replaced " + (src_ / "font.ttf").string()), std::string::npos);
}

// A symlink planted in Templates is replaced by the shipped file; what it points to is untouched.
TEST_F(AssetsTest, SymlinkInTemplatesIsReplacedNotFollowed) {
  WriteFile(src_ / "font.ttf", "shipped");
  WriteFile(root_ / "outside.txt", "precious");
  fs::create_symlink(root_ / "outside.txt", dst_ / "font.ttf");
  // This link dangles. Writing through it would create the file "nowhere", which the last check
  // rules out.
  fs::create_symlink(root_ / "nowhere", dst_ / "bg.png");
  WriteFile(src_ / "bg.png", "bg");
  UpdateAssetsFrom(src_, dst_);
  EXPECT_FALSE(fs::is_symlink(dst_ / "font.ttf"));
  EXPECT_EQ(ReadFile(dst_ / "font.ttf"), "shipped");
  EXPECT_EQ(ReadFile(root_ / "outside.txt"), "precious");
  EXPECT_FALSE(fs::is_symlink(dst_ / "bg.png"));
  EXPECT_EQ(ReadFile(dst_ / "bg.png"), "bg");
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

TEST_F(AssetsTest, EntriesThatCannotBeReadAreSkippedAndTheOthersRefreshed) {
  WriteFile(src_ / "a.png", "a");
  fs::create_directory(src_ / "folder");
  WriteFile(src_ / "folder" / "inner", "x");
  // A plain blocking open of a pipe without a writer never returns, so a refresh that opened it
  // that way would hang here.
  ASSERT_EQ(::mkfifo((src_ / "pipe").c_str(), 0644), 0);
  WriteFile(src_ / "z.png", "z");
  // Root reads files whatever their mode bits say, so the unreadable file is only tried as another
  // user.
  bool root = ::geteuid() == 0;
  if (!root) {
    WriteFile(src_ / "locked.png", "locked");
    ::chmod((src_ / "locked.png").c_str(), 0);
  }
  UpdateAssetsFrom(src_, dst_);
  EXPECT_EQ(ReadFile(dst_ / "a.png"), "a");
  EXPECT_EQ(ReadFile(dst_ / "z.png"), "z");
  EXPECT_FALSE(fs::exists(dst_ / "folder"));
  EXPECT_FALSE(fs::exists(dst_ / "pipe"));
  if (!root) {
    EXPECT_FALSE(fs::exists(dst_ / "locked.png"));
  }
  EXPECT_NE(Log().find(" WARN "), std::string::npos);
  EXPECT_NE(Log().find("Unable to read " + (src_ / "folder").string() + ", skipping it"), std::string::npos);
}

TEST_F(AssetsTest, MissingBackassetsIsOnlyAWarning) {
  fs::remove_all(src_);
  UpdateAssetsFrom(src_, dst_);
  EXPECT_NE(Log().find("WARN"), std::string::npos);
  EXPECT_NE(Log().find("Can't read original assets dir " + src_.string()), std::string::npos);

  // Beside this test binary there is no backassets folder: the refresh still succeeds.
  zm::config::ROOT_PATH.store((root_ / "data").string());
  EXPECT_TRUE(zm::core::UpdateAssets().has_value());
  EXPECT_NE(Log().find("Exec path "), std::string::npos);
}
