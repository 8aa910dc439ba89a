// The message commands: the readings of poll and get replies, and the three commands against
// the test network's chat servers.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "../common/chat_testnet.hpp"
#include "chatnovka/messages.hpp"
#include "config/config.hpp"
#include "utils/utils.hpp"

namespace zm::chatnovka {
namespace {

using nlohmann::json;
using testnet_process::TestnetProcess;

Bytes PollRecord(uint32_t id, uint32_t from, uint16_t len) {
  return {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id),       static_cast<uint8_t>(from >> 16), static_cast<uint8_t>(from >> 8),
          static_cast<uint8_t>(from),     static_cast<uint8_t>(len >> 8),   static_cast<uint8_t>(len)};
}

Bytes GetRecord(uint32_t sn, uint32_t id, uint32_t time) {
  return {static_cast<uint8_t>(sn >> 16), static_cast<uint8_t>(sn >> 8), static_cast<uint8_t>(sn),
          static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id),       static_cast<uint8_t>(time >> 24), static_cast<uint8_t>(time >> 16),
          static_cast<uint8_t>(time >> 8), static_cast<uint8_t>(time),    0, 0};
}

TEST(MessageReplies, PollVotes) {
  std::array<Value, TOTAL_NOVKAS> bodies;
  for (int i = 0; i < 25; i++) {
    Bytes b;
    if (i < 13) {
      auto r = PollRecord(7, 30000, 10);
      b.insert(b.end(), r.begin(), r.end());
    } else {
      auto r = PollRecord(9, 30001, 10);
      b.insert(b.end(), r.begin(), r.end());
    }
    bodies[static_cast<size_t>(i)] = b;
  }
  auto out = ReadPollBodies({}, bodies);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ID, 7u);
  EXPECT_EQ(out[0].From, 30000u);
  EXPECT_EQ(out[0].Count, 13);
  // A 10-byte body from server 0 drops its reports: 7 falls to 12 votes.
  bodies[0] = Bytes(10, 0);
  EXPECT_TRUE(ReadPollBodies({}, bodies).empty());
  // Twice the same record from one server is one vote.
  auto twice = PollRecord(7, 30000, 10);
  auto r = PollRecord(7, 30000, 10);
  twice.insert(twice.end(), r.begin(), r.end());
  bodies[0] = twice;
  EXPECT_EQ(ReadPollBodies({}, bodies).at(0).Count, 13);
  // 13 servers list id 7, but one of them with another sender: no quorum on either sender.
  auto other = PollRecord(7, 31111, 10);
  bodies[5] = other;
  EXPECT_TRUE(ReadPollBodies({}, bodies).empty());
}

TEST(MessageReplies, GetBodies) {
  std::vector<MessageHeader> ids = {{5, 10, 0, 0}, {6, 20, 0, 0}};
  auto good = [] {
    Bytes b = {0, 2};
    auto r1 = GetRecord(30000, 5, 1000);
    auto r2 = GetRecord(30000, 6, 1000);
    b.insert(b.end(), r1.begin(), r1.end());
    b.insert(b.end(), r2.begin(), r2.end());
    for (int k = 0; k < 30; k++) b.push_back(static_cast<uint8_t>(k));
    return b;
  }();
  std::array<Value, TOTAL_NOVKAS> bodies;
  for (auto& v : bodies) v = good;
  auto out = ReadGetBodies({}, bodies, ids);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ID, 5u);
  EXPECT_EQ(out[0].Data[3], Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(out[1].Data[3].size(), 20u);
  EXPECT_EQ(out[1].Data[3][0], 10);
  EXPECT_EQ(out[0].Timestamp, 1000);

  // 27 bytes for N = 2: skipped whole (server 0); an unrequested second record: its first id
  // keeps the vote, no chunk (server 1); a body too short for the chunks: votes, no chunks (2).
  Bytes shortRecords(good.begin(), good.begin() + 27);
  Bytes unrequested = good;
  unrequested[2 + 13 + 6] = 99;  // the second record's id becomes 99
  Bytes shortChunks(good.begin(), good.end() - 1);
  bodies[0] = shortRecords;
  bodies[1] = unrequested;
  bodies[2] = shortChunks;
  out = ReadGetBodies({}, bodies, ids);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Count, 24);
  EXPECT_TRUE(out[0].Data[1].empty());
  EXPECT_TRUE(out[0].Data[2].empty());
  EXPECT_EQ(out[1].Count, 23);
}

