/*
 * Checks the logging library from outside: tests log through its public calls, then read the files
 * back and match the text line by line. The logger is shared by the whole process, so each fixture
 * test makes its own temporary folder and calls Init on it before logging. Text from main.log is
 * read after a Flush. The encoder and request id tests need no folder and look at returned strings
 * instead.
 */
#include "logger/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;
using namespace zm::logger;

namespace {

std::string ReadFile(const std::string& p) {
  // A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
  // match rather than an error here.
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable string,
    // not a literal.
    std::string t = fs::temp_directory_path() / "zm-logger-XXXXXX";
    dir_ = mkdtemp(t.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Main() const {
    // Lines for main.log may still be queued when a log call returns; without this the read could
    // miss the last ones.
    Flush();
    return ReadFile(dir_ + "/main.log");
  }
  std::string Simple() const { return ReadFile(dir_ + "/simple.log"); }
  std::string dir_;
};

const std::string kMainTime = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
// The day is padded with a blank, not a zero: " 9" and "19" both match.
const std::string kSimpleTime = R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3]\d \d\d:\d\d:\d\d\.\d{3})";
const std::string kCaller = R"(logger/logger_test\.cpp:\d+)";

// A value whose formatting logs a line of its own.
struct Chatty {
  int n;
};

}  // namespace

// Parsing of the format spec is inherited from the int formatter. The specialization has to stand
// outside the unnamed namespace, in one that encloses fmt.
template <>
struct fmt::formatter<Chatty> : fmt::formatter<int> {
  auto format(const Chatty& c, fmt::format_context& ctx) const {
    // Runs while the outer message is still being formatted, so the logger is entered a second
    // time on the same thread.
    L().Infof("inner {}", c.n);
    return fmt::formatter<int>::format(c.n, ctx);
  }
};

// Kept first: the process-wide logger does not exist yet.
TEST(LoggerBeforeInit, SetContextPassesTheContextThroughAndLIsSilent) {
  zm::Context ctx;
  zm::Context out = SetContext(ctx, "route");
  EXPECT_EQ(out.logger, nullptr);
  L().Infof("nothing {}", 1);  // no destination: must not crash
  EXPECT_FALSE(L().Enabled(Level::Error));
}

TEST_F(LoggerTest, InitOnAMissingRootFails) {
  auto r = Init(dir_ + "/missing", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code, 4096);
  EXPECT_EQ(r.error().Message, "Log directory doesn't exist");
}

TEST_F(LoggerTest, InitCreatesBothFilesEmpty) {
  ASSERT_TRUE(Init(dir_, false).has_value());
  EXPECT_TRUE(fs::exists(dir_ + "/main.log"));
  EXPECT_TRUE(fs::exists(dir_ + "/simple.log"));
  EXPECT_EQ(fs::file_size(dir_ + "/main.log"), 0u);
  EXPECT_EQ(fs::file_size(dir_ + "/simple.log"), 0u);
  EXPECT_EQ(L().Ls, "\n");
}

// With no context values two blanks stand before the message; simple.log has no caller.
TEST_F(LoggerTest, LineLayoutsOfBothFiles) {
  ASSERT_TRUE(Init(dir_, false).has_value());
  L().Infof("hello {} {}", 1, "x");
  L().Debug("only main");
  L().Warnf("careful");
  L().Errorf("bad {}", true);
  std::string main = Main();
  std::regex mainRe("^" + kMainTime + " INFO " + kCaller + "  hello 1 x\n" + kMainTime + " DEBUG " + kCaller +
                    "  only main\n" + kMainTime + " WARN " + kCaller + "  careful\n" + kMainTime + " ERROR " +
                    kCaller + "  bad true\n$");
  EXPECT_TRUE(std::regex_match(main, mainRe)) << main;
  std::string simple = Simple();
  // Four calls leave four lines in main.log but three here: the DEBUG line does not reach
  // simple.log.
  std::regex simpleRe("^" + kSimpleTime + " INFO  hello 1 x\n" + kSimpleTime + " WARN  careful\n" + kSimpleTime +
                      " ERROR  bad true\n$");
  EXPECT_TRUE(std::regex_match(simple, simpleRe)) << simple;
}

