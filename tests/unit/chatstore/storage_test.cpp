// The conversation files: lines written and read back, the replacement of a growing answer, the
// lines that must never be lost, the listing of conversations and the files' modes.
#include <gtest/gtest.h>

#include <thread>

#include "chat/messages/local.hpp"
#include "chat/storage/storage.hpp"
#include "fixture.hpp"
#include "locations/durable.hpp"
#include "utils/utils.hpp"

namespace zm::chat::storage {
namespace {

using chat::testing::RootFixture;
namespace fs = std::filesystem;

TimePoint At(int64_t s) { return TimePoint{std::chrono::seconds(s)}; }

class Store : public RootFixture {
 protected:
  void SetUp() override {
    RootFixture::SetUp();
    Init();
  }
  std::string File(uint32_t sn, uint16_t cid = 0) { return GetMessageFilename(sn, cid); }
  std::vector<StorageMessage> Messages(uint32_t sn, uint16_t cid = 0) {
    auto m = GetMessages({}, sn, cid);
    EXPECT_TRUE(m.has_value()) << m.error().Message;
    return m ? *m : std::vector<StorageMessage>{};
  }
};

TEST_F(Store, LineLayoutAndReadBack) {
  ASSERT_TRUE(AddMessage({}, 12, 7, 0, "hello", false, -1, At(100)));
  ASSERT_TRUE(AddMessage({}, 12, 0, 0, "", true, 3, At(101)));
  EXPECT_EQ(File(12), Path("db/db12.0.db"));
  EXPECT_EQ(Read(File(12)), "100 I -1 aGVsbG8= 7\n101 O 3  0\n");
  auto m = Messages(12);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].Message, "hello");
  EXPECT_EQ(m[0].ID, "7");
  EXPECT_FALSE(m[0].IsOutgoing);
  EXPECT_EQ(m[0].NovkaIDX, -1);
  EXPECT_EQ(m[0].Timestamp, At(100));
  EXPECT_EQ(m[1].Message, "");
  EXPECT_TRUE(m[1].IsOutgoing);
  EXPECT_EQ(m[1].NovkaIDX, 3);
}

TEST_F(Store, ReplaceRule) {
  struct Add {
    bool outgoing;
    uint32_t id;
    std::string text;
  };
  struct Case {
    const char* name;
    std::vector<Add> adds;
    std::vector<std::string> texts;  // what the file holds after them, in order
  };
  const Case cases[] = {
      {"one answer growing", {{false, 7, "a"}, {false, 7, "ab"}, {false, 7, "abc"}}, {"abc"}},
      {"a repeat after another id", {{false, 7, "a"}, {false, 8, "b"}, {false, 7, "c"}}, {"a", "b", "c"}},
      {"received after sent", {{true, 0, "q"}, {false, 7, "a"}}, {"q", "a"}},
      {"sent after received id 0", {{false, 0, "r"}, {true, 0, "s"}}, {"r", "s"}},
      {"sent after received id 7", {{false, 7, "r"}, {true, 0, "s"}}, {"r", "s"}},
      {"received id 0 twice", {{false, 0, "r"}, {false, 0, "r2"}}, {"r2"}},
  };
  uint32_t sn = 100;
  for (const auto& c : cases) {
    ++sn;
    for (const auto& a : c.adds) ASSERT_TRUE(AddMessage({}, sn, a.id, 0, a.text, a.outgoing, -1, At(1))) << c.name;
    std::vector<std::string> got;
    for (const auto& m : Messages(sn)) got.push_back(m.Message);
    EXPECT_EQ(got, c.texts) << c.name;
    // Every line of the file is a well-formed one: nothing was dropped into a torn line.
    const std::string data = Read(File(sn));
    EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), long(c.texts.size())) << c.name;
  }
}

