// The archive written entry by entry reads back, with the zip library, as the entries given.
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "backup/zipstream.hpp"

namespace zm::backup {
namespace {

// Round-trips archives: entries are made up, streamed through ZipStream into a temporary file,
// then read back with libzip and compared by name and content in the order they were added. The
// contents are computed from the entry's index, so both sides can be checked without stored
// samples. A second test writes to a device that is always full and expects the failure to come
// back as a Result.
struct Entry {
  std::string name;
  std::string data;
};

std::string TempPath() {
  char tmpl[] = "/tmp/zm-zipstream-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ::close(fd);
  return tmpl;
}

// ok turns false when the archive does not open, consistency check included, or when an entry
// yields fewer bytes than its recorded size. An empty entry passes, since reading 0 bytes returns
// 0.
std::vector<Entry> ReadBack(const std::string& path, bool& ok) {
  std::vector<Entry> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ok = za != nullptr;
  if (!ok) return out;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; i++) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    std::string data(st.size, '\0');
    if (f == nullptr || zip_fread(f, data.data(), data.size()) != static_cast<zip_int64_t>(data.size())) ok = false;
    if (f) zip_fclose(f);
    out.push_back({st.name, data});
  }
  zip_discard(za);
  return out;
}

std::string Coinlike(size_t i) {
  std::string s(439, '\0');
  // For i = 1 the first bytes are 132 (131 + 0 + 1) and 138 (131 + 7). Contents repeat every 256
  // entries, so beyond that the names tell entries apart.
  for (size_t k = 0; k < s.size(); k++) s[k] = static_cast<char>((i * 131 + k * 7 + (k % 13 == 0 ? i : 0)) & 0xff);
  return s;
}

TEST(ZipStream, ReadsBackAsTheEntriesGiven) {
  struct Case {
    const char* what;
    size_t count;
    bool spill;  // the central directory's records wait in a file past their first MiB
  };
  // No entry at all; a few; past the classic format's 65,535 entries (zip64 end records), with
  // the records held in memory and in a file.
  const Case cases[] = {
      {"empty", 0, true}, {"three", 3, false}, {"zip64 count", 70000, false}, {"zip64 count, spilled", 70000, true}};
  char dirTmpl[] = "/tmp/zm-zipstream-spill-XXXXXX";
  const std::string spillDir = ::mkdtemp(dirTmpl);
  for (const auto& c : cases) {
    std::vector<Entry> want;
    for (size_t i = 0; i < c.count; i++) want.push_back({"1.0.BTC.ppp." + std::to_string(i) + ".backup.bin", Coinlike(i)});
    // The small case also carries a non-ASCII name and an entry without data.
    if (c.count == 3) {
      want[1].name = "ünïcødé.bin";
      want[2].data.clear();
    }
    const std::string path = TempPath();
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    {
      // The inner scope ends the stream's life before its descriptor is closed and the file is
      // read.
      ZipStream z(fd, c.spill ? spillDir : std::string());
      for (const auto& e : want)
        ASSERT_TRUE(z.Add(e.name, std::span(reinterpret_cast<const uint8_t*>(e.data.data()), e.data.size())));
      ASSERT_TRUE(z.Finish());
      EXPECT_EQ(z.Entries(), c.count);
    }
    ::close(fd);
    bool ok = false;
    auto got = ReadBack(path, ok);
    EXPECT_TRUE(ok) << c.what;
    // Stops here on a count mismatch, as the loop below indexes got by want's size.
    ASSERT_EQ(got.size(), want.size()) << c.what;
    for (size_t i = 0; i < want.size(); i++) {
      EXPECT_EQ(got[i].name, want[i].name) << c.what;
      EXPECT_EQ(got[i].data, want[i].data) << c.what << " " << i;
    }
    ::unlink(path.c_str());
  }
  // rmdir succeeds only on an empty folder.
  EXPECT_EQ(::rmdir(spillDir.c_str()), 0) << "the spill file is left in its folder";
}

TEST(ZipStream, AFailedWriteIsReported) {
  int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  ZipStream z(fd);
  const std::string d = Coinlike(1);
  Result<> r;
  // A default Result counts as success, so the loop starts and ends at the first failed Add; if
  // none fails, Finish has to report the error.
  for (int i = 0; i < 2000 && r; i++)
    r = z.Add("x" + std::to_string(i), std::span(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
  if (r) r = z.Finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4195);
  EXPECT_NE(r.error().Message.find("No space left"), std::string::npos) << r.error().Message;
  ::close(fd);
}

}  // namespace
}  // namespace zm::backup
