// Contacts: the file's lines, the listing's order and filter, the rules of creation and renaming,
// binding a pending invitation, and changes that must neither lose each other nor the file.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "chat/contacts/contacts.hpp"
#include "chat/storage/contacts.hpp"
#include "fixture.hpp"
#include "locations/durable.hpp"

namespace zm::chat::contacts {
namespace {

using chat::testing::RootFixture;

const std::string kS1(32, 'a'), kS2(32, 'b'), kS3(32, 'c');

class Contacts : public RootFixture {
 protected:
  std::string File() { return Path("contacts.txt"); }
  std::vector<Contact> List(bool pending = false) {
    auto l = ListContacts({}, pending);
    EXPECT_TRUE(l.has_value()) << l.error().Message;
    return l ? *l : std::vector<Contact>{};
  }
  std::string Names(bool pending = false) {
    std::string s;
    for (const auto& c : List(pending)) s += c.CodeName + ":" + std::to_string(c.Sn) + " ";
    return s;
  }
};

TEST_F(Contacts, NoFile) {
  EXPECT_TRUE(List(true).empty());
  auto d = DeleteContact({}, 5);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Code, 4213);
  EXPECT_EQ(d.error().Message, "Contact with such SN does not exist");
  ASSERT_TRUE(CreateContact({}, {"alice", 5, kS1}));
  EXPECT_EQ(Read(File()), "alice *** 5 *** " + kS1 + "\n");
  EXPECT_EQ(Mode(File()), 0600u);
}

TEST_F(Contacts, ListingOrderAndPending) {
  ASSERT_TRUE(CreateContact({}, {"bob", 7, kS1}));
  ASSERT_TRUE(CreateContact({}, {"carol", 0, kS2}));
  ASSERT_TRUE(CreateContact({}, {"Alice", 5, kS3}));
  EXPECT_EQ(Names(), "Alice:5 bob:7 ");
  EXPECT_EQ(Names(true), "Alice:5 bob:7 carol:0 ");
  nlohmann::ordered_json j = List()[0];
  EXPECT_EQ(j.dump(), R"({"nickname":"Alice","sn":5})");  // never the secret
}

TEST_F(Contacts, CreationRules) {
  ASSERT_TRUE(CreateContact({}, {"bob", 7, kS1}));
  auto again = CreateContact({}, {"bobby", 7, kS2});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Code, 4128);
  EXPECT_EQ(again.error().Message, "Contact with such SN already exist");
  ASSERT_TRUE(CreateContact({}, {"p1", 0, kS2}));
  ASSERT_TRUE(CreateContact({}, {"p2", 0, kS3}));
  EXPECT_EQ(List(true).size(), 3u);
}

TEST_F(Contacts, Renaming) {
  ASSERT_TRUE(CreateContact({}, {"bob", 7, kS1}));
  ASSERT_TRUE(CreateContact({}, {"carol", 0, kS2}));
  ASSERT_TRUE(UpdateContact({}, {7, "bobby"}));
  EXPECT_EQ(Read(File()), "bobby *** 7 *** " + kS1 + "\ncarol *** 0 *** " + kS2 + "\n");
  ASSERT_TRUE(UpdateContact({}, {7, ""}));
  EXPECT_EQ(Names(), "bobby:7 ");
  auto pending = UpdateContact({}, {0, "x"});
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().Code, 4213);
}

TEST_F(Contacts, BindingAndDuplicates) {
  ASSERT_TRUE(CreateContact({}, {"bob", 7, kS1}));
  ASSERT_TRUE(CreateContact({}, {"carol", 0, kS2}));
  ASSERT_TRUE(CreateContact({}, {"dave", 9, kS2}));
  // The secret binds the pending invitation and the complete contact that hold it.
  ASSERT_TRUE(SetSNBySecret({}, 7, kS2));
  EXPECT_EQ(Names(true), "bob:7 carol:7 dave:7 ");
  auto none = SetSNBySecret({}, 8, kS3);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Code, 4213);
  // Several contacts of one serial number: renamed together, deleted together.
  ASSERT_TRUE(UpdateContact({}, {7, "seven"}));
  EXPECT_EQ(Names(), "seven:7 seven:7 seven:7 ");
  ASSERT_TRUE(DeleteContact({}, 7));
  EXPECT_EQ(Read(File()), "");
  EXPECT_TRUE(List(true).empty());
}

