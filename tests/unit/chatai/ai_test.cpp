// The AI conversations: the prompt and its context, the choice of the server, the answers as the
// get route gives them, and fetches against the test network that must store and count nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "../common/chat_testnet.hpp"
#include "chat/api/ai.hpp"
#include "chat/billing/billing.hpp"
#include "chat/loftravaults/loftravaults.hpp"
#include "chat/messages/ai.hpp"
#include "chatnovka/ai.hpp"
#include "chatnovka/wire.hpp"
#include "config/config.hpp"
#include "utils/utils.hpp"

namespace zm::chat::messages {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The index is the number that BuildAIPrompt hands back as LastServer when the line is the newest
// one.
LocalMessage Line(bool out, std::string text, int idx = 3) { return {out, std::move(text), {}, idx}; }

// Each stored line gets a role prefix chosen by its direction, even if its text already starts
// with one, which is why the expected prompts show "user: user: A". LastServer comes from the
// newest line, and is -1 when there is none.
TEST(AIPrompt, Context) {
  struct Case {
    const char* name;
    std::vector<LocalMessage> lines;
    std::string text;
    std::string prompt;
    int last;
  };
  std::vector<LocalMessage> six;
  // Even k are outgoing lines and odd k incoming, with k as the server index. The last four are
  // therefore 2 to 5, and LastServer is 5.
  for (int k = 0; k < 6; k++) six.push_back(Line(k % 2 == 0, "user: " + std::to_string(k), k));
  const std::vector<Case> cases = {
      {"empty", {}, "C", "user: C", -1},
      {"the stored prefixes stay",
       {Line(true, "user: A", 2), Line(false, "assistant: B", 5)},
       "C",
       "user: user: A\nassistant: assistant: B\nuser: C",
       5},
      {"six lines: the last four", six, "x", "user: user: 2\nassistant: user: 3\nuser: user: 4\nassistant: user: 5\nuser: x", 5},
  };
  for (const auto& c : cases) {
    auto p = BuildAIPrompt({}, c.lines, c.text);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->Prompt, c.prompt) << c.name;
    EXPECT_EQ(p->LastServer, c.last) << c.name;
  }
}

TEST(AIPrompt, FitsOneRequest) {
  const size_t max = chatnovka::kMaxAIPromptSize;
  // Four long lines: the oldest go until the prompt fits; what stays is whole and in order.
  std::vector<LocalMessage> lines;
  // Two of these lines with their prefixes and the new text take 60030 bytes: 6 + 30000, 12 +
  // 30000 and 12. A third would add 30012 and make 90042, so the expected two lines hold only
  // while the limit lies between these sums.
  for (int k = 0; k < 4; k++) lines.push_back(Line(k % 2 == 0, std::string(30000, static_cast<char>('a' + k))));
  auto p = BuildAIPrompt({}, lines, "hello");
  ASSERT_TRUE(p);
  EXPECT_LE(p->Prompt.size(), max);
  EXPECT_EQ(p->ContextLines, 2u);
  EXPECT_EQ(p->Prompt, "user: " + std::string(30000, 'c') + "\nassistant: " + std::string(30000, 'd') + "\nuser: hello");
  // The longest text alone fits; one byte more is refused.
  auto longest = BuildAIPrompt({}, lines, std::string(max - 6, 'z'));
  // The prefix "user: " takes 6 bytes, so a text of max - 6 fills the limit exactly and leaves no
  // room for any context line.
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->Prompt.size(), max);
  EXPECT_EQ(longest->ContextLines, 0u);
  // One byte longer gives max + 1. The error comes even with no context to drop, since the new
  // text itself is never shortened.
  auto tooLong = BuildAIPrompt({}, {}, std::string(max - 5, 'z'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Code, 4100);
  EXPECT_EQ(tooLong.error().Message, "Message is too long");
}

