// The reply readers of change making, serial-number administration and the shard switch, fed
// with hand-built replies: block and bitmap layouts, lengths checked against what remains, one
// vote per server, and the MD5 rule of picked-up coins.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "novka/blocks.hpp"
#include "novka/change.hpp"
#include "novka/cmdkit.hpp"
#include "novka/serials.hpp"
#include "novka/shard.hpp"
#include "utils/utils.hpp"

namespace zm::novka {
namespace {

using Bytes = packet::Bytes;

// Appends four bytes, most significant first, so 258 adds 00 00 01 02 at the end of what b already
// holds.
void U32(Bytes& b, uint32_t v) { PutU32(b, v); }

// A range block: code, ranges, singles.
Bytes RangeBlock(uint8_t code, std::vector<std::pair<uint32_t, uint32_t>> ranges, std::vector<uint32_t> singles) {
  // Both counts take one byte, so a list here must stay within 255 entries. The readers find the
  // end of a block from these counts alone: 3 bytes, 8 for each range and 4 for each single, so
  // one range and one single make 15.
  Bytes b{code, static_cast<uint8_t>(ranges.size()), static_cast<uint8_t>(singles.size())};
  for (auto [f, l] : ranges) {
    U32(b, f);
    U32(b, l);
  }
  for (uint32_t s : singles) U32(b, s);
  return b;
}

// The size field counts bytes, not numbers. Bit k of byte j stands for serial number 8 * j + k,
// lowest bit first, so the bitmap 00 80 names only 15.
Bytes BitmapBlock(uint8_t code, Bytes bitmap) {
  Bytes b{code};
  U32(b, static_cast<uint32_t>(bitmap.size()));
  b.insert(b.end(), bitmap.begin(), bitmap.end());
  return b;
}

// Blocks follow each other with no separator or total, which lets a test append a damaged block or
// a few stray bytes after good ones.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// 25 data slots: the first n hold body, the rest none.
std::vector<std::any> Data(int n, const Bytes& body) {
  // An any without a value is how a slot says that its server gave no data. The position in the
  // vector is the server number.
  std::vector<std::any> d(25);
  for (int i = 0; i < n; i++) d[i] = body;
  return d;
}

// The tallies are indexed by position among the 15 denominations, not by the code that travels in
// a block.
const int kIdx0 = DenominationIndex(0);
const int kIdx1 = DenominationIndex(1);

TEST(ChangeTarget, Table) {
  struct Case {
    uint8_t d;
    int op;
    std::optional<uint8_t> want;
  };
  // The codes run 248 to 255 and then 0 to 6, so a step can wrap in one byte: 0 down gives 255 and
  // 255 up gives 0. Operation 1 goes down and stops at 248; operation 2 goes up and stops at 6.
  // Code 7 lies just past the top and 100 in the gap.
  const Case cases[] = {
      {0, 1, 255}, {249, 1, 248}, {5, 1, 4}, {248, 1, std::nullopt}, {7, 1, std::nullopt},
      {255, 2, 0}, {5, 2, 6}, {0, 3, 1},
      {6, 2, std::nullopt},    // a join of the largest denomination is refused, not sent as 7
      {100, 2, std::nullopt},  // an invalid code
  };
  for (const auto& c : cases) {
    auto t = ChangeTarget(c.d, c.op);
    if (c.want) {
      ASSERT_TRUE(t) << int(c.d) << " op " << c.op;
      EXPECT_EQ(*t, *c.want) << int(c.d) << " op " << c.op;
    } else {
      ASSERT_FALSE(t) << int(c.d) << " op " << c.op;
      EXPECT_EQ(t.error().Code, 4168);
      EXPECT_EQ(t.error().Message, "Invalid Denomination");
    }
  }
}

// A serial number is agreed when at least 13 of the 25 servers name it in a reply whose first byte
// is the expected target code. The rest of a reply must divide into four-byte numbers, or the
// whole reply is ignored.
TEST(ShowChangeVotes, LengthsTargetAndOneVotePerServer) {
  Context ctx;
  Bytes nine{0};  // target 0, two serial numbers
  U32(nine, 100);
  U32(nine, 101);
  // The first four bytes after the target would read as number 1. The empty result expected for it
  // shows that a reply of odd length is dropped whole, not read up to its tail.
  Bytes seven{0, 0, 0, 0, 1, 0, 0};  // 1 + 6 bytes
  Bytes twice{0};
  U32(twice, 7);
  U32(twice, 7);
  // Names 100 as well, but under target 1 while the count is made for target 0.
  Bytes other{1};
  U32(other, 100);

  struct Case {
    const char* name;
    std::vector<std::any> data;
    std::vector<uint32_t> want;
  };
  // Lays the runs out from server 0 upward, so {{1, twice}, {11, one7}} fills servers 0 to 11. The
  // resize then pads with empty slots up to 25.
  auto mix = [](std::vector<std::pair<int, Bytes>> runs) {
    std::vector<std::any> d;
    for (auto& [n, b] : runs)
      for (int i = 0; i < n; i++) d.push_back(b);
    d.resize(25);
    return d;
  };
  Bytes one7{0};
  U32(one7, 7);
  const Case cases[] = {
      {"9 bytes give two votes each", Data(13, nine), {100, 101}},
      {"12 servers are too few", Data(12, nine), {}},
      {"1 byte is ignored", mix({{13, Bytes{0}}}), {}},
      {"1 + 6 bytes are ignored", mix({{13, seven}}), {}},
      {"wrong target is ignored", mix({{13, other}}), {}},
      // 12 servers offer 7, one of them twice: still 12 servers
      {"a repeat counts once", mix({{1, twice}, {11, one7}}), {}},
      {"13 servers, one repeating", mix({{1, twice}, {12, one7}}), {7}},
      {"13 against 12", mix({{13, nine}, {12, other}}), {100, 101}},
  };
  for (const auto& c : cases) EXPECT_EQ(ShowChange::CountVotes(ctx, 0, c.data), c.want) << c.name;
}

// Whatever the reader took in before it stopped stays in the claims, and the returned stop says
// why it ended. Callers need both: a short tail leaves the server in good standing, while an
// unknown code marks it as failed.
TEST(RangeBlocks, ReadingStops) {
  Context ctx;
  struct Case {
    const char* name;
    Bytes body;
    BlockStop stop;
    std::vector<SnInterval> code0;
  };
  // Ranges include their last number, so one that ends at 0xFFFFFFFF is the edge where a 32-bit
  // counter would wrap. In the too-long case 255 ranges would need 2040 bytes; the block is
  // refused as a whole, although the range 1 to 2 that is present could have been read.
  const Case cases[] = {
      {"range and single", RangeBlock(0, {{10, 12}}, {20}), BlockStop::Finished, {{10, 12}, {20, 20}}},
      {"reversed range adds nothing", RangeBlock(0, {{12, 10}}, {}), BlockStop::Finished, {}},
      {"range to the largest value", RangeBlock(0, {{0xFFFFFFFE, 0xFFFFFFFF}}, {}), BlockStop::Finished,
       {{0xFFFFFFFE, 0xFFFFFFFF}}},
      {"two stray bytes", Cat({RangeBlock(0, {}, {5}), Bytes{1, 2}}), BlockStop::ShortTail, {{5, 5}}},
      {"second block of code 7", Cat({RangeBlock(0, {}, {5}), RangeBlock(7, {}, {6})}), BlockStop::UnknownDenomination,
       {{5, 5}}},
      // a header that claims 255 ranges of which 8 bytes remain
      {"block longer than the body", Bytes{0, 255, 0, 0, 0, 0, 1, 0, 0, 0, 2}, BlockStop::TooLong, {}},
      {"empty body", Bytes{}, BlockStop::Finished, {}},
  };
  for (const auto& c : cases) {
    ServerClaims claims;
    EXPECT_EQ(ReadRangeBlocks(ctx, 0, c.body, claims), c.stop) << c.name;
    const auto& got = claims.Of(kIdx0);
    // A single is kept as a range of one, 20 to 20. The sizes are asserted first because the loop
    // indexes the expected list by the length of the actual one.
    ASSERT_EQ(got.size(), c.code0.size()) << c.name;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].first, c.code0[i].first) << c.name;
      EXPECT_EQ(got[i].last, c.code0[i].last) << c.name;
    }
  }
}

