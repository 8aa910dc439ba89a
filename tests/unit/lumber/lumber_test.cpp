#include "lumber/lumber.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fmt/format.h>
#include <zip.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <signal.h>

namespace fs = std::filesystem;
using zm::lumber::Logger;
using zm::lumber::ParseBackupTime;
using Clock = std::chrono::system_clock;

namespace {

constexpr int64_t kLimit = 26214400;

class LumberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = fs::temp_directory_path() / "zm-lumber-XXXXXX";
    dir_ = mkdtemp(t.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& n) const { return dir_ + "/" + n; }

  // The files of the folder other than the current log file.
  std::set<std::string> Others(const std::string& current = "main.log") const {
    std::set<std::string> s;
    for (auto& e : fs::directory_iterator(dir_))
      if (e.path().filename() != current) s.insert(e.path().filename());
    return s;
  }

  void MakeFile(const std::string& name, int64_t size) {
    int fd = ::open(Path(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }

  void Configure(Logger& w, const std::string& name, bool compress) {
    w.Filename = Path(name);
    w.MaxSize = 25;
    w.MaxAge = 0;
    w.MaxBackups = 0;
    w.Compress = compress;
  }

  std::string dir_;
};

int64_t SizeOf(const std::string& p) { return static_cast<int64_t>(fs::file_size(p)); }

std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The entries of a zip archive, name -> content.
std::map<std::string, std::string> ZipEntries(const std::string& path) {
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    out[st.name] = data;
  }
  zip_close(za);
  return out;
}

}  // namespace

// Size in the file, line length, first or later write: append, rotate or refuse.
TEST_F(LumberTest, RotationTable) {
  enum Want { Append, Rotate, Refuse };
  struct Case {
    const char* name;
    int64_t existing;  // bytes in main.log before the writer opens it (-1: no file)
    int64_t primer;    // a first line written before the tested one (0: the tested line is the first write)
    int64_t line;
    Want want;
  };
  const Case cases[] = {
      {"longer than the limit", 0, 0, kLimit + 1, Refuse},
      {"exactly the limit into a missing file", -1, 0, kLimit, Append},
      {"first write: 200 past the limit", 26214300, 0, 200, Rotate},
      {"first write: reaching the limit exactly", 26214300, 0, 100, Rotate},
      {"first write: below the limit", 26214200, 0, 100, Append},
      {"later write: filling up to the limit exactly", 26214200, 100, 100, Append},
      {"later write: one byte past the limit", 26214300, 50, 51, Rotate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    if (c.existing >= 0) MakeFile("main.log", c.existing);
    Logger w;
    Configure(w, "main.log", false);
    if (c.primer > 0) {
      ASSERT_TRUE(w.Write(std::string(c.primer, 'p')).has_value());
    }
    int64_t before = fs::exists(Path("main.log")) ? SizeOf(Path("main.log")) : 0;
    std::string line(c.line, 'x');
    auto r = w.Write(line);
    switch (c.want) {
      case Refuse:
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Message, fmt::format("write length {} exceeds maximum file size {}", c.line, kLimit));
        if (c.existing >= 0) {
          EXPECT_EQ(SizeOf(Path("main.log")), before);
        }
        EXPECT_TRUE(Others().empty());
        break;
      case Append:
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, static_cast<size_t>(c.line));
        EXPECT_EQ(SizeOf(Path("main.log")), before + c.line);
        EXPECT_TRUE(Others().empty());
        break;
      case Rotate: {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(SizeOf(Path("main.log")), c.line);
        auto others = Others();
        ASSERT_EQ(others.size(), 1u);
        std::string b = *others.begin();
        EXPECT_EQ(SizeOf(Path(b)), before);
        EXPECT_EQ(b.substr(0, 5), "main-");
        EXPECT_TRUE(ParseBackupTime(b.substr(5, 23)).has_value()) << b;
        EXPECT_EQ(b.substr(28), ".log");
        break;
      }
    }
  }
}

TEST_F(LumberTest, BackupNameIsUtcWithMilliseconds) {
  Logger w;
  Configure(w, "main.log", false);
  auto t = *ParseBackupTime("2024-11-19T13-03-07.045");
  EXPECT_EQ(w.BackupName(t), Path("main-2024-11-19T13-03-07.045.log"));
  w.Filename = Path("noext");
  EXPECT_EQ(w.BackupName(t), Path("noext-2024-11-19T13-03-07.045"));
}

