// The contact routes and the local download, called as the router calls them: the answers'
// payloads, the validation objects and the {sn} rules.
#include <gtest/gtest.h>

#include "chat/api/contacts.hpp"
#include "chat/api/local.hpp"
#include "chat/messages/local.hpp"
#include "chat/storage/storage.hpp"
#include "fixture.hpp"

namespace zm::chat::api {
namespace {

using chat::testing::RootFixture;
namespace fs = std::filesystem;
using J = nlohmann::json;
using zm::api::Handler;
using zm::api::Reply;
using zm::api::Request;

// The tests call the contact and local message handlers directly with a hand-built request and
// check the JSON they answer. Call demands HTTP status 200 even for a refused request, so the
// outcome is read from the body's status field through Ok. A refusal carries either an object with
// code, message and details, or a map from field name to validation message. Each test starts on
// its own data root, and what one call stores there is what the next call in that test sees.
const std::string kS1(32, 'a'), kS2(32, 'b');

// The vars take the place of the values a router would cut out of the path, such as sn.
J Call(const Handler& h, std::string body = "", std::map<std::string, std::string> vars = {}) {
  Request r;
  r.body = std::move(body);
  r.vars = std::move(vars);
  Reply w;
  h(r, w);
  EXPECT_EQ(w.status, 200);
  // With exceptions off, a body that is not JSON gives a discarded value, and the check below can
  // print the text.
  auto j = J::parse(w.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << w.body;
  return j;
}
// A missing status reads as empty and counts as failure. The answer must be a JSON object, since
// value throws on other kinds.
bool Ok(const J& j) { return j.value("status", "") == "success"; }

class Routes : public RootFixture {
 protected:
  void SetUp() override {
    // The base goes first because Init prepares the folder under the current root path; the other
    // way round it would work on the old root.
    RootFixture::SetUp();
    storage::Init();
  }
  J Create(const std::string& name, uint32_t sn, const std::string& secret) {
    return Call(CreateContactReq, J{{"codename", name}, {"sn", sn}, {"secret", secret}}.dump());
  }
};

TEST_F(Routes, CreateListRenameDelete) {
  J r = Create("bob", 7, kS1);
  EXPECT_TRUE(Ok(r)) << r;
  EXPECT_EQ(r["payload"], J::object());
  EXPECT_TRUE(Ok(Create("alice", 5, kS2)));
  r = Call(ContactsReq);
  ASSERT_TRUE(Ok(r)) << r;
  // The secret is absent from the listing, and alice comes first although she was created second.
  EXPECT_EQ(r["payload"].dump(), R"([{"nickname":"alice","sn":5},{"nickname":"bob","sn":7}])");

  // Name and secret are both new, so the repeated serial number alone causes the refusal.
  r = Create("bobby", 7, kS2);
  EXPECT_FALSE(Ok(r));
  EXPECT_EQ(r["payload"]["code"], 4128);
  EXPECT_EQ(r["payload"]["message"], "Contact with such SN already exist");

  // A rename keeps the secret; the body's sn and secret change nothing.
  r = Call(UpdateContactReq, J{{"newnickname", "bob2"}, {"sn", 5}, {"secret", kS2}}.dump(), {{"sn", "7"}});
  EXPECT_TRUE(Ok(r)) << r;
  r = Call(ContactsReq);
  EXPECT_EQ(r["payload"].dump(), R"([{"nickname":"alice","sn":5},{"nickname":"bob2","sn":7}])");
  // The listing hides secrets, so the file itself shows that kS1 stayed and kS2 from the body was
  // ignored.
  EXPECT_NE(Read(Path("contacts.txt")).find("bob2 *** 7 *** " + kS1), std::string::npos);

  r = Call(DeleteContactReq, "", {{"sn", "7"}});
  EXPECT_TRUE(Ok(r)) << r;
  // Deleting the same number twice is an error, not a silent success.
  r = Call(DeleteContactReq, "", {{"sn", "7"}});
  EXPECT_FALSE(Ok(r));
  EXPECT_EQ(r["payload"]["code"], 4213);
  EXPECT_EQ(Call(ContactsReq)["payload"].dump(), R"([{"nickname":"alice","sn":5}])");
}

TEST_F(Routes, ListingIsAnEmptyArrayAndHidesPending) {
  EXPECT_EQ(Call(ContactsReq)["payload"], J::array());
  // The line is written by hand because the creation route refuses serial number 0, which marks a
  // pending contact.
  Write(Path("contacts.txt"), "carol *** 0 *** " + kS1 + "\n");
  EXPECT_EQ(Call(ContactsReq)["payload"], J::array());
}

TEST_F(Routes, CreationValidation) {
  struct Case {
    std::string body;
    J payload;  // the validation object, or null for a parse failure
  };
  // The number 16777217 fits 32 bits and reaches the range check, while -1 and 4294967296 already
  // fail as input. The body with 4294967296 also lacks its secret, yet only the parse failure is
  // answered. A secret cut to 31 characters fails the format rule.
  const Case cases[] = {
      {R"({"codename":"bob","sn":0,"secret":")" + kS1 + "\"}", {{"sn", "cannot be blank"}}},
      {R"({"codename":"b b","sn":7,"secret":")" + kS1 + "\"}", {{"codename", "must be in a valid format"}}},
      {R"({"codename":"bob","sn":7,"secret":")" + kS1.substr(1) + "\"}", {{"secret", "must be in a valid format"}}},
      {R"({"codename":"bob","sn":16777217,"secret":")" + kS1 + "\"}", {{"sn", "Sn must be withing a coin SN range"}}},
      {R"({})", {{"codename", "cannot be blank"}, {"secret", "cannot be blank"}, {"sn", "cannot be blank"}}},
      {R"({"codename":"bob","sn":-1,"secret":")" + kS1 + "\"}", nullptr},
      {R"({"codename":"bob","sn":4294967296})", nullptr},
      {R"({"codename":5})", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    J r = Call(CreateContactReq, c.body);
    EXPECT_EQ(r["status"], "error") << c.body;
    if (c.payload.is_null()) {
      EXPECT_EQ(r["payload"]["code"], 4110) << c.body;
      EXPECT_EQ(r["payload"]["message"], "Failed to parse Input JSON") << c.body;
    } else {
      EXPECT_EQ(r["payload"], c.payload) << c.body;
    }
  }
  // Refused requests must not even create the file.
  EXPECT_FALSE(fs::exists(Path("contacts.txt")));
}