// In the returned mask bit i stands for server i, and it is set both for a server without data and
// for one whose reply broke off at a faulty block. A failed server can still have voted.
TEST(GetAvailableSNsReplies, VotesAndFailedBits) {
  Context ctx;
  const Bytes good = RangeBlock(0, {{10, 12}}, {20});
  struct Case {
    const char* name;
    std::vector<std::any> data;
    std::vector<uint32_t> want0;
    uint32_t failed;
  };
  auto d13 = Data(13, good);
  auto faulty = d13;
  faulty[0] = Cat({good, RangeBlock(7, {}, {1})});  // server 0 faulty after its first block
  auto stray = d13;
  stray[0] = Cat({good, Bytes{9, 9}});
  // A server's blocks are merged before it votes. Twelve servers plus the one that repeats itself
  // make 13 and reach agreement; eleven plus that one make 12 and do not, though its numbers
  // appear twice.
  auto same = Data(12, good);
  same[12] = Cat({good, good});  // one server names its numbers twice
  auto same11 = Data(11, good);
  same11[11] = Cat({good, good});
  // 0x1FFFFFF has one bit for each of 25 servers and 0x1FFF covers servers 0 to 12, which leaves
  // 0x1FFE000.
  const uint32_t none12 = 0x1FFFFFF & ~0x1FFFu;  // servers 13..24 gave no data
  const Case cases[] = {
      {"13 servers", d13, {10, 11, 12, 20}, 0x1FFFFFF & ~0x1FFFu},
      {"12 servers", Data(12, good), {}, 0x1FFFFFF & ~0xFFFu},
      {"faulty second block: the first block's votes kept, failed", faulty, {10, 11, 12, 20}, none12 | 1u},
      {"stray tail: kept, not failed", stray, {10, 11, 12, 20}, none12},
      {"a second block with the same code", same, {10, 11, 12, 20}, none12},
      {"the same, 12 servers", same11, {}, 0x1FFFFFF & ~0xFFFu},
  };
  for (const auto& c : cases) {
    SnTally tally;
    uint32_t failed = GetAvailableSNs::ReadRangeReplies(ctx, c.data, tally);
    EXPECT_EQ(failed, c.failed) << c.name;
    EXPECT_EQ(tally.Agreed(ctx, kIdx0, 13), c.want0) << c.name;
  }
}