TEST_F(Contacts, MalformedLines) {
  // Lines that do not parse are skipped by the readers and kept byte for byte, in place, by every
  // rewrite: a hand-edited line keeps its secret. The last one has no line feed.
  const std::string broken = "broken line " + kS3 + "\r\n";
  const std::string badSn = "x *** y *** z\n";
  const std::string blank = " \t\n";
  const std::string torn = "eve *** 9 " + kS3;
  Write(File(), "bob *** 7 *** " + kS1 + "\n" + broken + badSn + "  alice *** 5 *** " + kS2 + "  \n" + blank + torn);
  EXPECT_EQ(Names(true), "alice:5 bob:7 ");
  ASSERT_TRUE(UpdateContact({}, {7, "bobby"}));
  EXPECT_EQ(Read(File()),
            "bobby *** 7 *** " + kS1 + "\n" + broken + badSn + "alice *** 5 *** " + kS2 + "\n" + blank + torn);
  ASSERT_TRUE(DeleteContact({}, 7));
  ASSERT_TRUE(SetSNBySecret({}, 6, kS2));
  EXPECT_EQ(Read(File()), broken + badSn + "alice *** 6 *** " + kS2 + "\n" + blank + torn);
  // An addition after them starts a line of its own; the torn line stays as it was.
  ASSERT_TRUE(CreateContact({}, {"bob", 7, kS1}));
  ASSERT_TRUE(DeleteContact({}, 6));
  EXPECT_EQ(Read(File()), broken + badSn + blank + torn + "\nbob *** 7 *** " + kS1 + "\n");
}

TEST_F(Contacts, AdditionAfterATornLine) {
  Write(File(), "carol *** 0 *** " + kS2);
  ASSERT_TRUE(CreateContact({}, {"bob", 7, kS1}));
  EXPECT_EQ(Names(true), "bob:7 carol:0 ");
}

TEST_F(Contacts, FailedRewriteLeavesTheFileWhole) {
  ASSERT_TRUE(CreateContact({}, {"bob", 7, kS1}));
  ASSERT_TRUE(CreateContact({}, {"alice", 5, kS2}));
  const std::string before = Read(File());
  durable::SetWriteFaultForTesting([](const std::string&) { return false; });
  auto r = DeleteContact({}, 7);
  durable::SetWriteFaultForTesting(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code, 4100);
  EXPECT_EQ(r.error().Message, "Failed to add contact to the file");
  EXPECT_EQ(Read(File()), before);
  EXPECT_EQ(RootFixture::Names(dir_.string()), std::vector<std::string>{"contacts.txt"});
}

TEST_F(Contacts, ConcurrentChangesLoseNone) {
  constexpr int kThreads = 8, kEach = 10;
  std::atomic<int> sameOk{0};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; t++)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          const uint32_t sn = uint32_t(100 + t * kEach + i);
          EXPECT_TRUE(CreateContact({}, {"c" + std::to_string(sn), sn, kS1}));
          // A rename of the thread's earlier contact rewrites the file meanwhile.
          if (i > 0) {
            EXPECT_TRUE(UpdateContact({}, {sn - 1, "r" + std::to_string(sn - 1)}));
          }
        }
        // Every thread tries to create serial number 7: exactly one wins.
        if (CreateContact({}, {"seven", 7, kS2})) sameOk++;
      });
  }
  EXPECT_EQ(sameOk.load(), 1);
  auto all = List();
  EXPECT_EQ(all.size(), size_t(kThreads * kEach + 1));
}

}  // namespace
}  // namespace zm::chat::contacts
