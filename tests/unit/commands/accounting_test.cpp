// The coin commands' accounting driven with hand-built replies: batch plans, grading and totals,
// the Find and GetTicket parsers, the Fix rule, and the diagnostic readers.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "helpers.hpp"
#include "novka/audit.hpp"
#include "novka/batch.hpp"
#include "novka/detect.hpp"
#include "novka/diag.hpp"
#include "novka/find.hpp"
#include "novka/fix.hpp"
#include "novka/pown.hpp"
#include "novka/stats.hpp"
#include "novka/ticket.hpp"
#include "novka/version.hpp"
#include "utils/utils.hpp"

namespace zm::novka {
namespace {

using testing::Coins;
using testing::Outcome;
using testing::Replies;
using testing::Reply;

// The batch size is a process-wide setting, so it is put back to 1000 after each test of this
// fixture, including one that stops at a failed check.
class NotesSetting : public ::testing::Test {
 protected:
  void TearDown() override { config::MAX_NOTES_TO_SEND.store(1000); }
};

// Turns the ranges into plain pairs, which can be compared with an expected list in one step.
std::vector<std::pair<size_t, size_t>> Ranges(const std::vector<BatchRange>& v) {
  std::vector<std::pair<size_t, size_t>> out;
  for (auto r : v) out.emplace_back(r.Begin, r.End);
  return out;
}

using RangeList = std::vector<std::pair<size_t, size_t>>;

// A plan takes the configured size, falls back to 1000 when that is zero or negative, and then
// lowers it to what one request body can hold. The coins here are default-made and alike, so no
// shard change cuts a batch and size alone decides.
TEST_F(NotesSetting, BatchPlans) {
  struct Case {
    const char* name;
    int64_t notes;
    size_t coins;
    std::vector<BatchRange> (*plan)(std::span<const zelmark::Zelmark>);
    RangeList want;
  };
  // Ranges are half-open, so each batch begins where the one before it ended. With a setting of
  // 5000, Pown's 2000 coins split into 1770 and 230, because 1770 is the most its body can carry.
  const Case cases[] = {
      {"2500 in slices of 1000", 1000, 2500, PownBatches, {{0, 1000}, {1000, 2000}, {2000, 2500}}},
      {"zero means the built-in 1000", 0, 1500, DetectBatches, {{0, 1000}, {1000, 1500}}},
      {"negative means the built-in 1000", -7, 1001, FindBatches, {{0, 1000}, {1000, 1001}}},
      {"Pown clamped to its body", 5000, 2000, PownBatches, {{0, 1770}, {1770, 2000}}},
      {"Detect clamped to its body", 5000, 3200, DetectBatches, {{0, 3119}, {3119, 3200}}},
      {"DetectSum clamped to its body", 20000, 13101, DetectSumBatches, {{0, 13100}, {13100, 13101}}},
      {"one per batch", 1, 3, DetectBatches, {{0, 1}, {1, 2}, {2, 3}}},
      {"empty", 1000, 0, PownBatches, {}},
  };
  for (const auto& c : cases) {
    config::MAX_NOTES_TO_SEND.store(c.notes);
    std::vector<zelmark::Zelmark> coins(c.coins);
    EXPECT_EQ(Ranges(c.plan(coins)), c.want) << c.name;
  }
}

// The shards run 3, 2, 3 over 3, 2 and 6 coins. With a size of 4, a batch closes at a full size or
// at a shard change, whichever comes first: 3 coins, 2 coins, then 4 + 2 for the last run. The two
// runs of shard 3 are not joined, because coins keep their order.
TEST_F(NotesSetting, BatchesEndWhereTheShardChanges) {
  config::MAX_NOTES_TO_SEND.store(4);
  auto coins = Coins(3, 1, 1, 3);
  for (auto& c : Coins(2, 1, 10, 2)) coins.push_back(c);
  for (auto& c : Coins(6, 1, 20, 3)) coins.push_back(c);
  EXPECT_EQ(Ranges(DetectBatches(coins)), (RangeList{{0, 3}, {3, 5}, {5, 9}, {9, 11}}));
  EXPECT_EQ(Ranges(PownBatches(coins)), (RangeList{{0, 3}, {3, 5}, {5, 9}, {9, 11}}));
  // Find names no shard: size alone.
  EXPECT_EQ(Ranges(FindBatches(coins)), (RangeList{{0, 4}, {4, 8}, {8, 11}}));
}

// The limits follow from a body of at most 65535 bytes with 18 bytes of overhead, which leaves
// 65517. Pown: 65517 / 37 = 1770. Detect: 65517 / 21 = 3119. DetectSum has a 16-byte tail: 65501 /
// 5 = 13100. Fix has a 116-byte tail: 65401 / 5 = 13080. Fractions are dropped, since a coin can't
// be split over two requests.
TEST(CommandLimits, BodiesFitTheLengthField) {
  EXPECT_EQ(MaxCoinsPerRequest(kPownCoinBytes), 1770u);
  EXPECT_EQ(MaxCoinsPerRequest(kDetectCoinBytes), 3119u);
  EXPECT_EQ(MaxCoinsPerRequest(kDetectSumCoinBytes, kDetectSumTailBytes), 13100u);
  EXPECT_EQ(MaxCoinsPerRequest(kFixCoinBytes, kFixTailBytes), 13080u);
  // 1000 coins of Pown: 37,018 bytes of body with challenge and trailer.
  EXPECT_EQ(1000 * kPownCoinBytes + kBodyOverhead, 37018u);
}

Context ctx;

// Status of a coin for each server, as a 25-letter pown string.
TEST(PownAccount, FourteenPassesElevenFailsIsFrackedWithFourteenNewNumbers) {
  // Account works on replies that are already in hand, so the command can be built on a null
  // pointer and nothing is sent.
  auto p = NewPown(nullptr);
  auto coins = Coins(1);
  // Account changes the coin in place, so the old numbers have to be copied first to compare
  // against.
  auto before = coins[0];
  std::vector<Result> rs;
  // Servers 0 to 13 answer 241, a pass, and servers 14 to 24 answer 242, a fail.
  for (int i = 0; i < 25; i++) rs.push_back(Reply(i, i < 14 ? 241 : 242));
  auto o = p.Account(ctx, coins, rs);
  EXPECT_FALSE(o.Error);
  EXPECT_EQ(coins[0].GetGradeStatus(), zelmark::GradeFracked);
  int replaced = 0;
  for (int i = 0; i < 25; i++) {
    if (i < 14) {
      // A pass makes the proposed number (Pans) the current one for that server alone. Where the
      // server failed the coin, the old number has to stay, because that server did not accept the
      // new one.
      EXPECT_EQ(coins[0].Ans[i], before.Pans[i]) << i;
      replaced++;
    } else {
      EXPECT_EQ(coins[0].Ans[i], before.Ans[i]) << i;
    }
  }
  EXPECT_EQ(replaced, 14);
  EXPECT_EQ(o.Output.TotalFracked, coins[0].GetValue());
  // Coins is optional in this output, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(o.Output.Coins);
  EXPECT_EQ((*o.Output.Coins)[0].PownString, std::string(14, 'p') + std::string(11, 'f'));
  EXPECT_EQ((*o.Output.Coins)[0].Result, "Fracked");
}

TEST(DetectAccount, MixedBitmapAndTotals) {
  // Status 243 carries one bit per coin, lowest bit first. 0x05 is binary 101, which gives coins 0
  // and 2; the second byte starts at coin 8, so its 0x01 passes coin 8.
  auto d = NewDetect(nullptr);
  // Nine coins of different values; the bitmap 0x05 0x01 passes coins 0, 2 and 8 on every server.
  auto coins = Coins(9, 0);
  coins[0].Denomination = 2;   // 10^10
  coins[8].Denomination = 100; // invalid: value 0
  auto o = d.Account(ctx, coins, Replies(25, 243, {0x05, 0x01}));
  EXPECT_FALSE(o.Error);
  EXPECT_EQ(coins[0].GetGradeStatus(), zelmark::GradeAuthentic);
  EXPECT_EQ(coins[1].GetGradeStatus(), zelmark::GradeCounterfeit);
  EXPECT_EQ(o.Output.TotalAuthentic, 10000000000ull + 100000000ull);  // coins 0 and 2; coin 8 is worth 0
  // Nine coins less the three that passed leaves six, each of denomination 0 and worth 10^8.
  EXPECT_EQ(o.Output.TotalCounterfeit, 6 * 100000000ull);
  // Coin 0 brings 10^10 and coins 1 to 7 bring 10^8 each. Coin 8 is still listed in the output but
  // adds nothing to the total.
  EXPECT_EQ(o.Output.TotalCoins, 10000000000ull + 7 * 100000000ull);
  EXPECT_EQ(o.Output.Coins.size(), 9u);
}

// Thirteen valid answers out of 25, a bare majority, are enough for no error; twelve are not.
// Agreement is separate from the grade: with 13 passes and 12 silent servers the command succeeds,
// yet the coin is still in limbo. The error text depends on what happened to the other servers.
TEST(DetectAccount, AgreementCases) {
  struct Case {
    const char* name;
    int valid;       // servers answering 241
    int otherKind;   // the outcome of the others
    bool wantError;
    const char* wantMessage;
    int wantGrade;
  };
  const Case cases[] = {
      {"13 valid", 13, ERR_NO_REPLY, false, "", zelmark::GradeLimbo},
      {"12 valid, others silent", 12, ERR_NO_REPLY, true, "Network Timeout", zelmark::GradeLimbo},
      {"12 valid, others not contacted", 12, ERR_NOT_CONTACTED, true, "NOVKA was not contacted", zelmark::GradeLimbo},
      {"25 valid", 25, ERR_NO_REPLY, false, "", zelmark::GradeAuthentic},
  };
  for (const auto& c : cases) {
    auto d = NewDetect(nullptr);
    auto coins = Coins(2);
    // The first c.valid servers answer 241 and the rest get the outcome c.otherKind, so one table
    // covers both kinds of silence.
    auto o = d.Account(ctx, coins, Replies(c.valid, 241, {}, c.otherKind));
    EXPECT_EQ(o.Error.has_value(), c.wantError) << c.name;
    if (o.Error) {
      EXPECT_EQ(o.Error->Code, 4104) << c.name;
      EXPECT_EQ(o.Error->Message, c.wantMessage) << c.name;
    }
    // The output is complete either way.
    EXPECT_EQ(o.Output.Coins.size(), 2u) << c.name;
    EXPECT_EQ(coins[0].GetGradeStatus(), c.wantGrade) << c.name;
  }
}

// A body holds 5 bytes per coin, the denomination and a 4-byte serial number, and then a single
// 16-byte sum over the batch, whatever the number of coins.
TEST(DetectSumBodies, SumOfTheBatchPerServer) {
  auto d = NewDetectSum(nullptr);
  auto coins = Coins(2);
  // Giving both coins the same number for server 4 makes the expected sum sixteen zero bytes.
  // Plain addition would double the number instead of cancelling it. The other servers' numbers
  // are left as they were.
  coins[1].Ans[4] = coins[0].Ans[4];  // equal numbers cancel out
  auto bodies = d.Bodies(ctx, coins);
  ASSERT_EQ(bodies.size(), 25u);
  ASSERT_EQ(bodies[4].size(), 2 * 5 + 16u);
  EXPECT_EQ(packet::Bytes(bodies[4].end() - 16, bodies[4].end()), packet::Bytes(16, 0));
  // den, sn big-endian
  EXPECT_EQ(bodies[0][0], 1);
  EXPECT_EQ((packet::Bytes(bodies[0].begin() + 1, bodies[0].begin() + 5)), (packet::Bytes{0, 0, 0, 100}));
}

// Each coin takes 37 bytes: 5 for denomination and serial number, then 16 for the current number
// at offset 5 and 16 for the proposed one at offset 21. Checking server 7 shows that a body
// carries the numbers of its own server.
TEST(PownBodies, NumbersOfTheServer) {
  auto p = NewPown(nullptr);
  auto coins = Coins(1);
  auto bodies = p.Bodies(ctx, coins);
  ASSERT_EQ(bodies[7].size(), 37u);
  EXPECT_EQ(packet::HexEncode(std::span(bodies[7]).subspan(5, 16)), zelmark::AnHex(coins[0].Ans[7]));
  EXPECT_EQ(packet::HexEncode(std::span(bodies[7]).subspan(21, 16)), zelmark::AnHex(coins[0].Pans[7]));
}

// Readers of the JSON can tell null from an empty list, and the two commands use them the opposite
// way round: an unused Pown output has null coins and empty details, an unused Detect output has
// empty coins and null details.
TEST(OutputJson, EmptyFormsDiffer) {
  EXPECT_EQ(PownOutput{}.ToJson().dump(),
            R"({"total":0,"authentic":0,"fracked":0,"limbo":0,"counterfeit":0,"unknown":0,"wrong_type":0,)"
            R"("already_exists":0,"coins":null,"details":[]})");
  DetectOutput d;
  EXPECT_EQ(d.ToJson().dump(),
            R"({"total":0,"authentic":0,"fracked":0,"limbo":0,"counterfeit":0,"unknown":0,"coins":[],"details":null})");
  d.Details.emplace();
  // An entry with nothing in it prints as null inside the list rather than as [], and it keeps its
  // place, so later entries don't shift.
  d.Details->push_back({});
  d.Details->push_back({"a"});
  EXPECT_EQ(d.ToJson()["details"].dump(), R"([null,["a"]])");
}

// Detect and DetectSum treat an empty batch as an error with code 4192, while Pown succeeds with
// zero totals and no coin list. A caller that may pass no coins has to handle both.
TEST(EmptyInput, DetectRefusesPownGivesZeros) {
  std::vector<zelmark::Zelmark> none;
  auto d = NewDetect(nullptr).Run(ctx, none);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Code, 4192);
  EXPECT_EQ(d.error().Message, "No coins to detect");
  auto s = NewDetectSum(nullptr).Run(ctx, none);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Code, 4192);
  auto p = NewPown(nullptr).Run(ctx, none);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->TotalCoins, 0u);
  EXPECT_FALSE(p->Coins);
  EXPECT_TRUE(p->Details.empty());
}