class ChatMessages : public testnet_process::ChatSuite<ChatMessages> {
 public:
  static constexpr const char* kTag = "chatmsg";
  static constexpr int kDelayMs = 5;

 protected:
  void SetUp() override {
    if (!ResetNet()) GTEST_SKIP() << "the test network is not built";
    sender_ = Coin(30001, 'a');
    recipient_ = Coin(30002, 'b');
    for (const auto* c : {&sender_, &recipient_}) {
      std::vector<std::string> ans(c->Ans.begin(), c->Ans.end());
      net_->CheckedPost("/chat/coins", json{{"coins", {{{"sn", c->Sn}, {"ans", ans}}}}}.dump());
    }
    mult_ = config::DEFAULT_TIMEOUT_MULT.load();
    config::DEFAULT_TIMEOUT_MULT.store(10);  // 1000 ms per agent
  }
  void TearDown() override { config::DEFAULT_TIMEOUT_MULT.store(mult_); }
  static Zelmark Coin(uint32_t sn, char digit) {
    Zelmark z = chatcoin::NewFromData(sn);
    z.coinID2 = 3;
    for (int i = 0; i < 25; i++) z.Ans[static_cast<size_t>(i)] = fmt::format("{}{:030x}", std::string(2, digit), i);
    return z;
  }
  static std::array<Bytes, 25> Chunks() {
    std::array<Bytes, 25> c;
    for (int i = 0; i < 25; i++) c[static_cast<size_t>(i)] = Bytes(8, static_cast<uint8_t>(i));
    return c;
  }
  Zelmark sender_, recipient_;
  int64_t mult_ = 100;
};


TEST_F(ChatMessages, PostPollGet) {
  ASSERT_TRUE(Post({}, sender_, recipient_.Sn, Chunks()));
  auto stored = net_->CheckedGet("/chat/messages?to=30002")["messages"];
  ASSERT_EQ(stored.size(), 25u);
  auto headers = Poll({}, recipient_);
  ASSERT_TRUE(headers) << headers.error().Message;
  ASSERT_EQ(headers->size(), 1u);
  EXPECT_EQ((*headers)[0].From, 30001u);
  EXPECT_EQ((*headers)[0].Length, 8u);
  EXPECT_EQ((*headers)[0].Count, 25);
  auto msgs = Get({}, recipient_, *headers);
  ASSERT_TRUE(msgs) << msgs.error().Message;
  ASSERT_EQ(msgs->size(), 1u);
  for (int i = 0; i < 25; i++) EXPECT_EQ((*msgs)[0].Data[static_cast<size_t>(i)], Bytes(8, static_cast<uint8_t>(i)));
  // The sender's poll finds nothing for itself.
  auto none = Poll({}, sender_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A wrong number is refused by every server.
  Zelmark forged = sender_;
  forged.Ans.fill(std::string(32, 'f'));
  EXPECT_EQ(Poll({}, forged).error().Code, 4104);
}

TEST_F(ChatMessages, PostNeeds13) {
  net_->CheckedPost("/chat/faults", R"({"server":[0,1,2,3,4,5,6,7,8,9,10,11,12],"mode":"silent"})");
  auto r = Post({}, sender_, recipient_.Sn, Chunks());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4104);
  net_->CheckedPost("/reset", "{}");
  net_->CheckedPost("/chat/faults", R"({"server":[0,1,2,3,4,5,6,7,8,9,10,11],"mode":"silent"})");
  EXPECT_TRUE(Post({}, sender_, recipient_.Sn, Chunks()));
}

TEST_F(ChatMessages, EmptyGetSendsNothing) {
  auto r = Get({}, recipient_, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4211);
  EXPECT_TRUE(net_->CheckedGet("/chat/requests")["requests"].empty());
}

