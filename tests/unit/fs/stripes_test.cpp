/*
 * Checks how a message is split into 25 chunks and put together again after losses. Seen as a 5 by
 * 5 grid, chunks 0 to 3 are column parity, 9, 14, 19 and 24 are row parity, 4 is the parity of the
 * diagonal 8, 12, 16, 20, and the other sixteen carry the data bits. The tests mark a chunk as
 * lost by emptying it, then expect assembly to rebuild it from a complete column, row or diagonal.
 * Fixed cases pin down the layout and the error texts, and a small model of the repair predicts
 * the outcome of each loss of up to three chunks.
 */
#include "fs/stripes.hpp"

#include <gtest/gtest.h>

#include <random>

namespace zm::fs {
namespace {

// The fixed seed makes each run use the same bytes.
std::vector<uint8_t> RandomData(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> d(n);
  for (auto& b : d) b = static_cast<uint8_t>(g());
  // Assembly strips trailing zeros as padding, so data ending in zero would not come back equal;
  // the last byte is made nonzero for the round trips.
  if (!d.empty() && d.back() == 0) d.back() = 1;
  return d;
}

TEST(Stripes, EmptyDataIsOneZeroByteAChunk) {
  auto c = SplitMessageBitByBit({});
  // Padding adds 16 - n % 16 bytes, so even no data becomes 16 zero bytes: one for each data
  // chunk, with parity of the same length.
  ASSERT_EQ(c.size(), 25u);
  for (const auto& k : c) EXPECT_EQ(k, Chunk{0});
  auto out = AssembleMessage({}, c);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
}

TEST(Stripes, SixteenBytesPadToThirtyTwo) {
  auto d = RandomData(16, 1);
  auto c = SplitMessageBitByBit(d);
  // A full block gets a further block of padding: (16 + 16 - 0) / 16 = 2 bytes a chunk.
  for (const auto& k : c) EXPECT_EQ(k.size(), 2u);
  auto out = AssembleMessage({}, c);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, d);
}

// One set bit lands in one data chunk; its column and row parity equal it, all else is zero
// (the diagonal parity too, unless the chunk is on the diagonal).
TEST(Stripes, SingleBitPlacement) {
  // Table rows checked directly, with the expected chunk of each computed by hand.
  struct Row {
    // A row gives the input, the data chunk its one set bit must land in, and the byte of that
    // chunk with its expected value.
    std::vector<uint8_t> data;
    int chunk;
    size_t byte;
    uint8_t value;
  };
  std::vector<uint8_t> b17(17, 0);
  b17[16] = 0x01;  // bit 128: data chunk 0, its bit 8 = byte 1 bit 0
  // Bit i goes to data chunk i % 16, at bit i / 16 of it. Byte 0 = 0x80 is bit 7, the eighth data
  // chunk, which is 13 as 9 is parity; byte 2 = 0x01 is bit 16, which wraps to chunk 5 as its bit
  // 1, value 0x02.
  const Row rows[] = {
      {{0x01}, 5, 0, 0x01},
      {{0x80}, 13, 0, 0x01},
      {{0x00, 0x01}, 15, 0, 0x01},
      {{0x00, 0x80}, 23, 0, 0x01},
      {{0, 0, 0x01}, 5, 0, 0x02},
      {b17, 5, 1, 0x01},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.chunk);
    auto c = SplitMessageBitByBit(r.data);
    const int row = r.chunk / 5, col = r.chunk % 5;
    const bool diag = r.chunk == 8 || r.chunk == 12 || r.chunk == 16 || r.chunk == 20;
    for (int k = 0; k < 25; k++) {
      // For chunk 13, row 2 and column 3, this expects the bit in 13, in column parity 3 and in
      // row parity 14. Chunk 4 joins in only for the four diagonal chunks.
      const bool set = k == r.chunk || k == col || k == 5 * row + 4 || (diag && k == 4);
      for (size_t j = 0; j < c[k].size(); j++) {
        const uint8_t want = set && j == r.byte ? r.value : 0;
        EXPECT_EQ(c[k][j], want) << "chunk " << k << " byte " << j;
      }
    }
    auto out = AssembleMessage({}, c);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, r.data);
  }
}

