// The AI commands: the readings of poll and get replies, and the five commands against the test
// network's chat servers (its echoing AI side and its payment record).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../common/chat_testnet.hpp"
#include "chatnovka/ai.hpp"
#include "chatnovka/wire.hpp"
#include "config/config.hpp"
#include "utils/utils.hpp"

namespace zm::chatnovka {
namespace {

using nlohmann::json;
using testnet_process::TestnetProcess;

// Builds the 11-byte poll record the reader expects: 4 bytes of id, 3 of sender, 2 of length and 2
// of conversation, in that order. A poll body is such records joined with no count in front, so
// its size alone tells how many it holds.
Bytes PollRecord(uint32_t id, uint32_t from, uint16_t len, uint16_t conv) {
  Bytes b;
  Put32(b, id);
  Put24(b, from);
  Put16(b, len);
  Put16(b, conv);
  return b;
}

// One server's word is enough here, with no vote among servers. When servers 2 and 5 both list id
// 7, the whole record of server 2 is kept, and server 5 still contributes id 8, which it alone
// lists.
TEST(AIReplies, PollLowestServerHolds) {
  // Entries left unset stand for servers that gave no body, which is a different case from the
  // empty body given to server 3 below.
  std::array<Value, TOTAL_NOVKAS> bodies;
  bodies[2] = PollRecord(7, 26000, 10, 1);
  // Same id and sender as server 2's record but length 99 and conversation 9, so a header mixed
  // from both servers would fail the checks on Length and ConversationID.
  auto five = PollRecord(7, 26000, 99, 9);
  auto other = PollRecord(8, 26011, 4, 2);
  five.insert(five.end(), other.begin(), other.end());
  bodies[5] = five;
  // A 12-byte body adds nothing, though its first 11 bytes are a record; 0 bytes is an empty list.
  bodies[1] = PollRecord(9, 26000, 1, 1);
  bodies[1]->push_back(0);
  bodies[3] = Bytes{};
  auto out = ReadAIPollBodies({}, bodies);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ID, 7u);
  EXPECT_EQ(out[0].NovkaIDX, 2);
  EXPECT_EQ(out[0].Length, 10u);
  EXPECT_EQ(out[0].ConversationID, 1);
  EXPECT_EQ(out[0].From, 26000u);
  EXPECT_EQ(out[1].ID, 8u);
  EXPECT_EQ(out[1].NovkaIDX, 5);
}

TEST(AIReplies, GetBodies) {
  // Lays out a get reply: 2 bytes of count, 3 of sender, then four 4-byte fields for id, time,
  // prompt tokens and consumed tokens. That makes 21 bytes before the text, so a text of 9 gives
  // the 30 bytes named in the third case's error.
  auto body = [](uint16_t count, size_t textLen) {
    Bytes b;
    Put16(b, count);
    Put24(b, 26000);
    Put32(b, 0xabcd);
    Put32(b, 1700000000);
    Put32(b, 3);
    Put32(b, 5);
    for (size_t k = 0; k < textLen; k++) b.push_back(static_cast<uint8_t>('a' + k));
    return b;
  };
  struct Case {
    Bytes body;
    std::string error;  // empty: read
  };
  // The refusals run from no readable count, through a text one byte short, to a wrong count. The
  // body with count 2 has its full 10 bytes of text, so the count is the sole reason it is
  // refused.
  const std::vector<Case> cases = {
      {Bytes{}, "NOVKA 7. Data length is too small:0"},
      {Bytes{0}, "NOVKA 7. Data length is too small:1"},
      {body(1, 9), "NOVKA 7. Data length is really too small:30"},
      {body(2, 10), "NOVKA 7. Invalid returned number of messages:2"},
      {body(1, 10), ""},
      {body(1, 14), ""},  // longer: the extra bytes are ignored
  };
  for (const auto& c : cases) {
    // The 7 shows up as the server number in the error texts. The 10 is the text length announced
    // beforehand, which the reply itself does not carry, so the reader needs it to know where the
    // text ends.
    auto m = ReadAIGetBody({}, 7, c.body, 10);
    if (!c.error.empty()) {
      ASSERT_FALSE(m) << c.error;
      EXPECT_EQ(m.error().Code, 4104);
      EXPECT_EQ(m.error().Message, c.error);
      continue;
    }
    ASSERT_TRUE(m) << m.error().Message;
    // The 14-byte text runs on to "n", so this also proves the cut after the tenth byte.
    EXPECT_EQ(std::string(m->Data.begin(), m->Data.end()), "abcdefghij");
    EXPECT_EQ(m->Sn, 26000u);
    EXPECT_EQ(m->ID, 0xabcdu);
    EXPECT_EQ(m->Timestamp, 1700000000);
    EXPECT_EQ(m->PromptTokens, 3u);
    EXPECT_EQ(m->ConsumedTokens, 5u);
  }
}

// Fixture for the tests that talk to the servers. Each test starts from a reset network, on which
// the coin me_ is registered, and with short timeouts.
class ChatAI : public testnet_process::ChatSuite<ChatAI> {
 public:
  static constexpr const char* kTag = "chatai";
  static constexpr int kDelayMs = 5;