TEST(GetAvailableSNsReplies, RawVotesAndMasks) {
  Context ctx;
  auto d = Data(3, RangeBlock(0, {{0xFFFFFFFE, 0xFFFFFFFF}}, {0xFFFFFFFF}));
  SnTally tally;
  GetAvailableSNs::ReadRangeReplies(ctx, d, tally);
  // Expand applies no quorum: it gives the number of votes and the voters themselves. Servers 0, 1
  // and 2 set bits 1, 2 and 4, hence the mask 7 beside 3 votes.
  std::map<uint32_t, int> votes, masks;
  tally.Expand(ctx, kIdx0, votes, masks);
  // the single repeats the range's last number: still one vote per server
  EXPECT_EQ(votes, (std::map<uint32_t, int>{{0xFFFFFFFE, 3}, {0xFFFFFFFF, 3}}));
  EXPECT_EQ(masks, (std::map<uint32_t, int>{{0xFFFFFFFE, 7}, {0xFFFFFFFF, 7}}));
}

TEST(GetAvailableSNsReplies, WholeRangesAreWalkedNotExpanded) {
  Context ctx;
  // every server claims the whole space twice over: one stretch, 25 votes
  auto d = Data(25, RangeBlock(0, {{0, 0xFFFFFFFF}, {0, 0xFFFFFFFF}}, {}));
  // The claims cover 2^32 numbers, far too many to hold one by one, so the tally has to work on
  // the ends of ranges. The repeated range must merge within each server, or the stretch would
  // show 50 votes instead of 25.
  SnTally tally;
  EXPECT_EQ(GetAvailableSNs::ReadRangeReplies(ctx, d, tally), 0u);
  auto segs = tally.Segments(kIdx0);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].first, 0u);
  EXPECT_EQ(segs[0].last, 0xFFFFFFFFull);
  EXPECT_EQ(segs[0].votes, 25);
  EXPECT_EQ(segs[0].mask, 0x1FFFFFFu);
}