TEST_F(ChatMessages, QuorumNeedsThirteenServers) {
  std::vector<std::string> chunks(25, "0102");
  // Held by 7 servers whose records all come twice: 14 records, 7 votes.
  net_->CheckedPost("/chat/messages", json{{"to", 30002}, {"from", 30001}, {"id", 77}, {"time", 5}, {"chunks", chunks},
                                           {"servers", {0, 1, 2, 3, 4, 5, 6}}}
                                          .dump());
  net_->CheckedPost("/chat/faults", R"({"server":"all","records":"dup"})");
  // The sender 30009 reported by 12 servers, another by 13: only the latter holds.
  std::vector<int> twelve, thirteen;
  for (int i = 0; i < 12; i++) twelve.push_back(i);
  for (int i = 12; i < 25; i++) thirteen.push_back(i);
  net_->CheckedPost("/chat/messages",
                    json{{"to", 30002}, {"from", 30009}, {"id", 88}, {"time", 5}, {"chunks", chunks}, {"servers", twelve}}.dump());
  net_->CheckedPost("/chat/messages",
                    json{{"to", 30002}, {"from", 30010}, {"id", 88}, {"time", 6}, {"chunks", chunks}, {"servers", thirteen}}.dump());
  auto headers = Poll({}, recipient_);
  ASSERT_TRUE(headers);
  ASSERT_EQ(headers->size(), 1u);
  EXPECT_EQ((*headers)[0].ID, 88u);
  EXPECT_EQ((*headers)[0].From, 30010u);
  std::vector<MessageHeader> ask = {{77, 2, 0, 0}, {88, 2, 0, 0}};
  auto msgs = Get({}, recipient_, ask);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ((*msgs)[0].Sn, 30010u);
  EXPECT_EQ((*msgs)[0].Count, 13);
  EXPECT_TRUE((*msgs)[0].Data[0].empty());
  EXPECT_EQ((*msgs)[0].Data[12], Bytes({1, 2}));
}


TEST_F(ChatMessages, FetchedMessagesAndMessageFaults) {
  // Server 3 keeps nothing of a post, server 4 inverts bit 0 of the last byte of what it gives.
  net_->CheckedPost("/chat/faults", R"({"server":3,"mode":"nochunk"})");
  net_->CheckedPost("/chat/faults", R"({"server":4,"mode":"flipbit"})");
  ASSERT_TRUE(Post({}, sender_, recipient_.Sn, Chunks()));
  auto headers = Poll({}, recipient_);
  ASSERT_TRUE(headers);
  ASSERT_EQ(headers->size(), 1u);
  EXPECT_EQ((*headers)[0].Count, 24);
  auto msgs = Get({}, recipient_, *headers);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_TRUE((*msgs)[0].Data[3].empty());
  Bytes flipped(8, 4);
  flipped.back() ^= 1;
  EXPECT_EQ((*msgs)[0].Data[4], flipped);
  EXPECT_EQ((*msgs)[0].Data[5], Bytes(8, 5));
  // Fetched: polls list it no more, a get still answers it.
  auto again = Poll({}, recipient_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  auto twice = Get({}, recipient_, *headers);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->size(), 1u);
  const auto listed = net_->CheckedGet("/chat/messages?to=30002");
  for (const auto& m : listed["messages"]) EXPECT_TRUE(m["fetched"].get<bool>());
  // "ok" clears both faults.
  net_->CheckedPost("/chat/faults", R"({"server":[3,4],"mode":"ok"})");
  ASSERT_TRUE(Post({}, sender_, recipient_.Sn, Chunks()));
  headers = Poll({}, recipient_);
  ASSERT_TRUE(headers);
  ASSERT_EQ(headers->size(), 1u);
  EXPECT_EQ((*headers)[0].Count, 25);
  msgs = Get({}, recipient_, *headers);
  ASSERT_TRUE(msgs);
  EXPECT_EQ((*msgs)[0].Data[4], Bytes(8, 4));
}

TEST_F(ChatMessages, LongRequestsLeaveTheChecksumByteAtZero) {
  // Stripes of 1100 bytes make posts, and 300 ids a get, longer than 1024 bytes: the message
  // commands carry no checksum byte at any length, and the servers take them.
  std::array<Bytes, 25> chunks;
  for (int i = 0; i < 25; i++) chunks[static_cast<size_t>(i)] = Bytes(1100, static_cast<uint8_t>(0x40 + i));
  ASSERT_TRUE(Post({}, sender_, recipient_.Sn, chunks));
  std::vector<MessageHeader> ask;
  for (uint32_t id = 1; id <= 300; id++) ask.push_back({id, 2, 0, 0});
  ASSERT_TRUE(Get({}, recipient_, ask));
  int longOnes = 0;
  const auto log = net_->CheckedGet("/chat/requests");
  for (const auto& r : log["requests"]) {
    if (r["length"].get<size_t>() <= 1024) continue;
    longOnes++;
    EXPECT_EQ(r["checksum_byte"], 0) << r.dump();
  }
  EXPECT_EQ(longOnes, 50);
}

}  // namespace
}  // namespace zm::chatnovka