// Status 211 brings one byte per coin: 0 is a fail, 1 a pass by the current number, 2 a pass by
// the proposed number, which then replaces the current one. Statuses 208, 209, 210 and 242 give
// one verdict for the whole batch and need no body.
TEST(FindParser, MixedBytesAndLengths) {
  auto f = NewFind(nullptr);
  struct Case {
    const char* name;
    uint8_t status;
    packet::Bytes body;
    int wantServer;
    std::vector<int> wantCoins;
    std::vector<bool> tookPan;
  };
  const int P = zelmark::StatusPass, F = zelmark::StatusFail, E = zelmark::StatusError;
  // An unknown byte spoils its own coin and leaves the server's status at pass. A wrong body
  // length spoils the whole reply, even the coins that had a byte, because the bytes can no longer
  // be matched to coins with certainty.
  const Case cases[] = {
      {"211 with 0 1 2", 211, {0, 1, 2}, P, {F, P, P}, {false, false, true}},
      {"211 with an unknown byte", 211, {1, 7, 2}, P, {P, E, P}, {false, false, true}},
      {"211 with two bytes for three coins", 211, {1, 2}, E, {E, E, E}, {false, false, false}},
      {"208 all fail", 208, {}, P, {F, F, F}, {false, false, false}},
      {"242 all fail", 242, {}, P, {F, F, F}, {false, false, false}},
      {"209 all by AN", 209, {}, P, {P, P, P}, {false, false, false}},
      {"210 all by PAN", 210, {}, P, {P, P, P}, {true, true, true}},
      {"34 encryption error", 34, {}, E, {E, E, E}, {false, false, false}},
      {"other status", 250, {}, E, {E, E, E}, {false, false, false}},
  };
  for (const auto& c : cases) {
    auto coins = Coins(3);
    auto before = coins;
    auto [st, data] = f.FindSuccessFunction(ctx, coins, Reply(5, c.status, c.body).Data.value());
    EXPECT_EQ(st, c.wantServer) << c.name;
    for (size_t k = 0; k < 3; k++) {
      EXPECT_EQ(coins[k].Statuses[5], c.wantCoins[k]) << c.name << " coin " << k;
      EXPECT_EQ(coins[k].Ans[5], c.tookPan[k] ? before[k].Pans[5] : before[k].Ans[5]) << c.name << " coin " << k;
      // The reply is from server 5, so the neighbouring number of server 4 must be unchanged.
      EXPECT_EQ(coins[k].Ans[4], before[k].Ans[4]) << c.name;
    }
  }
}