TEST(AIServerChoice, Table) {
  std::array<std::string, 25> primary;
  std::array<int, 25> ws{};
  for (int i = 0; i < 25; i++) primary[static_cast<size_t>(i)] = "127.0.0.1:" + std::to_string(40000 + i);
  chatnovka::SetPrimary(primary, ws);
  auto coin = [](const std::string& pown) {
    // Turns a 25-letter string into a coin, one letter per server: p for pass, u for untried,
    // anything else for fail.
    chatcoin::Zelmark z = chatcoin::NewFromData(30001);
    for (int i = 0; i < 25; i++)
      z.Statuses[static_cast<size_t>(i)] = pown[static_cast<size_t>(i)] == 'p' ? chatcoin::StatusPass
                                           : pown[static_cast<size_t>(i)] == 'u' ? chatcoin::StatusUntried
                                                                                 : chatcoin::StatusFail;
    return z;
  };
  const std::string allPass(25, 'p');
  const std::string onlyTwo = "ffpffffpfffffffffffffffff";  // passes on 2 and 7
  struct Case {
    const char* name;
    std::string pown;
    int last;
    std::vector<int> inactive;
    std::set<int> allowed;  // empty: -1
  };
  std::set<int> all;
  for (int i = 0; i < 25; i++) all.insert(i);
  std::set<int> twenty;
  for (int i = 0; i < 20; i++) twenty.insert(i);
  // A last server is kept only if it passes and is active. Index 0 counts as no preference, and so
  // does 30, which is past the last server, 24. In the untried case servers 20 to 24 are switched
  // off, which leaves 0 to 19.
  const std::vector<Case> cases = {
      {"last on 7, passing and active", allPass, 7, {}, {7}},
      {"last on 0: no preference", onlyTwo, 0, {}, {2, 7}},
      {"last on 7, inactive", onlyTwo, 7, {7}, {2}},
      {"index 30: no preference", onlyTwo, 30, {}, {2, 7}},
      {"all untried: every active one", std::string(25, 'u'), -1, {20, 21, 22, 23, 24}, twenty},
      {"none passes", std::string(25, 'f'), -1, {}, {}},
      {"passing ones inactive", onlyTwo, 2, {2, 7}, {}},
  };
  for (const auto& c : cases) {
    // The active flags outlive a case, so servers switched off by the one before must be switched
    // on again first.
    chatnovka::ActivateAll();
    for (int i : c.inactive) chatnovka::SetActive(i, false);
    // Several servers can be right answers, so the choice is repeated and each result must be in
    // the allowed set. This does not require that every allowed server turns up.
    for (int run = 0; run < 20; run++) {
      const int r = GetNovkaIDX({}, coin(c.pown), c.last);
      if (c.allowed.empty()) {
        EXPECT_EQ(r, -1) << c.name;
      } else {
        EXPECT_TRUE(c.allowed.contains(r)) << c.name << ": " << r;
      }
    }
  }
  // SetPrimary put made-up loopback addresses into state that outlives this test, so the list is
  // set up again for the tests that follow.
  chatnovka::InitNOVKAList();
}

TEST(AIAnswers, AssistantPrefix) {
  // Only the leading "assistant: " goes; the "echo: " after it is part of the answer.
  EXPECT_EQ(api::StripAssistant("assistant: echo: hello"), "echo: hello");
  EXPECT_EQ(api::StripAssistant("assistant: "), "");           // 11 bytes
  EXPECT_EQ(api::StripAssistant("assistant:"), "assistant:");  // 10 bytes stay whole
  EXPECT_EQ(api::StripAssistant("0123456789"), "0123456789");
  EXPECT_EQ(api::StripAssistant("echo: hello"), "echo: hello");
}