TEST_F(Routes, PathSerialNumber) {
  ASSERT_TRUE(Ok(Create("five", 5, kS1)));
  struct Case {
    // Without a value, sn is left out of the vars altogether.
    std::optional<std::string> sn;
    J payload;
  };
  // 4294967301 is 2^32 + 5: cut to 32 bits it would become 5 and hit the existing contact. In the
  // path -5 is read as a number and fails the range check, whereas a negative sn in a JSON body is
  // a parse failure.
  const Case cases[] = {
      {"abc", {{"code", 4121}, {"message", "Contact SN is incorrect"}, {"details", nullptr}}},
      {"12abc", {{"code", 4121}, {"message", "Contact SN is incorrect"}, {"details", nullptr}}},
      {"4294967301", {{"code", 4121}, {"message", "Contact SN is incorrect"}, {"details", nullptr}}},
      {std::nullopt, {{"code", 4121}, {"message", "Contact SN Missing"}, {"details", nullptr}}},
      {"0", {{"sn", "cannot be blank"}}},
      {"-5", {{"sn", "Sn must be withing a coin SN range"}}},
      {"16777217", {{"sn", "Sn must be withing a coin SN range"}}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.sn) vars["sn"] = *c.sn;
    for (const Handler& h : {Handler(DeleteContactReq), Handler(UpdateContactReq)}) {
      // The body "{}" is valid for a rename, so the answer depends on the path alone.
      J r = Call(h, "{}", vars);
      EXPECT_EQ(r["status"], "error") << c.sn.value_or("<none>");
      EXPECT_EQ(r["payload"], c.payload) << c.sn.value_or("<none>");
    }
  }
  // Contact 5 is still there: no path above reached it.
  EXPECT_EQ(Call(ContactsReq)["payload"].dump(), R"([{"nickname":"five","sn":5}])");
}