// With 14 passes and 11 fails both coins come out fracked, and their full value is counted as
// fixed: CoinsFixed is an amount, not a number of coins.
TEST(FindAccount, FrackedCoinCountsAsFixed) {
  auto f = NewFind(nullptr);
  auto coins = Coins(2);
  std::vector<Result> rs;
  // 14 servers hold coin 0 and 1 by AN; 11 hold neither.
  for (int i = 0; i < 25; i++) rs.push_back(Reply(i, i < 14 ? 209 : 208));
  auto o = f.Account(ctx, coins, rs);
  EXPECT_FALSE(o.Error);
  EXPECT_EQ(coins[0].GetGradeStatus(), zelmark::GradeFracked);
  EXPECT_EQ(o.Output.CoinsFixed, 2 * coins[0].GetValue());
}

// A ticket is 4 bytes, shown as 8 hex digits. A failed, malformed or absent answer leaves
// "00000000" in its slot, so the list stays 25 long and the index remains the server number. Four
// servers give no ticket here, which leaves 21 valid answers, enough for the command to succeed.
TEST(GetTicketAccount, TicketsAndMissingOnes) {
  auto t = NewGetTicket(nullptr);
  auto coins = Coins(3);
  std::vector<Result> rs;
  for (int i = 0; i < 25; i++) rs.push_back(Reply(i, 241, {0xde, 0xad, 0xbe, static_cast<uint8_t>(i)}));
  rs[7] = Reply(7, 242);
  // Five bytes are too many for status 241, which carries the bare ticket, so none of them is
  // used.
  rs[9] = Reply(9, 241, {1, 2, 3, 4, 5});
  // Three coins need one bitmap byte, and the ticket starts right after it.
  rs[11] = Reply(11, 243, {0x05, 0xca, 0xfe, 0xba, 0xbe});  // bitmap byte, then the ticket
  rs[12] = Reply(12, 243, {});                              // no bitmap: error
  rs[13] = Outcome(13, ERR_NO_REPLY);
  auto before = coins;
  auto out = t.Account(ctx, coins, rs);
  ASSERT_TRUE(out) << out.error().Message;
  ASSERT_EQ(out->Tickets.size(), 25u);
  EXPECT_EQ(out->Tickets[0], "deadbe00");
  EXPECT_EQ(out->Tickets[7], "00000000");
  EXPECT_EQ(out->Tickets[9], "00000000");
  EXPECT_EQ(out->Tickets[11], "cafebabe");
  EXPECT_EQ(out->Tickets[12], "00000000");
  EXPECT_EQ(out->Tickets[13], "00000000");
  // The last byte of each ticket is the server number, and 24 is 0x18.
  EXPECT_EQ(out->ToJson()["tickets"][24], "deadbe18");
  // The bitmap of 243 changes no coin status.
  EXPECT_EQ(coins[1].Statuses[11], before[1].Statuses[11]);
}