TEST(GetAllSNsReplies, Bitmaps) {
  Context ctx;
  struct Case {
    const char* name;
    Bytes body;
    uint8_t code;
    std::map<uint32_t, int> votes;
    bool failed;
  };
  // In the run across bytes, 0x80 is number 7, 0xFF is 8 to 15 and 0x01 is 16. In the repeated
  // code, 0x03 names 0 and 1 and 0x06 names 1 and 2, yet number 1 gets one vote. The bitmap that
  // claims 9 bytes with one present adds nothing and marks the server as failed.
  const Case cases[] = {
      {"0x05", BitmapBlock(1, {0x05}), 1, {{0, 1}, {2, 1}}, false},
      {"0x00 0x80", BitmapBlock(1, {0x00, 0x80}), 1, {{15, 1}}, false},
      {"a run across bytes", BitmapBlock(1, {0x80, 0xFF, 0x01}), 1,
       {{7, 1}, {8, 1}, {9, 1}, {10, 1}, {11, 1}, {12, 1}, {13, 1}, {14, 1}, {15, 1}, {16, 1}}, false},
      {"two blocks of equal size", Cat({BitmapBlock(0, {0x01}), BitmapBlock(1, {0x02})}), 1, {{1, 1}}, false},
      {"the same code twice counts once", Cat({BitmapBlock(1, {0x03}), BitmapBlock(1, {0x06})}), 1,
       {{0, 1}, {1, 1}, {2, 1}}, false},
      {"unknown code after a block: the block counts", Cat({BitmapBlock(1, {0x01}), BitmapBlock(9, {0x01})}), 1,
       {{0, 1}}, true},
      {"bitmap longer than the body", Bytes{1, 0, 0, 0, 9, 0xFF}, 1, {}, true},
      {"short tail", Cat({BitmapBlock(1, {0x01}), Bytes{1, 0, 0}}), 1, {{0, 1}}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::any> d(25);
    // Server 4 is the only one with a reply, so its bit alone tells whether the body was faulty;
    // the other 24 bits are set in each case for want of data.
    d[4] = c.body;
    SnTally tally;
    uint32_t failed = GetAvailableSNs::ReadBitmapReplies(ctx, d, tally);
    EXPECT_EQ((failed >> 4 & 1) != 0, c.failed) << c.name;
    std::map<uint32_t, int> votes, masks;
    tally.Expand(ctx, DenominationIndex(c.code), votes, masks);
    EXPECT_EQ(votes, c.votes) << c.name;
    for (const auto& [sn, m] : masks) EXPECT_EQ(m, 1 << 4) << c.name;
  }
  // Server 4 above: 24 others without data have their bits set.
  std::vector<std::any> d(25);
  d[4] = BitmapBlock(1, {0x01});
  SnTally tally;
  EXPECT_EQ(GetAvailableSNs::ReadBitmapReplies(ctx, d, tally), 0x1FFFFFFu & ~(1u << 4));
}

TEST(SwitchShardReplies, Agreement) {
  Context ctx;
  const Bytes block = RangeBlock(0, {{100, 102}}, {});
  // Only the agreed numbers come back, in one list per denomination, with no mask of failed
  // servers.
  auto got13 = SwitchShard::CountVotes(ctx, Data(13, block));
  EXPECT_EQ(got13[kIdx0], (std::vector<uint32_t>{100, 101, 102}));
  auto got12 = SwitchShard::CountVotes(ctx, Data(12, block));
  EXPECT_TRUE(got12[kIdx0].empty());
  auto faulty = Data(13, block);
  // Server 3's third block is too long: the two blocks before it still count.
  faulty[3] = Cat({block, RangeBlock(0, {{1, 2}}, {}), Bytes{0, 9, 0}});
  // Numbers 1 and 2 from server 3's second block have that single vote and stay out of the result.
  EXPECT_EQ(SwitchShard::CountVotes(ctx, faulty)[kIdx0], (std::vector<uint32_t>{100, 101, 102}));
  auto faulty12 = Data(12, block);
  faulty12[12] = Cat({block, RangeBlock(7, {}, {5})});  // the 13th vote comes before a code 7
  EXPECT_EQ(SwitchShard::CountVotes(ctx, faulty12)[kIdx0], (std::vector<uint32_t>{100, 101, 102}));
  // Denominations that got no votes keep an empty list, so callers can index all 15.
  EXPECT_EQ(got13.size(), 15u);
}

TEST(Pickup, SeedsAndTheDigest) {
  auto seeds = MakePickupSeeds();
  // Byte 7 of a seed holds the server number, which makes the 25 seeds differ from one another
  // whatever their other bytes are.
  for (int i = 0; i < 25; i++) EXPECT_EQ(seeds[i][7], i);
  PickupSeed seed{};
  for (int k = 0; k < 16; k++) seed[k] = static_cast<uint8_t>(0xA0 + k);
  // The code replaces seed byte 0 and the serial number, 258 as 00 00 01 02, replaces bytes 1 to
  // 4. Seed bytes 5 to 15 pass through, so the server number in byte 7 still reaches the digest.
  auto in = PickupDigestInput(1, 258, seed);
  std::array<uint8_t, 16> want{0x01, 0x00, 0x00, 0x01, 0x02};
  for (int k = 5; k < 16; k++) want[k] = static_cast<uint8_t>(0xA0 + k);
  EXPECT_EQ(in, want);
  EXPECT_EQ(PickupAn(1, 258, seed), utils::GetMD5Bytes(want));
}

TEST(Bodies, Layouts) {
  Bytes session{1, 2, 3, 4};
  auto sc = ShowChangeBody(session, 2, 255);
  EXPECT_EQ(sc, (Bytes{1, 2, 3, 4, 2, 255}));

  auto coin = zelmark::NewFromData(6, 1, 258, "");
  std::vector<zelmark::Zelmark> ten;
  for (uint32_t k = 0; k < 10; k++) {
    ten.push_back(zelmark::NewFromData(6, 0, 1000 + k, ""));
    ten.back().GenerateMyPans();
  }
  auto b = BreakBody(session, coin, ten, 3);
  // 4 session bytes, then code, serial number and the current number of the coin given up (1 + 4 +
  // 16), then 21 bytes for each of ten new coins: 25 + 210 = 235. The new coins send their
  // proposed Pans, not their Ans. The last of these starts at 25 + 21 * 9 + 5 = 219.
  ASSERT_EQ(b.size(), 235u);
  EXPECT_EQ(b[4], 1);
  EXPECT_EQ(b[7], 1);
  EXPECT_EQ(b[8], 2);
  EXPECT_EQ(utils::ToHex(std::span<const uint8_t>(b).subspan(9, 16)), zelmark::AnHex(coin.Ans[3]));
  EXPECT_EQ(utils::ToHex(std::span<const uint8_t>(b).subspan(25 + 21 * 9 + 5, 16)), zelmark::AnHex(ten[9].Pans[3]));

  std::vector<zelmark::Zelmark> old = {coin, coin, coin};
  old[0].SplitNumber = 2;
  old[2].SplitNumber = 1;
  std::array<uint8_t, 16> sum{};
  auto sw = SwitchShardBody(session, old, sum);
  // 4 session bytes, 2 single bytes and the 16-byte sum make 22; each coin adds 5, its code and
  // serial number. No coin numbers travel here.
  EXPECT_EQ(sw.size(), 22u + 15u);
  EXPECT_EQ(sw[4], 2);
  EXPECT_EQ(sw[5], 0);

  std::array<uint8_t, 16> key{};
  key.fill(0xAB);
  // An empty session takes no room in the body, so the key comes first.
  auto cl = CoinListBody({}, key, old);
  EXPECT_EQ(cl.size(), 16u + 15u);
}

TEST(BodyReader, ChecksWhatRemains) {
  Bytes b{1, 2, 3};
  BodyReader rd(b);
  // A refused read must leave the position where it was. After the failed U32 and the oversized
  // Take, U8 still returns the first byte, and Take(2) then uses up exactly the rest.
  EXPECT_FALSE(rd.U32());
  EXPECT_EQ(rd.Remaining(), 3u);
  EXPECT_FALSE(rd.Take(0xFFFFFFFFFFull));
  EXPECT_EQ(*rd.U8(), 1);
  EXPECT_TRUE(rd.Take(2));
  EXPECT_FALSE(rd.U8());
}

TEST(AdminKey, Forms) {
  Context ctx;
  struct Case {
    std::string key;
    const char* err;
  };
  // An empty key has a message of its own; a wrong length and a digit that is not hexadecimal
  // share the other. 32 digits become 16 bytes, so "aa" gives 0xAA first.
  const Case cases[] = {
      {"", "Admin key is required but not defined in the config file"},
      {std::string(30, 'a'), "Failed to parse admin key"},
      {std::string(31, 'a') + "g", "Failed to parse admin key"},
      {std::string(32, 'a'), nullptr},
  };
  for (const auto& c : cases) {
    config::ADMIN_KEY.store(c.key);
    auto k = ParseAdminKey(ctx, logger::Level::Debug);
    if (c.err) {
      ASSERT_FALSE(k) << c.key;
      EXPECT_EQ(k.error().Code, 4100);
      EXPECT_EQ(k.error().Message, c.err);
    } else {
      ASSERT_TRUE(k);
      EXPECT_EQ((*k)[0], 0xAA);
    }
  }
  // The key is process-wide configuration and would otherwise reach later tests.
  config::ADMIN_KEY.store("");
}

}  // namespace
}  // namespace zm::novka