TEST_F(LoggerTest, RequestLoggersCarryTheirIdsJoinedByCommas) {
  ASSERT_TRUE(Init(dir_, false).has_value());
  zm::Context ctx = SetContext({}, "GetWallets");
  ASSERT_NE(ctx.logger, nullptr);
  EXPECT_EQ(ctx.logger->Ls, "");
  L(ctx).Infof("in request");
  // The value "second" shows up in the line after a comma; the key "rqid" does not.
  auto further = ctx.logger->With("rqid", "second");
  further->Info("nested");
  std::string main = Main();
  std::regex re("^" + kMainTime + " INFO " + kCaller + " GetWallets-[0-9a-f]{12} in request\n" + kMainTime + " INFO " +
                kCaller + " GetWallets-[0-9a-f]{12},second nested\n$");
  EXPECT_TRUE(std::regex_match(main, re)) << main;
  std::regex simpleRe("^" + kSimpleTime + " INFO GetWallets-[0-9a-f]{12} in request\n" + kSimpleTime +
                      " INFO GetWallets-[0-9a-f]{12},second nested\n$");
  EXPECT_TRUE(std::regex_match(Simple(), simpleRe)) << Simple();
  // Compares addresses: a context without a logger yields the very same object as the call without
  // a context.
  EXPECT_EQ(&L(zm::Context{}), &L());
}

TEST_F(LoggerTest, FormatWithoutArgumentsIsWrittenAsItStands) {
  ASSERT_TRUE(Init(dir_, false).has_value());
  // With no arguments the text is not run through the formatter, which would have turned {{x}}
  // into {x}.
  L().Debugf("%s and {{x}}");
  EXPECT_NE(Main().find("  %s and {{x}}\n"), std::string::npos) << Main();
}

TEST_F(LoggerTest, LogAtNamesTheGivenCaller) {
  ASSERT_TRUE(Init(dir_, false).has_value());
  // Taken one line above the LogAt call, so the expected line number differs from that of the call
  // itself.
  auto here = std::source_location::current();
  L().LogAt(Level::Info, here, "on behalf {}", 7);
  EXPECT_NE(Main().find(fmt::format(" INFO logger/logger_test.cpp:{}  on behalf 7\n", here.line())),
            std::string::npos)
      << Main();
}

TEST_F(LoggerTest, ConsoleGetsTheMainLines) {
  ASSERT_TRUE(Init(dir_, true).has_value());
  std::string outPath = dir_ + "/stdout.txt";
  // Empties text buffered earlier to the real stdout, so that it cannot land in the file and spoil
  // the comparison.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int fd = open(outPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  dup2(fd, STDOUT_FILENO);
  close(fd);
  L().Debugf("to the console {}", 1);
  L().Infof("and {}", 2);
  // Nothing is flushed before this, so the lines must already have reached the descriptor.
  // Restoring it before the checks lets their failure messages show on the real stdout.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  EXPECT_EQ(ReadFile(outPath), Main());
  EXPECT_NE(Main().find("to the console 1"), std::string::npos);
}

TEST(Encoders, TimeFormats) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 10 give November 2024.
  t.tm_year = 124;
  t.tm_mon = 10;
  t.tm_mday = 9;
  t.tm_hour = 4;
  t.tm_min = 3;
  t.tm_sec = 7;
  EXPECT_EQ(TimeEncoder(t, 45), "2024-11-09 04:03:07.045");
  EXPECT_EQ(SimpleTimeEncoder(t, 45), "Nov  9 04:03:07.045");
  t.tm_mday = 19;
  EXPECT_EQ(SimpleTimeEncoder(t, 5), "Nov 19 04:03:07.005");
  std::string line;
  // The source location passed below does not appear in the result, and the empty context leaves
  // two blanks before the message.
  NewQVConsoleEncoder(SimpleTimeEncoder, false)
      .EncodeEntry(line, t, 5, Level::Warn, std::source_location::current(), "", "m");
  EXPECT_EQ(line, "Nov 19 04:03:07.005 WARN  m\n");
}

TEST(RequestID, PrefixHyphenAndTwelveHexDigits) {
  std::string id = GenerateRequestID("SysEchoMonitor");
  EXPECT_TRUE(std::regex_match(id, std::regex("SysEchoMonitor-[0-9a-f]{12}"))) << id;
  EXPECT_NE(id, GenerateRequestID("SysEchoMonitor"));
}