// Both kinds of valid answer count together: six of 241 and six of 243 make 12, one short of a
// majority. On failure this Account gives the error alone, where Detect's gives the error along
// with a complete output.
TEST(GetTicketAccount, TwelveValidAnswersIsAnError) {
  auto t = NewGetTicket(nullptr);
  auto coins = Coins(1);
  std::vector<Result> rs;
  for (int i = 0; i < 25; i++) rs.push_back(i < 6 ? Reply(i, 241, {1, 2, 3, 4}) : i < 12 ? Reply(i, 243, {1, 9, 9, 9, 9})
                                                                                : Reply(i, 242));
  auto out = t.Account(ctx, coins, rs);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Code, 4104);
  EXPECT_EQ(out.error().Message, "Counterfeit Coin");
}

// The new number is the MD5 of 22 bytes: server, denomination, the serial number as 4 bytes with
// the highest first, and the 16 bytes of pg. Serial number 258 is 0x0102, so it goes in as 00 00
// 01 02; a smaller one would not show a wrong byte order.
TEST(FixRule, DigestInputForServer3Den1Sn258) {
  std::array<uint8_t, 16> pg{};
  for (int k = 0; k < 16; k++) pg[k] = static_cast<uint8_t>(0xa0 + k);
  packet::Bytes in = {0x03, 0x01, 0x00, 0x00, 0x01, 0x02};
  in.insert(in.end(), pg.begin(), pg.end());
  EXPECT_EQ(FixedAn(3, 1, 258, pg), utils::GetMD5Bytes(in));
}

