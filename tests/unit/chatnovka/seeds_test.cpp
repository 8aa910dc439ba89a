// The chat directory: the seeds' TXT records, their agreement, and the cache file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "chatnovka/seeds.hpp"
#include "config/config.hpp"

namespace zm::chatnovka {
namespace {

namespace fs = std::filesystem;

// The tests feed made-up TXT answers to the seed code and check which server list it adopts, when
// it refuses, and how the cache file stands in for a look-up. FullTable builds a seed's records,
// Answers serves them by seed name, InitSeeds adopts a list and Snapshot shows the result. The
// root path, seed names, look-up and server list are global, so the fixture sets them for each
// test and resets them afterwards. A successful InitSeeds leaves a cache file that a later call
// would take, so repeated passes must remove or replace it.
std::vector<std::string> FullTable(int shift = 0, int upTo = 25) {
  std::vector<std::string> r;
  for (int i = 0; i < upTo; i++) r.push_back(fmt::format("{} 127.0.0.1:{} {}", i, 41000 + i + shift, 42000 + i + shift));
  return r;
}

class Seeds : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side out of each other's folder. Tests of
    // one process share the name, so TearDown has to remove the folder.
    dir_ = fs::temp_directory_path() / ("zm-seeds-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    oldRoot_ = config::ROOT_PATH.load();
    config::ROOT_PATH.store(dir_.string());
    InitNOVKAList();
    SetSeedNames({"a.test", "b.test", "c.test"});
  }
  void TearDown() override {
    SetTxtLookup(nullptr);
    SetSeedNames({});
    config::ROOT_PATH.store(oldRoot_);
    InitNOVKAList();
    fs::remove_all(dir_);
  }
  void Answers(std::map<std::string, std::vector<std::string>> tables) {
    // The tables are captured by value because the look-up runs after Answers has returned.
    SetTxtLookup([tables](const std::string& name) -> Result<std::vector<std::string>> {
      auto it = tables.find(name);
      // A seed missing from the map fails its look-up, so Answers({}) makes every seed fail.
      if (it == tables.end()) return Fail(4100, "NXDOMAIN");
      return it->second;
    });
  }
  void WriteCache(const std::string& text, int daysOld) {
    {
      // The inner block closes the stream before the time is set; a write flushed later would make
      // the file new again.
      std::ofstream f(CachePath());
      f << text;
    }
    // Eight days, for example, put the file's time 691200 seconds back.
    auto t = ::time(nullptr) - daysOld * 86400;
    utimbuf u{t, t};
    ::utime(CachePath().c_str(), &u);
  }
  fs::path dir_;
  std::string oldRoot_;
};

TEST_F(Seeds, RecordTable) {
  Seed s;
  s.Name = "t";
  auto recs = FullTable();
  recs.insert(recs.end(), {
                              "3 10.0.0.1:0443 9000",      // taken: port written back as 443
                              "3 10.0.0.2:80 x",           // skipped whole: (5)
                              "30 10.0.0.3:80 1",          // (ridx1)
                              "-1 10.0.0.3:80 1",          // (ridx1)
                              "4 ::1:80 1",                // IPv6 never splits in two: (2)
                              "5 10.0.0.4:x 1",            // (3)
                              "6 notanip:80 1",            // (4)
                              "7 10.0.0.5:70000 1",        // (4)
                              "8 10.0.0.6:80",             // (0)
                              "  9 10.0.0.9:99 999  ",     // blanks around are trimmed
                          });
  // The refused records do not fail the call, since the full table in front of them already fills
  // all 25 indexes.
  ASSERT_TRUE(s.ParseRecords(recs));
  EXPECT_EQ(s.PrimaryNovkas[3], "10.0.0.1:443");
  EXPECT_EQ(s.WSPorts[3], 9000);
  // The refused record for index 4 leaves the earlier address in place.
  EXPECT_EQ(s.PrimaryNovkas[4], "127.0.0.1:41004");
  EXPECT_EQ(s.PrimaryNovkas[9], "10.0.0.9:99");
  EXPECT_EQ(s.WSPorts[9], 999);
  EXPECT_EQ(s.Hash, SeedHash(s.PrimaryNovkas, s.WSPorts));
}

TEST_F(Seeds, MissingIndexIs4166) {
  Seed s;
  // Indexes 0 to 23 are present, so 24 is the one reported.
  auto r = s.ParseRecords(FullTable(0, 24));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4166);
  EXPECT_EQ(r.error().Message, "Primary Novka 24 not found");
}