TEST(Stripes, SourcesOfRebuilds) {
  // The sources are listed walking up the column from the chunk and wrapping at the top: 5, then
  // 0, 20, 15, 10. Rows walk left in the same way, and the diagonal goes down by 4 from 8 to 4 and
  // wraps to 20.
  EXPECT_EQ(GetVerticalIdx(5), (std::array<int, 4>{0, 20, 15, 10}));
  EXPECT_EQ(GetHorizontalIdx(5), (std::array<int, 4>{9, 8, 7, 6}));
  EXPECT_EQ(GetVerticalIdx(23), (std::array<int, 4>{18, 13, 8, 3}));
  EXPECT_EQ(GetHorizontalIdx(23), (std::array<int, 4>{22, 21, 20, 24}));
  EXPECT_EQ(GetDiagonalIdx(8), (std::array<int, 4>{4, 20, 16, 12}));
  EXPECT_EQ(GetDiagonalIdx(20), (std::array<int, 4>{16, 12, 8, 4}));
  // A chunk off the diagonal has no diagonal sources, and neither has the diagonal parity itself,
  // so callers must test the result before using it.
  EXPECT_FALSE(GetDiagonalIdx(5));
  EXPECT_FALSE(GetDiagonalIdx(4));
}

struct Loss {
  std::vector<int> missing;
  std::string error;  // empty: assembled whole
};

TEST(Stripes, RepairTable) {
  // In {3, 8, 9} both the column and row parity of 8 are gone, and only the diagonal brings it
  // back. Losing all nine parity chunks costs nothing, as the data is whole. In the last case 15
  // returns from its row, but then each column still lacks two chunks, rows 1 and 2 lack four and
  // the diagonal lacks 8 and 12.
  const Loss cases[] = {
      {{5}, ""},
      {{5, 10}, ""},
      {{3, 8, 9}, ""},
      {{0, 1, 2, 3, 4, 9, 14, 19, 24}, ""},
      {{0, 5, 9}, "Can't put the message together. Chunk 5 is missing. We failed to recover it from the checksums"},
      {{5, 6, 7, 8, 10, 11, 12, 13, 15}, "Chunk"},
  };
  auto d = RandomData(1000, 7);
  for (const auto& cs : cases) {
    auto c = SplitMessageBitByBit(d);
    for (int m : cs.missing) c[m].clear();
    auto out = AssembleMessage({}, c);
    if (cs.error.empty()) {
      ASSERT_TRUE(out) << out.error().Message;
      EXPECT_EQ(*out, d);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Code, 4100);
      EXPECT_NE(out.error().Message.find(cs.error), std::string::npos) << out.error().Message;
    }
  }
}

TEST(Stripes, RebuildOrder) {
  auto d = RandomData(64, 3);
  auto whole = SplitMessageBitByBit(d);
  {
    auto c = whole;
    c[5].clear();
    c[10].clear();
    // Chunk 5 lacks 10 in its column, so its row rebuilds it; 10 then comes from its column.
    auto r = RecoverNewVertical({}, c, 5);
    EXPECT_FALSE(r);
    ASSERT_TRUE(RecoverNewHorizontal({}, c, 5));
    EXPECT_EQ(c[5], whole[5]);
    ASSERT_TRUE(RecoverNewVertical({}, c, 10));
    EXPECT_EQ(c[10], whole[10]);
  }
  {
    auto c = whole;
    c[3].clear();
    c[8].clear();
    c[9].clear();
    ASSERT_TRUE(RecoverNewDiagonal({}, c, 8));
    EXPECT_EQ(c[8], whole[8]);
  }
}