// Real lines past 25 MiB through the process-wide logger: main.log plus one zipped backup.
TEST_F(LoggerTest, FillingMainLogRotatesIntoAZipBackup) {
  ASSERT_TRUE(Init(dir_, false).has_value());
  std::string payload(900, 'z');
  // The payload alone is 30000 * 900 = 27000000 bytes, past the limit of 26214400. With its prefix
  // a line stays under 1000 bytes, so the total is below twice the limit and one rotation is
  // expected.
  for (int i = 0; i < 30000; ++i) L().Debugf("line {} {}", i, payload);
  // Packing happens in the background; listing the folder earlier could find a backup not yet
  // zipped.
  WaitForLogCleanup();
  int zips = 0, others = 0;
  for (auto& e : fs::directory_iterator(dir_)) {
    std::string n = e.path().filename();
    if (n == "main.log" || n == "simple.log") continue;
    if (std::regex_match(n, std::regex(R"(main-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.zip)"))) ++zips;
    else ++others;
  }
  EXPECT_EQ(zips, 1);
  EXPECT_EQ(others, 0);
  EXPECT_GT(fs::file_size(dir_ + "/main.log"), 0u);
  EXPECT_LT(fs::file_size(dir_ + "/main.log"), 26214400u);
}

// main.log's lines go through a writer thread: after Flush every line logged before it is in the
// file, whole, and each thread's lines keep their order.
TEST_F(LoggerTest, LinesFromManyThreadsAreAllWrittenWholeAndInOrderByFlush) {
  ASSERT_TRUE(Init(dir_, false).has_value());
  constexpr int kThreads = 8, kLines = 5000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) L().Debugf("t{} n{} end", t, i);
    });
  for (auto& t : ts) t.join();
  const std::string log = Main();
  std::vector<int> next(kThreads, 0);
  std::istringstream in(log);
  std::string line;
  // One digit is enough for the thread number while kThreads is at most 10.
  const std::regex shape(R"(.* DEBUG \S+ +t(\d) n(\d+) end)");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    const int t = std::stoi(m[1]), n = std::stoi(m[2]);
    // next[t] is the number due from thread t: after n4 its next line must be n5, so a lost,
    // repeated or swapped line fails here.
    ASSERT_EQ(n, next[t]) << "thread " << t;
    next[t]++;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

// A message is formatted in a buffer its thread reuses: a value whose formatting logs gets a line
// of its own, whole, before the outer line; a long message and the short one after it are whole.
// Lines logged one after the other from one source position (a loop) each carry their own level
// and context, also within one millisecond.
TEST_F(LoggerTest, LinesFromOnePositionKeepTheirOwnLevelAndContext) {
  ASSERT_TRUE(Init(dir_, false).has_value());
  const zm::Context a = SetContext({}, "A"), b = SetContext({}, "B");
  const auto here = std::source_location::current();
  std::string want = "^";
  for (int i = 0; i < 12; i++) {
    // The logger repeats every 3 steps and the level every 4, so 12 steps cover each pairing of
    // logger and level twice.
    const Ilogger& l = i % 3 == 0 ? L(a) : i % 3 == 1 ? L(b) : L();
    const Level lvl = i % 4 < 2 ? Level::Info : Level::Debug;
    l.LogAt(lvl, here, "n {}", i);
    want += kMainTime + " " + LevelWord(lvl) + " " + kCaller + " " +
            (i % 3 == 0 ? "A-[0-9a-f]{12}" : i % 3 == 1 ? "B-[0-9a-f]{12}" : "") + " n " + std::to_string(i) + "\n";
  }
  std::string main = Main();
  EXPECT_TRUE(std::regex_match(main, std::regex(want + "$"))) << main;
}

TEST_F(LoggerTest, NestedAndLongMessagesAreWrittenWhole) {
  ASSERT_TRUE(Init(dir_, false).has_value());
  // "outer a " is already formatted when Chatty logs, yet "inner 7" must come first, as a whole
  // line.
  L().Infof("outer {} {}", "a", Chatty{7});
  const std::string big(40000, 'q');
  L().Infof("long {}", big);
  L().Infof("short {}", 1);
  // The messages of a file's info lines: main.log's stand after the caller and two blanks,
  // simple.log's after the level word and two blanks.
  auto messages = [](const std::string& text, bool caller) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      size_t at = line.find(" INFO ");
      // Returned as the sole entry so the failed comparison prints the odd line, cut to 80
      // characters because a line may hold 40000.
      if (at == std::string::npos) return std::vector<std::string>{"no level word: " + line.substr(0, 80)};
      at += 6;
      // Past " INFO " the position is at the caller in main.log, and the message follows the next
      // two blanks. In simple.log one blank is left to skip: " INFO  short 1" gives "short 1".
      at = caller ? line.find("  ", at) + 2 : at + 1;
      out.push_back(line.substr(at));
    }
    return out;
  };
  const std::vector<std::string> want = {"inner 7", "outer a 7", "long " + big, "short 1"};
  EXPECT_EQ(messages(Main(), true), want);
  EXPECT_EQ(messages(Simple(), false), want);
}