TEST_F(Store, TornLastLine) {
  // A last line cut off before its line feed: a new line never joins it.
  Write(File(5), "100 I -1 YQ== 1\n100 I -1 Yg");
  ASSERT_TRUE(AddMessage({}, 5, 0, 0, "c", true, -1, At(101)));
  EXPECT_EQ(Read(File(5)), "100 I -1 YQ== 1\n100 I -1 Yg\n101 O -1 Yw== 0\n");
  ASSERT_EQ(Messages(5).size(), 2u);

  // A complete last line without its line feed is the last line: the replace rule drops exactly
  // it, and the earlier lines stay.
  Write(File(6), "100 O -1 YQ== 0\n100 I -1 Yg== 7");
  ASSERT_TRUE(AddMessage({}, 6, 7, 0, "bc", false, -1, At(102)));
  EXPECT_EQ(Read(File(6)), "100 O -1 YQ== 0\n102 I -1 YmM= 7\n");

  // A malformed line after the last message: that message is not the file's last line, so the
  // line is appended and nothing is dropped.
  Write(File(8), "100 I -1 YQ== 7\nbroken\n");
  ASSERT_TRUE(AddMessage({}, 8, 7, 0, "ab", false, -1, At(103)));
  EXPECT_EQ(Read(File(8)), "100 I -1 YQ== 7\nbroken\n103 I -1 YWI= 7\n");
}

TEST_F(Store, FailedRewriteLeavesTheOldFileWhole) {
  ASSERT_TRUE(AddMessage({}, 9, 0, 0, "question", true, -1, At(100)));
  ASSERT_TRUE(AddMessage({}, 9, 7, 0, "a", false, -1, At(101)));
  const std::string before = Read(File(9));
  durable::SetWriteFaultForTesting([](const std::string&) { return false; });
  auto r = AddMessage({}, 9, 7, 0, "ab", false, -1, At(102));
  durable::SetWriteFaultForTesting(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code, 4100);
  EXPECT_EQ(r.error().Message, "Failed to add message");
  EXPECT_EQ(Read(File(9)), before);
  EXPECT_EQ(Names(Path("db")), std::vector<std::string>{"db9.0.db"});  // no temporary left behind
}

TEST_F(Store, LongLinesReadBackAndSoDoTheLinesAfterThem) {
  std::string big(200 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
  ASSERT_TRUE(AddMessage({}, 3, 1, 0, big, false, -1, At(100)));
  ASSERT_TRUE(AddMessage({}, 3, 0, 0, "after", true, -1, At(101)));
  ASSERT_TRUE(AddMessage({}, 3, 2, 0, "x", false, -1, At(102)));
  ASSERT_TRUE(AddMessage({}, 3, 2, 0, "xy", false, -1, At(103)));  // the rewrite keeps the long line
  auto m = Messages(3);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].Message, big);
  EXPECT_EQ(m[1].Message, "after");
  EXPECT_EQ(m[2].Message, "xy");
}

TEST_F(Store, MalformedLinesAreSkipped) {
  Write(File(4),
        "100 I -1 YQ==\n"           // four fields
        "x I -1 YQ== 1\n"           // time not a number
        "100 I -1 !!!! 1\n"         // text not base64
        "100 o abc Yg== 2\n"        // lower-case o, index not a number
        "  101 O -1 Yw== 0  \r\n"); // surrounding white space
  auto m = Messages(4);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].Message, "b");
  EXPECT_FALSE(m[0].IsOutgoing);
  EXPECT_EQ(m[0].NovkaIDX, 0);
  EXPECT_EQ(m[1].Message, "c");
  EXPECT_TRUE(m[1].IsOutgoing);
}

TEST_F(Store, NoFolder) {
  fs::remove_all(Path("db"));
  EXPECT_TRUE(Messages(5).empty());
  auto local = messages::GetLocal({}, 5, 0);
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(local->empty());
  auto add = AddMessage({}, 5, 0, 0, "x", true, -1, At(1));
  ASSERT_FALSE(add.has_value());
  EXPECT_EQ(add.error().Code, 4100);
  EXPECT_EQ(add.error().Message, "Failed to open message file");
  auto list = messages::ListConversations({});
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Code, 4097);
  EXPECT_TRUE(list.error().Message.starts_with("Failed to get conversations: ")) << list.error().Message;
}

TEST_F(Store, AReadFailureIsAnError) {
  fs::create_directories(File(5));  // a folder where the file belongs
  auto m = GetMessages({}, 5, 0);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message, "Failed to read messages file");
  auto local = messages::GetLocal({}, 5, 0);
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(local.error().Code, 4167);
  EXPECT_EQ(local.error().Message, "Failed to get local messages: Failed to read messages file");
}