// The body is 10 bytes for two coins, 16 of pg, and 25 slots of 4 bytes, so the ticket of server i
// starts at 26 + 4 * i. A ticket that is too short, not hex or missing still fills its slot with
// zeros; leaving it out would move the later tickets to the wrong server.
TEST(FixBody, TicketsThatDoNotDecodeGoAsZeros) {
  auto coins = Coins(2);
  std::array<uint8_t, 16> pg{};
  pg.fill(0x11);
  std::vector<std::string> tickets(25, "01020304");
  tickets[3] = "0102";
  tickets[4] = "zz020304";
  tickets.resize(24);  // the last one missing
  auto b = Fix::Body(coins, pg, tickets);
  ASSERT_EQ(b.size(), 2 * 5 + 16 + 100u);
  auto t = [&](int i) { return packet::Bytes(b.begin() + 26 + 4 * i, b.begin() + 30 + 4 * i); };
  EXPECT_EQ(t(0), (packet::Bytes{1, 2, 3, 4}));
  EXPECT_EQ(t(3), packet::Bytes(4, 0));
  EXPECT_EQ(t(4), packet::Bytes(4, 0));
  EXPECT_EQ(t(24), packet::Bytes(4, 0));
}

// Account is told which server is being fixed, and that server's number changes only on its pass.
// It is computed locally from pg with FixedAn, since the reply carries no number.
TEST(FixAccount, OnlyAnAnswerOfThatServerReplacesTheNumber) {
  std::array<uint8_t, 16> pg{};
  pg.fill(0x42);
  struct Case {
    const char* name;
    Result reply;
    bool replaced;
    int wantStatus;
  };
  const Case cases[] = {
      {"passes", Reply(3, 241), true, zelmark::StatusPass},
      {"fails", Reply(3, 242), false, zelmark::StatusFail},
      {"no reply", Outcome(3, ERR_NO_REPLY), false, zelmark::StatusNoReply},
      // An earlier pass for server 3 stays, but nothing was fixed.
      {"not contacted", Outcome(3, ERR_NOT_CONTACTED), false, zelmark::StatusPass},
  };
  for (const auto& c : cases) {
    auto f = NewFix(nullptr);
    auto coins = Coins(1, 1, 258);
    // These statuses are set beforehand so that the test can tell a status that was kept from one
    // that was written. If "not contacted" overwrote server 3, the earlier pass would be lost.
    coins[0].SetDetectStatus(3, zelmark::StatusPass);
    coins[0].SetDetectStatus(5, zelmark::StatusFail);
    auto before = coins[0];
    std::vector<Result> rs;
    // The other 24 servers are marked as not contacted, so server 5's earlier fail has to survive
    // too.
    for (int i = 0; i < 25; i++) rs.push_back(i == 3 ? c.reply : Outcome(i, ERR_NOT_CONTACTED));
    f.Account(ctx, 3, coins, rs, pg);
    EXPECT_EQ(coins[0].Ans[3] != before.Ans[3], c.replaced) << c.name;
    if (c.replaced) {
      EXPECT_EQ(coins[0].Ans[3], FixedAn(3, 1, 258, pg)) << c.name;
    }
    EXPECT_EQ(coins[0].Statuses[3], c.wantStatus) << c.name;
    EXPECT_EQ(coins[0].Statuses[5], zelmark::StatusFail) << c.name;  // other servers left alone
  }
}