TEST_F(LumberTest, ParseBackupTimeAcceptsOnlyValidTimes) {
  EXPECT_TRUE(ParseBackupTime("2024-02-29T23-59-59.999").has_value());
  for (const char* bad : {"2023-02-29T00-00-00.000", "2024-13-01T00-00-00.000", "2024-11-19T24-00-00.000",
                          "2024-11-19T13:03:07.045", "2024-11-19T13-03-07", "backup", "2024-11-19T13-03-07.04x"})
    EXPECT_FALSE(ParseBackupTime(bad).has_value()) << bad;
}

// Rotations within one millisecond never reuse a name, so no backup is overwritten.
TEST_F(LumberTest, RotationsInTheSameMillisecondKeepEveryBackup) {
  auto fixed = *ParseBackupTime("2024-11-19T13-03-07.045");
  Logger w;
  Configure(w, "main.log", false);
  w.Now = [fixed] { return fixed; };
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(w.Write(fmt::format("line {}\n", i)).has_value());
    ASSERT_TRUE(w.Rotate().has_value());
  }
  auto backups = w.ListBackups();
  ASSERT_TRUE(backups.has_value());
  std::set<std::string> want = {"main-2024-11-19T13-03-07.045.log", "main-2024-11-19T13-03-07.046.log",
                                "main-2024-11-19T13-03-07.047.log", "main-2024-11-19T13-03-07.048.log"};
  EXPECT_EQ(Others(), want);
  EXPECT_EQ(ReadFile(Path("main-2024-11-19T13-03-07.045.log")), "line 0\n");
  EXPECT_EQ(ReadFile(Path("main-2024-11-19T13-03-07.048.log")), "line 3\n");
  EXPECT_EQ(backups->size(), 4u);
}

// A backup left by an earlier run under the same name (or its archive) is not overwritten.
TEST_F(LumberTest, ExistingBackupNameIsSkipped) {
  auto fixed = *ParseBackupTime("2024-11-19T13-03-07.045");
  std::ofstream(Path("main-2024-11-19T13-03-07.045.log.zip")) << "old archive";
  std::ofstream(Path("main.log")) << "current\n";
  Logger w;
  Configure(w, "main.log", false);
  w.Now = [fixed] { return fixed; };
  ASSERT_TRUE(w.Rotate().has_value());
  EXPECT_EQ(ReadFile(Path("main-2024-11-19T13-03-07.046.log")), "current\n");
  EXPECT_EQ(ReadFile(Path("main-2024-11-19T13-03-07.045.log.zip")), "old archive");
}