 protected:
  void SetUp() override {
    if (!ResetNet()) GTEST_SKIP() << "the test network is not built";
    me_ = chatcoin::NewFromData(30005);
    me_.coinID2 = 3;
    // Gives every server its own 32-character number: "cc" and the index as 30 hex digits, so
    // server 10 gets one ending in "0a". The same numbers are posted to the network below, and
    // without that match the servers would refuse the coin.
    for (int i = 0; i < 25; i++) me_.Ans[static_cast<size_t>(i)] = fmt::format("cc{:030x}", i);
    std::vector<std::string> ans(me_.Ans.begin(), me_.Ans.end());
    net_->CheckedPost("/chat/coins", json{{"coins", {{{"sn", me_.Sn}, {"ans", ans}}}}}.dump());
    // The multiplier is global and outlives the test, so it has to be read before it is
    // overwritten for TearDown to put it back.
    mult_ = config::DEFAULT_TIMEOUT_MULT.load();
    config::DEFAULT_TIMEOUT_MULT.store(10);  // 1000 ms per agent
  }
  void TearDown() override {
    config::DEFAULT_TIMEOUT_MULT.store(mult_);
    // Cleared here rather than in the test that sets it, because a failed ASSERT leaves the test
    // body early while TearDown still runs.
    SetMessageIDFailureForTesting(false);
  }
  static Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }
  static std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
  size_t RequestsOf(int command) {
    size_t n = 0;
    // The reply is held in a named variable so that the array inside it stays alive for the whole
    // loop.
    const auto all = net_->CheckedGet("/chat/requests");
    for (const auto& r : all["requests"]) n += r["command"] == command;
    return n;
  }

  Zelmark me_;
  // GoogleTest runs TearDown even when SetUp skips, and then this initial value is what gets
  // stored as the multiplier.
  int64_t mult_ = 100;
};


// Follows one prompt through the echoing server, which answers in two growing stages. The echo
// repeats the last user line and not the earlier one.
TEST_F(ChatAI, PostPollGetInTwoStages) {
  ASSERT_TRUE(AIPost({}, me_, 26000, 4, 6, Text("user: earlier\nuser: hello there")));
  auto prompts = net_->CheckedGet("/chat/ai/prompts")["prompts"];
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["server"], 6);
  EXPECT_EQ(prompts[0]["conversation_id"], 4);
  EXPECT_EQ(prompts[0]["to"], 26000);
  EXPECT_EQ(RequestsOf(186), 1u);  // one server only

  // The texts are 22 and 28 bytes long, which the polled Length must match at each stage. Consumed
  // tokens stay 0 until the text is complete.
  std::vector<std::pair<std::string, uint32_t>> stages = {{"assistant: echo: hello", 0},
                                                          {"assistant: echo: hello there", 4}};
  // The order matters: the poll gives the header for the text as it stands, and the get uses that
  // header's server and length. Polling once and reusing the header would ask for the second stage
  // with the first one's length.
  for (const auto& [text, consumed] : stages) {
    auto headers = AIPoll({}, me_);
    ASSERT_TRUE(headers);
    ASSERT_EQ(headers->size(), 1u);
    const auto h = (*headers)[0];
    EXPECT_EQ(h.NovkaIDX, 6);
    EXPECT_EQ(h.From, 26000u);
    EXPECT_EQ(h.ConversationID, 4);
    EXPECT_EQ(h.Length, text.size());
    auto m = AIGet({}, me_, h);
    ASSERT_TRUE(m) << m.error().Message;
    EXPECT_EQ(Str(m->Data), text);
    EXPECT_EQ(m->ConsumedTokens, consumed);
    EXPECT_EQ(m->Sn, 26000u);
    EXPECT_EQ(m->ID, h.ID);
  }
  // Fetched whole: no longer listed, but a get still answers.
  auto after = AIPoll({}, me_);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  // Polls no longer give a header, so one is built by hand: the id from the server's own record,
  // 28 for the full text, then sender, conversation and server 6.
  AIMessageHeader again{net_->CheckedGet("/chat/ai/prompts")["prompts"][0]["id"].get<uint32_t>(), 28, 26000, 4, 6};
  auto m = AIGet({}, me_, again);
  ASSERT_TRUE(m);
  EXPECT_EQ(Str(m->Data), "assistant: echo: hello there");
}