// A version is accepted at exactly 8 bytes. Nine bytes, or no data at all, give an empty text in
// that server's slot.
TEST(VersionRead, LengthsAndInvalidText) {
  auto v = NewVersion(nullptr);
  GenericResponses g;
  // The statuses are errors throughout, yet the version of server 0 is read: Read goes by the data
  // alone.
  g.Statuses.assign(25, zelmark::StatusError);
  g.StatusBytes.assign(25, 0);
  g.Data.assign(25, std::any{});
  g.Data[0] = packet::Bytes{'T', 'N', '-', '1', '.', '0', '.', '0'};
  g.Data[1] = packet::Bytes{'T', 'N', '-', '1', '.', '0', '.', '0', '9'};
  // Eight bytes again, so the length passes. 0xff and 0xc3 each become U+FFFD, 0x28 is a plain "("
  // and stays, and the last three bytes are a valid euro sign.
  g.Data[2] = packet::Bytes{'v', 0xff, 0xc3, 0x28, 'a', 0xe2, 0x82, 0xac};
  auto out = v.Read(ctx, g);
  EXPECT_EQ(out.Versions[0], "TN-1.0.0");
  EXPECT_EQ(out.Versions[1], "");
  EXPECT_EQ(out.Versions[2], "v\xEF\xBF\xBD\xEF\xBF\xBD(a\xE2\x82\xAC");
  EXPECT_EQ(out.Versions[3], "");
  // The JSON library throws on invalid UTF-8 when it dumps a string, so the bad bytes must be
  // replaced before they get there.
  EXPECT_NO_THROW((void)out.ToJson().dump());
}

// Each byte that belongs to no valid sequence is replaced by its own U+FFFD, so three surrogate
// bytes give three marks, not one. The case with a zero byte passes its length explicitly, because
// a plain literal would end at that byte.
TEST(Utf8, Replacements) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},            // 4-byte form
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // cut short
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ValidUtf8(in), want);
}