TEST_F(LumberTest, SevenBackupsLeaveFiveAndTheRestOfMainLogZipped) {
  auto now = *ParseBackupTime("2024-11-19T13-03-07.045");
  std::vector<std::string> names;
  for (int i = 0; i < 7; ++i) {
    std::string n = fmt::format("main-2024-11-{:02}T10-00-00.000.log", 10 + i);
    std::ofstream(Path(n)) << "backup " << i << "\n";
    ::chmod(Path(n).c_str(), 0640);
    names.push_back(n);
  }
  // Files that are not backups are never touched; neither is a folder named like one.
  for (const char* other : {"main.log.old", "main-backup.log", "simple-2024-11-18T10-00-00.000.log"})
    std::ofstream(Path(other)) << "keep";
  fs::create_directory(Path("main-2024-11-01T10-00-00.000.log"));
  std::ofstream(Path("main.log")) << "current\n";

  Logger w;
  Configure(w, "main.log", true);
  w.MaxBackups = 5;
  w.MaxAge = 30;
  w.Now = [now] { return now; };
  ASSERT_TRUE(w.CleanupPass().has_value());

  std::set<std::string> want = {"main.log.old", "main-backup.log", "simple-2024-11-18T10-00-00.000.log",
                                "main-2024-11-01T10-00-00.000.log"};
  for (int i = 2; i < 7; ++i) want.insert(names[i] + ".zip");
  EXPECT_EQ(Others(), want);
  for (int i = 2; i < 7; ++i) {
    auto entries = ZipEntries(Path(names[i] + ".zip"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->first, "main.log");
    EXPECT_EQ(entries.begin()->second, fmt::format("backup {}\n", i));
    struct stat st{};
    ::stat(Path(names[i] + ".zip").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // the archive takes the backup's permissions
  }
  EXPECT_EQ(ReadFile(Path("main.log")), "current\n");
}

TEST_F(LumberTest, OldBackupsAreRemovedAndSimpleLogBackupsStayUncompressed) {
  auto now = *ParseBackupTime("2024-11-19T13-03-07.045");
  std::ofstream(Path("simple-2024-10-19T13-03-07.044.log")) << "31 days";  // just past 30 days
  std::ofstream(Path("simple-2024-10-20T13-03-07.045.log")) << "30 days";  // exactly 30 days: kept
  std::ofstream(Path("simple-2024-11-19T13-00-00.000.log")) << "new";
  Logger w;
  Configure(w, "simple.log", false);
  w.MaxBackups = 5;
  w.MaxAge = 30;
  w.Now = [now] { return now; };
  ASSERT_TRUE(w.CleanupPass().has_value());
  EXPECT_EQ(Others("simple.log"),
            (std::set<std::string>{"simple-2024-10-20T13-03-07.045.log", "simple-2024-11-19T13-00-00.000.log"}));
}

// A compression cut short leaves a backup and its archive: they count as one, and the backup
// is compressed again, replacing the archive.
TEST_F(LumberTest, BackupAndArchiveOfOneNameCountAsOne) {
  auto now = *ParseBackupTime("2024-11-19T13-03-07.045");
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) names.push_back(fmt::format("main-2024-11-{:02}T10-00-00.000.log", 10 + i));
  for (int i = 0; i < 4; ++i) std::ofstream(Path(names[i] + ".zip")) << "zip";
  std::ofstream(Path(names[4])) << "whole backup";
  std::ofstream(Path(names[4] + ".zip")) << "truncated";
  Logger w;
  Configure(w, "main.log", true);
  w.MaxBackups = 5;
  w.Now = [now] { return now; };
  ASSERT_TRUE(w.CleanupPass().has_value());
  std::set<std::string> want;
  for (auto& n : names) want.insert(n + ".zip");
  EXPECT_EQ(Others(), want);
  auto entries = ZipEntries(Path(names[4] + ".zip"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries["main.log"], "whole backup");
}

// Writing real lines past 25 MiB: main.log is rotated and its backup zipped by the cleanup task
// into an archive whose listing shows one entry.
TEST_F(LumberTest, FillingMainLogLeavesItAndOneZippedBackup) {
  Logger w;
  Configure(w, "main.log", true);
  w.MaxBackups = 5;
  w.MaxAge = 30;
  std::string line = std::string(999, 'a') + "\n";
  int64_t written = 0;
  while (written <= kLimit) {
    ASSERT_TRUE(w.Write(line).has_value());
    written += static_cast<int64_t>(line.size());
  }
  w.WaitForCleanup();
  auto others = Others();
  ASSERT_EQ(others.size(), 1u);
  std::string zipName = *others.begin();
  EXPECT_EQ(zipName.substr(zipName.size() - 8), ".log.zip");
  EXPECT_EQ(SizeOf(Path("main.log")), written - (kLimit / 1000) * 1000);
  auto entries = ZipEntries(Path(zipName));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries["main.log"].size(), static_cast<size_t>((kLimit / 1000) * 1000));

  if (::access("/usr/bin/unzip", X_OK) == 0) {
    std::string out = Path("listing.txt");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string zipPath = Path(zipName);
    std::vector<char*> argv = {const_cast<char*>("unzip"), const_cast<char*>("-l"), zipPath.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawnp(&pid, "unzip", &fa, nullptr, argv.data(), environ), 0);
    int st = 0;
    waitpid(pid, &st, 0);
    posix_spawn_file_actions_destroy(&fa);
    std::string listing = ReadFile(out);
    EXPECT_NE(listing.find(" main.log\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("1 file"), std::string::npos) << listing;
  }
}

// A cleanup killed while it compresses leaves the backup and no archive under the final name, or
// a whole archive; the next pass removes what the killed one left half-written and finishes.
TEST_F(LumberTest, KilledCompressionLeavesNoPartialArchive) {
  const std::string name = "main-2024-11-10T10-00-00.000.log";
  std::string text;
  for (uint64_t i = 0; text.size() < (24u << 20); i++) text += fmt::format("line {} of a log that is long enough to take a while\n", i * 7919);
  std::ofstream(Path(name), std::ios::binary) << text;
  for (int delayMs : {5, 40, 150}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Logger w;
      Configure(w, "main.log", true);
      (void)w.CleanupPass();
      std::_Exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (fs::exists(Path(name + ".zip"))) {
      EXPECT_EQ(ZipEntries(Path(name + ".zip"))["main.log"], text) << "a partial archive after " << delayMs << " ms";
    } else {
      EXPECT_TRUE(fs::exists(Path(name))) << "neither the backup nor its archive after " << delayMs << " ms";
    }
    if (!fs::exists(Path(name))) break;  // the child finished
  }
  Logger w;
  Configure(w, "main.log", true);
  ASSERT_TRUE(w.CleanupPass().has_value());
  EXPECT_EQ(Others(), (std::set<std::string>{name + ".zip"}));
  EXPECT_EQ(ZipEntries(Path(name + ".zip"))["main.log"], text);
}

// The packing runs on the cleanup task: while it is held, writes go on into the new file, the
// rotated file stays beside the unfinished archive's temporary, and no archive has its final name.
// Once released, the archive holds every byte of the rotated file and the file is gone.
TEST_F(LumberTest, PackingRunsOffTheWritersThreadAndRemovesTheFileOnlyAfter) {
  Logger w;
  Configure(w, "main.log", true);
  w.MaxBytes = 4000;
  w.PackQuiet = std::chrono::milliseconds(0);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::string held;
  w.BeforeCompress = [&](const std::string& path) {
    std::unique_lock lk(mu);
    entered = true;
    held = path;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  const std::string line = std::string(99, 'b') + "\n";
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(w.Write(line).has_value());
  ASSERT_TRUE(w.Write(line).has_value());  // the 41st rotates
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return entered; }));
  }
  // The cleanup task is held inside its pass: the writer still takes lines.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(w.Write(line).has_value());
  EXPECT_EQ(SizeOf(Path("main.log")), 11 * 100);
  ASSERT_TRUE(fs::exists(held));
  EXPECT_FALSE(fs::exists(held + ".zip"));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  w.WaitForCleanup();
  EXPECT_FALSE(fs::exists(held));
  std::string whole;
  for (int i = 0; i < 40; ++i) whole += line;
  EXPECT_EQ(ZipEntries(held + ".zip")["main.log"], whole);
}