TEST_F(ChatAI, RefusedAndUnreachable) {
  Zelmark forged = me_;
  forged.Ans.fill(std::string(32, 'f'));
  // Drops the fetched message and keeps just success or error, so gets fit the same table as posts
  // and payments.
  auto get = [&](AIMessageHeader h) -> zm::Result<> {
    auto m = AIGet({}, me_, h);
    if (!m) return std::unexpected(m.error());
    return {};
  };
  struct Case {
    const char* name;
    std::function<zm::Result<>()> run;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wrong number", [&] { return AIPost({}, forged, 26000, 1, 2, Text("x")); }, "Failed to post message on novka 2"},
      {"unknown id", [&] { return get({12345, 3, 26000, 1, 4}); },
       "Failed to get message from novka 4"},
      {"index 25", [&] { return get({1, 3, 26000, 1, 25}); },
       "Failed to get message from novka 25"},
      {"pay refused", [&] { return AIPayRaw({}, 3, me_, Text("abc"), 2); }, "Failed to post message on novka 3"},
  };
  // Must come before the loop, since the last case pays server 3 with type 2 and would otherwise
  // be accepted.
  net_->CheckedPost("/chat/ai/refuse", R"({"server":3,"type":2})");
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Code, 4104) << c.name;
    EXPECT_EQ(r.error().Message, c.error) << c.name;
  }
  // The one get counted is that of the unknown id, which server 4 had to see in order to refuse.
  EXPECT_EQ(RequestsOf(184), 1u);  // index 25 sent nothing
  // The forged poll finds nothing and does not fail.
  auto none = AIPoll({}, forged);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ChatAI, NothingSentWithoutServerOrMessageId) {
  SetActive(5, false);
  auto r = AIPost({}, me_, 26000, 1, 5, Text("user: hi"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "Failed to post message on novka 5");
  SetMessageIDFailureForTesting(true);
  // Server 6 is still active, so this refusal comes from the missing message id and not from the
  // server's state.
  r = AIPost({}, me_, 26000, 1, 6, Text("user: hi"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4104);
  EXPECT_EQ(r.error().Message, "Failed to post message on novka 6");
  EXPECT_TRUE(net_->CheckedGet("/chat/requests")["requests"].empty());
  // The longest prompt a request can carry goes out; one byte more cannot be framed.
  SetMessageIDFailureForTesting(false);
  // Server and message id both work again, so size alone decides between these two posts.
  EXPECT_TRUE(AIPost({}, me_, 26000, 1, 6, Bytes(kMaxAIPromptSize, 'a')));
  EXPECT_FALSE(AIPost({}, me_, 26000, 1, 6, Bytes(kMaxAIPromptSize + 1, 'a')));
  EXPECT_EQ(RequestsOf(186), 1u);
}

TEST_F(ChatAI, PaymentsRecorded) {
  std::vector<zelmark::Zelmark> coins;
  for (uint32_t sn : {101u, 102u, 103u}) coins.push_back(zelmark::NewFromData(6, 0, sn, ""));
  // A failed status set beforehand shows that a successful payment overwrites old results: this
  // coin too must end with 25 passes.
  coins[1].Statuses[0] = zelmark::StatusFail;
  ASSERT_TRUE(AIPay({}, 4, me_, coins, kPayCoinTypeOwn));
  for (const auto& c : coins) {
    EXPECT_EQ(c.Passed(), 25);
    EXPECT_EQ(c.GetGradeStatus(), zelmark::GradeAuthentic);
  }
  ASSERT_TRUE(AIPayRaw({}, 3, me_, Text("raw bytes"), 1));
  auto pays = net_->CheckedGet("/chat/ai/payments")["payments"];
  ASSERT_EQ(pays.size(), 2u);
  // Server 3 comes first in the record although it was paid second, so the indexes here do not
  // follow the order of the calls.
  EXPECT_EQ(pays[0]["server"], 3);
  EXPECT_EQ(pays[0]["type"], 1);
  EXPECT_EQ(pays[0]["hex"], utils::ToHex(Text("raw bytes")));
  EXPECT_EQ(pays[1]["server"], 4);
  EXPECT_EQ(pays[1]["type"], 3);
  EXPECT_EQ(pays[1]["length"], 3 * 407);
  EXPECT_EQ(pays[1]["sns"], json({101, 102, 103}));
  // 22 + 16 + 3 + 16 + 1 + 3 x 407 + 2 bytes, to server 4 only.
  auto reqs = net_->CheckedGet("/chat/requests?server=4")["requests"];
  ASSERT_EQ(reqs.size(), 1u);
  // The sum is 1281 bytes, of which the three coins take 1221.
  EXPECT_EQ(reqs[0]["length"], 22 + 16 + 3 + 16 + 1 + 3 * 407 + 2);

  // A refused payment leaves the coins as they were.
  net_->CheckedPost("/chat/ai/refuse", R"({"server":4,"type":3})");
  std::vector<zelmark::Zelmark> more = {zelmark::NewFromData(6, 0, 104, "")};
  // Copied before the call, because AIPay writes to the coins it is given when it succeeds.
  auto before = more[0].Statuses;
  auto r = AIPay({}, 4, me_, more, kPayCoinTypeOwn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "Failed to post message on novka 4");
  EXPECT_EQ(more[0].Statuses, before);
  net_->CheckedPost("/chat/ai/refuse", R"({"server":4,"type":3,"refuse":false})");
  // The same coin now goes through, so the refusal above hung on the server's switch and not on
  // the coin.
  EXPECT_TRUE(AIPay({}, 4, me_, more, kPayCoinTypeOwn));
}

}  // namespace
}  // namespace zm::chatnovka