// The data is four 8-byte counters, lowest byte first. Byte 9 is the second byte of the second
// counter, so a 1 there means 256; byte 31 is the top byte of the fourth, so 0x80 there means
// 2^63.
TEST(ShowStatsRead, LittleEndianCounters) {
  auto s = NewShowStats(nullptr);
  GenericResponses g;
  g.Statuses.assign(25, zelmark::StatusPass);
  g.Data.assign(25, std::any{});
  packet::Bytes b(32, 0);
  b[0] = 1;
  b[9] = 1;                 // pown count 256
  b[31] = 0x80;             // request count 2^63
  g.Data[4] = b;
  // One byte short of 32: the whole block is ignored and its counters stay zero.
  g.Data[5] = packet::Bytes(31, 1);
  auto out = s.Read(ctx, g);
  EXPECT_EQ(out.Data[4].EchoCnt, 1u);
  EXPECT_EQ(out.Data[4].PownCount, 256u);
  EXPECT_EQ(out.Data[4].RequestsCount, 1ull << 63);
  EXPECT_EQ(out.Data[5].EchoCnt, 0u);
  auto j = out.ToJson();
  EXPECT_EQ(j["Data"].size(), 25u);
  // 2^63 is one above the int64_t maximum, so it prints correctly only while it is kept unsigned
  // on its way to the JSON.
  EXPECT_EQ(j["Data"][4].dump(), R"({"echo_count":1,"pown_count":256,"pown_value_count":0,"request_count":9223372036854775808})");
}

// A usable key is exactly 32 hex digits in either case, which decode to 16 bytes. The refused ones
// include lengths on both sides of 32, an odd length, and a right length with one letter that is
// not hex.
TEST(ShowStatsKey, RefusedBeforeSending) {
  struct Case {
    std::string key;
    bool ok;
    const char* message;
  };
  const Case cases[] = {
      {"", false, "Admin key is required but not defined in the config file"},
      {std::string(30, 'a'), false, "Failed to parse admin key"},
      {std::string(34, 'a'), false, "Failed to parse admin key"},
      {std::string(31, 'a') + "g", false, "Failed to parse admin key"},
      {std::string(33, 'a'), false, "Failed to parse admin key"},
      {"00112233445566778899aabbccddeeff", true, ""},
      {"00112233445566778899AABBCCDDEEFF", true, ""},
  };
  for (const auto& c : cases) {
    config::ADMIN_KEY.store(c.key);
    auto k = AdminKeyBytes(ctx);
    EXPECT_EQ(k.has_value(), c.ok) << c.key;
    if (!k) {
      EXPECT_EQ(k.error().Code, 4100);
      EXPECT_EQ(k.error().Message, c.message);
      // ShowStats refuses with the same error and sends nothing (no server is listed here).
      auto r = NewShowStats(nullptr).Run(ctx);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message, c.message);
    } else {
      EXPECT_EQ(k->size(), 16u);
    }
  }
  // The key is a process-wide setting, so the last one of the table must not carry over into later
  // tests.
  config::ADMIN_KEY.store("");
}

// A reply is 15 entries of 4 bytes: a denomination code and a 3-byte count, highest byte first.
// The codes are powers of ten in one byte, 248 to 255 for -8 to -1 and then 0 to 6.
TEST(AuditRead, EntriesAndLengths) {
  auto a = NewAudit(nullptr);
  GenericResponses g;
  g.Statuses.assign(25, zelmark::StatusPass);
  g.Data.assign(25, std::any{});
  packet::Bytes b;
  const uint8_t dens[15] = {248, 249, 250, 251, 252, 253, 254, 255, 0, 1, 2, 3, 4, 5, 6};
  for (int e = 0; e < 15; e++) b.insert(b.end(), {dens[e], 0, 0, static_cast<uint8_t>(e)});
  // Entry 7 starts at byte 28, so byte 30 is the middle byte of its count and adds 256 to the 7
  // already there.
  b[7 * 4 + 2] = 1;  // 255 -> 256 + 7 = 263
  // Code 7 lies outside the known range, so 14 of the 15 entries remain.
  b[0] = 7;          // 07 00 00 00: skipped
  g.Data[0] = b;
  // 56 bytes are 14 whole entries, but a reply of the wrong length is dropped entirely rather than
  // read in part.
  g.Data[1] = packet::Bytes(56, 0);
  packet::Bytes twice = b;
  // The first entry now says code 6 with count 0, and the last one says code 6 with count 14.
  twice[0] = 6;      // code 6 twice: the later count stays
  g.Data[2] = twice;
  auto out = a.Read(ctx, g);
  EXPECT_EQ(out.NOVKAResponses[0].size(), 14u);
  EXPECT_EQ(out.NOVKAResponses[0].at(255), 263);
  EXPECT_FALSE(out.NOVKAResponses[0].count(7));
  EXPECT_TRUE(out.NOVKAResponses[1].empty());
  EXPECT_EQ(out.NOVKAResponses[2].at(6), 14);
  auto j = out.ToJson();
  EXPECT_EQ(j["NOVKAResponses"][0]["255"], 263);
  EXPECT_EQ(j["NOVKAResponses"][1].dump(), "{}");
  // The keys come out sorted, not in the order of the reply, where 249 is the first entry kept.
  EXPECT_EQ(j["NOVKAResponses"][0].begin().key(), "0");
}