TEST(Stripes, CountAndSizeErrors) {
  auto c = SplitMessageBitByBit(RandomData(40, 2));
  auto short24 = c;
  short24.pop_back();
  auto e = AssembleMessage({}, short24);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message,
            "Can't put the message together. Invalid number of message chunks. The number of chunks must be 25");
  // A 40 byte message gives chunks of 3 bytes; chunk 12 now has 4. Unlike an empty chunk, which is
  // a loss to repair, a nonempty chunk of another length is an error.
  auto longer = c;
  longer[12].push_back(0);
  e = AssembleMessage({}, longer);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message,
            "Can't put the message together. Some chunks are of a different size. All chunks must be the same size");
}

TEST(Stripes, TrailingZerosAreTakenForPadding) {
  std::vector<uint8_t> d = {1, 2, 0, 0};
  auto c = SplitMessageBitByBit(d);
  auto out = AssembleMessage({}, c);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (std::vector<uint8_t>{1, 2}));
}

// A model of the repair over presence alone: which data chunks the walk of 8 attempts can rebuild.
bool ModelRepairs(uint32_t missing) {
  // Bit k of the mask stands for chunk k, and a set bit means lost.
  auto present = [&](int k) { return !(missing >> k & 1); };
  auto all = [&](std::array<int, 4> s) {
    for (int k : s)
      if (!present(k)) return false;
    return true;
  };
  // One attempt rebuilds at most one chunk, the first in data order with a complete group, and the
  // next starts from the beginning, since that rebuild may have completed other groups. Lost
  // parity chunks are not restored, so they stay unusable as sources.
  for (int attempt = 0; attempt < 8; attempt++) {
    for (int d = 0; d < 16; d++) {
      const int t = DataChunkIndex(d);
      if (present(t)) continue;
      auto diag = GetDiagonalIdx(t);
      if (all(GetVerticalIdx(t)) || all(GetHorizontalIdx(t)) || (diag && all(*diag))) {
        missing &= ~(uint32_t{1} << t);
        break;
      }
    }
  }
  for (int d = 0; d < 16; d++)
    if (!present(DataChunkIndex(d))) return false;
  return true;
}

TEST(Stripes, EveryLossOfUpToThreeChunks) {
  auto d = RandomData(300, 11);
  const auto whole = SplitMessageBitByBit(d);
  int repaired = 0, failed = 0;
  auto check = [&](uint32_t mask) {
    auto c = whole;
    for (int k = 0; k < 25; k++)
      if (mask >> k & 1) c[k].clear();
    auto out = AssembleMessage({}, c);
    const bool want = ModelRepairs(mask);
    // An ASSERT in a lambda leaves only the lambda. A mismatch here adds to neither counter, so
    // the total below comes out short as well.
    ASSERT_EQ(static_cast<bool>(out), want) << "mask " << mask;
    if (out) {
      ASSERT_EQ(*out, d) << "mask " << mask;
      repaired++;
    } else {
      failed++;
    }
  };
  check(0);
  for (int a = 0; a < 25; a++) {
    check(1u << a);
    for (int b = a + 1; b < 25; b++) {
      check(1u << a | 1u << b);
      for (int e = b + 1; e < 25; e++) check(1u << a | 1u << b | 1u << e);
    }
  }
  // The ways to lose none, one, two or three of 25 chunks: 1 + 25 + 300 + 2300 = 2626.
  EXPECT_EQ(repaired + failed, 1 + 25 + 300 + 2300);
  // Some triples must be beyond repair, such as {0, 5, 9}; without this check a model and an
  // assembly that both accept everything would pass.
  EXPECT_GT(failed, 0);
}

TEST(Stripes, RoundTripOfManySizes) {
  for (size_t n : {1, 15, 16, 17, 31, 32, 33, 255, 4096, 65537}) {
    auto d = RandomData(n, static_cast<uint32_t>(n));
    auto c = SplitMessageBitByBit(d);
    // The chunk size steps up at each multiple of 16, not after it: 15 bytes give 1, 16 to 31 give
    // 2, and 32 gives 3.
    for (const auto& k : c) EXPECT_EQ(k.size(), (n + 16 - n % 16) / 16);
    auto out = AssembleMessage({}, c);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, d);
  }
}

}  // namespace
}  // namespace zm::fs