// Writers on several threads across many rotations: every line is in the current file or in
// exactly one archive, whole, and no rotated file is left unpacked.
TEST_F(LumberTest, ConcurrentWritersAcrossRotationsLoseNoLine) {
  Logger w;
  Configure(w, "main.log", true);
  w.MaxBytes = 64 * 1024;
  constexpr int kThreads = 6, kLines = 3000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&w, t] {
      for (int i = 0; i < kLines; ++i) ASSERT_TRUE(w.Write(fmt::format("t{} n{} {}\n", t, i, std::string(40, 'c'))).has_value());
    });
  for (auto& t : ts) t.join();
  w.WaitForCleanup();
  std::string all = ReadFile(Path("main.log"));
  int archives = 0;
  for (const auto& n : Others()) {
    ASSERT_TRUE(n.ends_with(".log.zip")) << n;
    all += ZipEntries(Path(n))["main.log"];
    archives++;
  }
  EXPECT_GT(archives, 10);
  std::vector<std::set<int>> seen(kThreads);
  std::istringstream in(all);
  std::string l;
  size_t lines = 0;
  while (std::getline(in, l)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(l.c_str(), "t%d n%d", &t, &i), 2) << l;
    ASSERT_EQ(l.size(), fmt::format("t{} n{} {}", t, i, std::string(40, 'c')).size()) << l;
    EXPECT_TRUE(seen[t].insert(i).second) << l;
    lines++;
  }
  EXPECT_EQ(lines, size_t{kThreads} * kLines);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t].size(), size_t{kLines});
}

// While rotations follow each other, backups beyond the count are removed at once but none is
// packed; once they pause (or WaitForCleanup asks), the backups kept are packed.
TEST_F(LumberTest, PackingWaitsUntilRotationsPause) {
  const std::string line = std::string(99, 'd') + "\n";
  auto plainAndZips = [this] {
    std::pair<int, int> n{0, 0};
    for (const auto& f : Others()) (f.ends_with(".zip") ? n.second : n.first)++;
    return n;
  };
  auto waitFor = [&](std::pair<int, int> want) {
    for (int i = 0; i < 1000 && plainAndZips() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return plainAndZips();
  };
  {
    Logger w;
    Configure(w, "main.log", true);
    w.MaxBytes = 1000;
    w.MaxBackups = 2;
    w.PackQuiet = std::chrono::hours(1);
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(w.Write(line).has_value());  // five rotations
    EXPECT_EQ(waitFor({2, 0}), std::make_pair(2, 0));
    w.WaitForCleanup();
    EXPECT_EQ(plainAndZips(), std::make_pair(0, 2));
  }
  fs::remove_all(dir_);
  fs::create_directory(dir_);
  Logger w;
  Configure(w, "main.log", true);
  w.MaxBytes = 1000;
  w.PackQuiet = std::chrono::milliseconds(50);
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(w.Write(line).has_value());  // one rotation
  EXPECT_EQ(waitFor({0, 1}), std::make_pair(0, 1));
}