// Find, GetTicket and Fix check the servers before they send anything and refuse with the same
// error. Its text ends in one letter per server in index order, p for the twelve marked active and
// n for the others.
TEST(RepairCommands, RefuseWhenTooFewServersAreAvailable) {
  config::LocalNovkas.store(std::vector<std::string>(25, "127.0.0.1:1"));
  // The list is built from the setting, so the addresses have to be stored first.
  InitNOVKAList();
  // Twelve of 25 is one short of a majority, the nearest case that is refused.
  for (int i = 0; i < 12; i++) NovkaList.SetActivePrimary(i);
  auto coins = Coins(1);
  const std::string want = "We can't proceed. Connections to the NOVKA are not healthy: " + std::string(12, 'p') +
                           std::string(13, 'n');
  auto f = NewFind(nullptr).Run(ctx, coins);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Code, 4104);
  EXPECT_EQ(f.error().Message, want);
  auto t = NewGetTicket(nullptr).Run(ctx, coins);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message, want);
  // The server index, the tickets and the hex value are well formed, so the refusal can come only
  // from the state of the servers.
  auto x = NewFix(nullptr).ProcessFix(ctx, 3, coins, std::vector<std::string>(25, "00000000"),
                                      "00112233445566778899aabbccddeeff");
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().Code, 4104);
  EXPECT_EQ(x.error().Message, want);
  InitNOVKAList();
  config::LocalNovkas.store(std::nullopt);
}

TEST(FixArguments, RefusedBeforeSending) {
  // 25 listed servers, none listening: a refusal never gets as far as a connection.
  config::LocalNovkas.store(std::vector<std::string>(25, "127.0.0.1:1"));
  InitNOVKAList();
  // With all servers active the health check has nothing to object to, so each error below comes
  // from the arguments. The code shows it as well: 4100 here, 4104 for unhealthy servers.
  for (int i = 0; i < 25; i++) NovkaList.SetActivePrimary(i);
  struct Case {
    int r;
    std::string pg;
    const char* message;
  };
  // "0011" is valid hex but too short, and the next value has the right length but ends in a
  // letter that is not hex. Indexes 25 and -1 lie just outside the range 0 to 24.
  const Case cases[] = {
      {3, "", "Failed to generate the random value for the fix"},
      {3, "0011", "Invalid random value for the fix"},
      {3, std::string(31, '0') + "x", "Invalid random value for the fix"},
      {25, std::string(32, '0'), "Invalid NOVKA index: 25"},
      {-1, std::string(32, '0'), "Invalid NOVKA index: -1"},
  };
  for (const auto& c : cases) {
    auto coins = Coins(1);
    auto before = coins[0];
    auto f = NewFix(nullptr);
    auto x = f.ProcessFix(ctx, c.r, coins, std::vector<std::string>(25, "00000000"), c.pg);
    ASSERT_FALSE(x) << c.message;
    EXPECT_EQ(x.error().Code, 4100);
    EXPECT_EQ(x.error().Message, c.message);
    // A refused fix must leave the coin as it was, or a status or number would change without any
    // server having answered.
    EXPECT_EQ(coins[0].Statuses, before.Statuses);
    EXPECT_EQ(coins[0].Ans, before.Ans);
  }
  InitNOVKAList();
  config::LocalNovkas.store(std::nullopt);
}

}  // namespace
}  // namespace zm::novka