TEST_F(Routes, RenameValidation) {
  ASSERT_TRUE(Ok(Create("bob", 7, kS1)));
  // The secret is validated although a rename never stores it, and both faults come back in one
  // answer.
  J r = Call(UpdateContactReq, J{{"newnickname", "bo b"}, {"secret", "xyz"}}.dump(), {{"sn", "7"}});
  EXPECT_EQ(r["payload"], (J{{"newnickname", "must be in a valid format"}, {"secret", "must be in a valid format"}}));
  r = Call(UpdateContactReq, "[", {{"sn", "7"}});
  EXPECT_EQ(r["payload"]["code"], 4110);
  // An empty new name is accepted and keeps the old one, while creation refuses an empty codename.
  r = Call(UpdateContactReq, J{{"newnickname", ""}}.dump(), {{"sn", "7"}});
  EXPECT_TRUE(Ok(r)) << r;
  EXPECT_EQ(Call(ContactsReq)["payload"].dump(), R"([{"nickname":"bob","sn":7}])");
}

TEST_F(Routes, LocalDownload) {
  const std::string body = R"({"to":26000,"conversation_id":4})";
  // A conversation with no messages yet gives an empty array, not an error.
  J r = Call(GetLocalMessagesReq, body);
  ASSERT_TRUE(Ok(r)) << r;
  EXPECT_EQ(r["payload"], J::array());

  using storage::TimePoint;
  auto at = [](int64_t s) { return TimePoint{std::chrono::seconds(s)}; };
  // The prefix is dropped only when it matches the direction: "user: " on sent messages and
  // "assistant: " on received ones. Without the space, as in "user:x", or on the opposite
  // direction, the text stays whole.
  ASSERT_TRUE(storage::AddMessage({}, 26000, 0, 4, "user: hi", true, 2, at(100)));
  ASSERT_TRUE(storage::AddMessage({}, 26000, 9, 4, "assistant: hello", false, 2, at(101)));
  ASSERT_TRUE(storage::AddMessage({}, 26000, 0, 4, "user:x", true, 2, at(102)));
  ASSERT_TRUE(storage::AddMessage({}, 26000, 10, 4, "user: kept", false, 2, at(103)));
  ASSERT_TRUE(storage::AddMessage({}, 26000, 0, 4, "assistant: kept", true, 2, at(104)));
  r = Call(GetLocalMessagesReq, body);
  ASSERT_TRUE(Ok(r)) << r;
  std::vector<std::string> texts;
  for (const auto& m : r["payload"]) texts.push_back(m["message"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"hi", "hello", "user:x", "user: kept", "assistant: kept"}));
  const J& first = r["payload"][0];
  EXPECT_EQ(first["is_outgoing"], true);
  EXPECT_EQ(first["novka_idx"], 2);
  // The text depends on the local time zone, so the expected value is computed rather than written
  // out.
  EXPECT_EQ(first["time"], messages::FormatTime(at(100)));

  struct Case {
    std::string body;
    J payload;
  };
  // 65536 is one above what 16 bits hold, so the conversation id fails as input, not as a
  // validation fault.
  const Case bad[] = {
      {R"({"to":0})", {{"to", "cannot be blank"}}},
      {R"({"to":16777217})", {{"to", "Sn must be withing a coin SN range"}}},
      {R"({"to":-1})", {{"code", 4110}, {"message", "Failed to parse Input JSON"}, {"details", nullptr}}},
      {R"({"to":5,"conversation_id":65536})",
       {{"code", 4110}, {"message", "Failed to parse Input JSON"}, {"details", nullptr}}},
  };
  for (const auto& c : bad) {
    r = Call(GetLocalMessagesReq, c.body);
    EXPECT_EQ(r["status"], "error") << c.body;
    EXPECT_EQ(r["payload"], c.payload) << c.body;
  }
}

}  // namespace
}  // namespace zm::chat::api