TEST_F(Seeds, HashSeparatesEntries) {
  std::array<std::string, TOTAL_NOVKAS> a, b;
  std::array<int, TOTAL_NOVKAS> pa{}, pb{};
  a[0] = "1.0.0.1:1";
  pa[0] = 655;
  a[1] = "35.0.0.2:2";
  b[0] = "1.0.0.1:1";
  pb[0] = 6553;
  b[1] = "5.0.0.2:2";
  EXPECT_NE(SeedHash(a, pa), SeedHash(b, pb));
}

TEST_F(Seeds, Agreements) {
  struct Case {
    const char* name;
    std::map<std::string, std::vector<std::string>> tables;
    int code;            // 0: success
    // Read only when code is 0.
    int wantPortShift;   // of the adopted list
    const char* message;
  };
  std::vector<Case> cases = {
      {"first and third agree", {{"a.test", FullTable(0)}, {"b.test", FullTable(1)}, {"c.test", FullTable(0)}}, 0, 0, ""},
      {"second and third agree", {{"a.test", FullTable(0)}, {"b.test", FullTable(2)}, {"c.test", FullTable(2)}}, 0, 2, ""},
      {"three lists", {{"a.test", FullTable(0)}, {"b.test", FullTable(1)}, {"c.test", FullTable(2)}}, 4165, 0,
       "Failed to find at least three same config host.txt files on the Seeds"},
      {"two answer", {{"a.test", FullTable(0)}, {"c.test", FullTable(0)}}, 4165, 0, "Too few Seeds initialized"},
      {"one incomplete", {{"a.test", FullTable(0)}, {"b.test", FullTable(0, 24)}, {"c.test", FullTable(0)}}, 4165, 0,
       "Too few Seeds initialized"},
  };
  for (const auto& c : cases) {
    // A fresh cache file from the case before would be taken without asking the seeds.
    fs::remove(CachePath());
    InitNOVKAList();
    Answers(c.tables);
    auto r = InitSeeds();
    if (c.code == 0) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message;
      auto s = Snapshot();
      EXPECT_EQ(s.Primary[0], fmt::format("127.0.0.1:{}", 41000 + c.wantPortShift)) << c.name;
      // For shift 2 the first address ends in 41002 and the last websocket port is 42026.
      EXPECT_EQ(s.WSPorts[24], 42024 + c.wantPortShift) << c.name;
      std::ifstream f(CachePath());
      std::string line;
      int lines = 0;
      while (std::getline(f, line)) lines++;
      EXPECT_EQ(lines, 25) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Code, c.code) << c.name;
      EXPECT_EQ(r.error().Message, c.message) << c.name;
      // A list without agreement must not reach the cache, or the next start would adopt it.
      EXPECT_FALSE(fs::exists(CachePath())) << c.name;
    }
  }
}

TEST_F(Seeds, Cache) {
  std::string full;
  for (int i = 0; i < 25; i++) full += fmt::format("127.0.0.1:{} {}\n", 43000 + i, 44000 + i);
  // Six days old: taken without any look-up.
  Answers({});
  // All look-ups fail here, so success can come only from the file. Its ports start at 43000 and
  // the seeds' at 41000, which shows the source of the adopted list.
  WriteCache(full, 6);
  ASSERT_TRUE(InitSeeds());
  EXPECT_EQ(Snapshot().Primary[7], "127.0.0.1:43007");
  // Eight days old: deleted and the seeds asked.
  Answers({{"a.test", FullTable(0)}, {"b.test", FullTable(0)}, {"c.test", FullTable(0)}});
  WriteCache(full, 8);
  ASSERT_TRUE(InitSeeds());
  EXPECT_EQ(Snapshot().Primary[7], "127.0.0.1:41007");
  // A line without its websocket port fails the cache: the seeds are asked.
  InitNOVKAList();
  WriteCache("127.0.0.1:43000\n", 0);
  auto c = CheckCache();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message, "Failed to parse cache file");
  WriteCache("127.0.0.1:43000 x\n", 0);
  EXPECT_EQ(CheckCache().error().Message, "Failed to parse cache file and websocket ports");
  // Ten lines: servers 10 to 24 have no address.
  std::string ten;
  for (int i = 0; i < 10; i++) ten += fmt::format("127.0.0.1:{} {}\n", 45000 + i, 46000 + i);
  WriteCache(ten, 0);
  // A short file is accepted, unlike a short seed table.
  ASSERT_TRUE(CheckCache());
  auto s = Snapshot();
  EXPECT_EQ(s.Primary[9], "127.0.0.1:45009");
  EXPECT_EQ(s.Primary[10], "");
  EXPECT_EQ(s.WSPorts[10], 0);
  // Missing.
  fs::remove(CachePath());
  EXPECT_EQ(CheckCache().error().Code, 4097);
}

}  // namespace
}  // namespace zm::chatnovka