// Gives each test its own data folder by pointing ROOT_PATH at it, and resets the vault, billing
// and billed state that would otherwise carry over from test to test.
class AIFetch : public testnet_process::ChatSuite<AIFetch> {
 public:
  static constexpr const char* kTag = "chataifetch";
  static constexpr int kDelayMs = 5;

 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, but gtest still runs TearDown afterwards.
    if (!ResetNet()) GTEST_SKIP() << "the test network is not built";
    dir_ = fs::temp_directory_path() / ("zm-aifetch-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "db");
    oldRoot_ = config::ROOT_PATH.load();
    config::ROOT_PATH.store(dir_.string());
    loftravaults::ResetForTests();
    billing::ResetForTests();
    ResetBilledForTests();
    auto id = loftravaults::CheckIDCoin({});
    // Background work has to end before the network is reset below. The wait also stands before
    // the assertion, so it happens even when CheckIDCoin failed.
    loftravaults::WaitBackground();
    ASSERT_TRUE(id) << id.error().Message();
    net_->CheckedPost("/reset", "{}");
  }
  void TearDown() override {
    // Without a network SetUp stopped before saving the old root, and going on would store the
    // empty oldRoot_ into ROOT_PATH.
    if (!net_) return;
    loftravaults::ResetForTests();
    billing::ResetForTests();
    config::ROOT_PATH.store(oldRoot_);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string oldRoot_;
};

TEST_F(AIFetch, OnlyTheHeadersAISenderAndServersInRange) {
  // Server 3 answers a finished text from the case's sender.
  auto body = [](uint32_t sender) {
    // Only the sender differs between cases. It is written in 24 bits, and 77 repeats the first
    // value of the headers in the table.
    chatnovka::Bytes b;
    chatnovka::Put16(b, 1);
    chatnovka::Put24(b, sender);
    chatnovka::Put32(b, 77);
    chatnovka::Put32(b, 1700000000);
    chatnovka::Put32(b, 1);
    chatnovka::Put32(b, 9);
    for (char c : std::string("hello")) b.push_back(static_cast<uint8_t>(c));
    return b;
  };
  struct Case {
    MessageHeader header;
    uint32_t sender;
    std::string error;
    size_t sent;  // get requests
  };
  // The last header value is the server index. With 3 the request goes out and the answer is
  // refused for its sender, so one get is counted; 25 and -1 lie outside 0 to 24 and are refused
  // before anything is sent.
  const std::vector<Case> cases = {
      {{77, 5, 26000, 1, 3}, 12345, "Failed to get messages: NOVKA 3. Invalid sender:12345", 1},
      // Another AI address than the one the header names: not put into its conversation.
      {{77, 5, 26000, 1, 3}, 26011, "Failed to get messages: NOVKA 3. Invalid sender:26011", 1},
      {{77, 5, 26000, 1, 25}, 26000, "Failed to get messages: Failed to get message from novka 25", 0},
      {{77, 5, 26000, 1, -1}, 26000, "Failed to get messages: Failed to get message from novka -1", 0},
  };
  for (const auto& c : cases) {
    // The requests counted below must be those of this case alone; without the reset the second
    // case would count two.
    net_->CheckedPost("/reset", "{}");
    net_->CheckedPost("/chat/script",
                      json{{"server", 3}, {"command", 184}, {"replies", {{{"body", utils::ToHex(body(c.sender))}}}}}.dump());
    auto r = AIGet({}, {c.header});
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Code, 4167);
    EXPECT_EQ(r.error().Message, c.error);
    size_t gets = 0;
    // The reply is kept in a named variable because looping directly over a member of the returned
    // temporary could leave the loop with a dangling reference.
    const auto all = net_->CheckedGet("/chat/requests");
    for (const auto& q : all["requests"]) gets += q["command"] == 184;
    EXPECT_EQ(gets, c.sent) << c.error;
  }
  // Nothing stored, nothing counted.
  EXPECT_FALSE(fs::exists(billing::LedgerPath()));
  // These are the sender the headers name and the two foreign ones, so a wrongly stored text would
  // be found under either conversation.
  for (uint32_t sn : {12345u, 26000u, 26011u}) {
    auto stored = GetLocal({}, sn, 1);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->empty());
  }
}

}  // namespace
}  // namespace zm::chat::messages