TEST_F(Store, ListingConversations) {
  Write(Path("db/db12.0.db"), "200 I -1 dHdlbHZl 1\n");
  Write(Path("db/db5.3.db"), "100 O 2 Zml2ZQ== 0\n300 I 2 eA== 4\n");
  Write(Path("db/db7.0.db"), "100 O 2\n");  // a first line without five fields
  Write(Path("db/notes.txt"), "100 O 2 Zml2ZQ== 0\n");
  Write(Path("db/dbx.db"), "100 O 2 Zml2ZQ== 0\n");
  Write(Path("db/db99999999999.0.db"), "100 O 2 Zml2ZQ== 0\n");  // above 32 bits
  auto raw = ListConversations({});
  ASSERT_TRUE(raw.has_value());
  ASSERT_EQ(raw->size(), 2u);  // in file-name order
  EXPECT_EQ((*raw)[0].Sn, 12u);
  EXPECT_EQ((*raw)[1].Sn, 5u);
  EXPECT_EQ((*raw)[1].ConversationID, 3);
  EXPECT_EQ((*raw)[1].Title, "five");
  auto list = messages::ListConversations({});
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);  // by time
  EXPECT_EQ((*list)[0].Sn, 5u);
  EXPECT_EQ((*list)[1].Title, "twelve");
  nlohmann::ordered_json j = (*list)[0];
  EXPECT_EQ(j.dump(), R"({"sn":5,"id":3,"title":"five"})");
}

TEST_F(Store, OneSecondKeepsFileOrderWhenSorted) {
  Write(File(5), "300 O -1 eg== 0\n100 I -1 YQ== 1\n100 I -1 Yg== 2\n100 O -1 Yw== 0\n");
  auto m = messages::GetLocal({}, 5, 0);
  ASSERT_TRUE(m.has_value());
  std::string order;
  for (const auto& x : *m) order += x.Message;
  EXPECT_EQ(order, "abcz");
}

TEST_F(Store, OwnerOnlyFolderAndFiles) {
  EXPECT_EQ(Mode(Path("db")), 0700u);
  ASSERT_TRUE(AddMessage({}, 5, 0, 0, "x", true, -1, At(1)));
  EXPECT_EQ(Mode(File(5)), 0600u);
  ASSERT_TRUE(AddMessage({}, 5, 3, 0, "y", false, -1, At(2)));
  ASSERT_TRUE(AddMessage({}, 5, 3, 0, "yz", false, -1, At(3)));  // rewritten
  EXPECT_EQ(Mode(File(5)), 0600u);
  // Folders and files left open by an older version are closed on the next start and write.
  ::chmod(Path("db").c_str(), 0755);
  ::chmod(File(5).c_str(), 0644);
  Write(Path("contacts.txt"), "bob *** 7 *** " + std::string(32, 'a') + "\n");
  ::chmod(Path("contacts.txt").c_str(), 0644);
  Write(Path("db/notes.txt"), "x");
  ::chmod(Path("db/notes.txt").c_str(), 0644);
  Init();
  EXPECT_EQ(Mode(Path("db")), 0700u);
  EXPECT_EQ(Mode(File(5)), 0600u);
  EXPECT_EQ(Mode(Path("contacts.txt")), 0600u);
  EXPECT_EQ(Mode(Path("db/notes.txt")), 0644u);  // not a conversation file
  ::chmod(File(5).c_str(), 0644);
  ASSERT_TRUE(AddMessage({}, 5, 0, 0, "w", true, -1, At(4)));
  EXPECT_EQ(Mode(File(5)), 0600u);
}

TEST_F(Store, ConcurrentAdditionsLoseNothing) {
  constexpr int kThreads = 8, kEach = 40;
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; t++)
      ts.emplace_back([t] {
        for (int i = 0; i < kEach; i++)
          (void)AddMessage({}, 5, uint32_t(t * 1000 + i + 1), 0, "m", false, -1, At(i));
      });
  }
  EXPECT_EQ(Messages(5).size(), size_t(kThreads * kEach));
}

TEST(LocalTime, Rfc3339WithOffset) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(messages::FormatTime(At(100)), "1970-01-01T00:01:40Z");
  ::setenv("TZ", "XST-2", 1);
  ::tzset();
  EXPECT_EQ(messages::FormatTime(At(100)), "1970-01-01T02:01:40+02:00");
  ::setenv("TZ", "YST5:30", 1);
  ::tzset();
  EXPECT_EQ(messages::FormatTime(At(100)), "1969-12-31T18:31:40-05:30");
  nlohmann::ordered_json j = messages::LocalMessage{true, "hi", At(100), -1};
  EXPECT_EQ(j.dump(), R"({"is_outgoing":true,"message":"hi","time":"1969-12-31T18:31:40-05:30","novka_idx":-1})");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace zm::chat::storage
