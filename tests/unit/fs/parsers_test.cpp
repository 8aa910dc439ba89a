// Reading the servers' listings and key answers: votes, malformed replies, the coin agreed on.
#include <gtest/gtest.h>

#include "novka/filestore.hpp"
#include "novka/cmdkit.hpp"
#include "novka/keydeposit.hpp"

namespace zm::novka {
namespace {

using Bytes = packet::Bytes;

// Builds server replies byte by byte, lays them out over 25 server slots and hands them to the
// parsers, which must agree on one answer. The listing tests check which entries gather enough
// votes and how malformed replies count. The key tests check the vote on the coin and the
// gathering of the four key parts, then the layout of the request body that deposits a part.
struct Entry {
  uint32_t size;
  uint8_t type;
  std::string name;
};

// Layout: a two-byte count, high byte first, then per entry a four-byte size, type, name length
// and name; {10, 2, "a"} takes 4 + 1 + 1 + 1 = 7 bytes. Passing count makes the header disagree
// with the entries that follow.
Bytes Listing(const std::vector<Entry>& es, int count = -1) {
  Bytes b;
  const int n = count < 0 ? static_cast<int>(es.size()) : count;
  b.push_back(static_cast<uint8_t>(n >> 8));
  b.push_back(static_cast<uint8_t>(n));
  for (const auto& e : es) {
    PutU32(b, e.size);
    b.push_back(e.type);
    b.push_back(static_cast<uint8_t>(e.name.size()));
    b.insert(b.end(), e.name.begin(), e.name.end());
  }
  return b;
}

// Fills the slots from 0 upwards, run by run; the rest up to 25 stay empty, as for servers that
// gave no answer.
std::vector<std::any> Replies(const std::vector<std::pair<int, Bytes>>& runs) {
  std::vector<std::any> d;
  for (const auto& [n, b] : runs)
    for (int i = 0; i < n; i++) d.emplace_back(b);
  while (d.size() < 25) d.emplace_back();
  return d;
}

std::vector<std::string> Names(const LsFolderResult& r) {
  std::vector<std::string> v;
  for (const auto& i : r.Items) v.push_back(i.Name + ":" + std::to_string(i.Size) + ":" + std::to_string(i.Type));
  return v;
}

// An entry is voted on by name, size and type together, and 13 equal votes carry it. In the
// duplicate case 1 + 11 servers give 12 votes; counting the repeated entry twice would wrongly
// reach 13.
TEST(Listing, VotesAndMalformedReplies) {
  const Bytes ab = Listing({{10, 2, "a"}, {0, 1, "b"}});
  struct Case {
    const char* what;
    std::vector<std::pair<int, Bytes>> replies;
    std::vector<std::string> want;
  };
  Bytes overrun = Listing({{10, 2, "a"}});
  overrun.insert(overrun.end(), {0, 0, 0, 5, 2, 40, 'x'});  // name length 40, 1 byte left
  // The count is smaller than the entries carried, yet both are expected: it does not limit what
  // is read.
  Bytes twoIn1 = Listing({{10, 2, "a"}, {0, 1, "b"}}, 1);
  // Three entries need at least 3 * 6 = 18 bytes even with empty names, so the whole reply is
  // dropped, its one well-formed entry included.
  Bytes count3In10 = Listing({{1, 2, "abcd"}}, 3);  // 10 bytes after the count
  const Case cases[] = {
      {"13 against 12 sizes", {{13, Listing({{10, 2, "a"}})}, {12, Listing({{11, 2, "a"}})}}, {"a:10:2"}},
      {"12 votes are too few", {{12, ab}}, {}},
      {"a count-0 reply, the next still read", {{1, Listing({})}, {13, ab}}, {"a:10:2", "b:0:1"}},
      {"count 3 in 10 bytes ignored whole", {{12, ab}, {1, count3In10}, {1, ab}}, {"a:10:2", "b:0:1"}},
      {"count 3 in 10 bytes gives no vote", {{12, ab}, {13, count3In10}}, {}},
      {"count 1 carrying 2 entries", {{13, twoIn1}}, {"a:10:2", "b:0:1"}},
      {"a name overrun keeps what came before", {{13, overrun}}, {"a:10:2"}},
      {"a duplicate entry counts once", {{1, Listing({{10, 2, "a"}, {10, 2, "a"}})}, {11, Listing({{10, 2, "a"}})}}, {}},
      {"one-letter names", {{13, Listing({{0, 1, "x"}, {0, 1, "y"}, {0, 1, "z"}})}}, {"x:0:1", "y:0:1", "z:0:1"}},
      {"a 1-byte reply", {{1, Bytes{0}}, {13, ab}}, {"a:10:2", "b:0:1"}},
  };
  for (const auto& c : cases) {
    auto r = LsDir::ProcessListFolderResults({}, Replies(c.replies));
    EXPECT_EQ(Names(r), c.want) << c.what;
  }
}

TEST(Listing, EmptyListIsAnArray) {
  nlohmann::ordered_json j = LsFolderResult{};
  EXPECT_EQ(j.dump(), R"({"items":[]})");
  // The item's last value, 13, stays out of the JSON.
  j = LsFolderResult{{FolderItem{5, 1, "docs", 13}}};
  EXPECT_EQ(j.dump(), R"({"items":[{"size":5,"type":1,"name":"docs"}]})");
}

// With a four-byte part the answer is 1 + 4 + 4 = 9 bytes.
Bytes KeyAnswer(uint8_t den, uint32_t sn, Bytes part) {
  Bytes b{den};
  PutU32(b, sn);
  b.insert(b.end(), part.begin(), part.end());
  return b;
}

// Two conditions are tested: 13 servers must name the same coin, and the answers together must
// hold exactly four different non-zero parts. Each failure has its own message under the same
// code, 4104.
TEST(KeyDeposit, Combine) {
  const Bytes A{1, 1, 1, 1}, B{2, 2, 2, 2}, C{3, 3, 3, 3}, D{4, 4, 4, 4}, Z{0, 0, 0, 0}, E{5, 5, 5, 5};
  // Gives every run the same coin, so {6, A} becomes six answers carrying part A for sn.
  auto spread = [&](std::vector<std::pair<int, Bytes>> runs, uint32_t sn = 77) {
    std::vector<std::pair<int, Bytes>> out;
    for (auto& [n, p] : runs) out.emplace_back(n, KeyAnswer(0, sn, p));
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<int, Bytes>> replies;
    std::string error;  // empty: A, B, C, D
  };
  auto abcd = spread({{6, A}, {6, B}, {6, C}, {6, D}, {1, Z}});
  auto noD = spread({{6, A}, {6, B}, {6, C}});
  auto fifth = abcd;
  // Takes the place of the zero part in the last slot, so all 25 servers still answer.
  fifth.back() = {1, KeyAnswer(0, 77, E)};
  // Every 9-byte answer gives its part, whatever coin it names.
  auto stale = spread({{6, A}, {6, B}, {6, C}, {6, D}});
  stale.emplace_back(1, KeyAnswer(0, 78, E));  // another coin's part is a fifth part
  // Coin 77 has 6 + 6 + 6 + 1 = 19 votes here, enough without the six answers that bring D.
  auto staleFill = spread({{6, A}, {6, B}, {6, C}, {1, Z}});
  staleFill.emplace_back(6, KeyAnswer(0, 78, D));  // and it fills in a missing one
  auto short8 = abcd;
  // Eight bytes of value 9, one short of a full answer: it must add neither a vote nor a part.
  short8.back() = {1, Bytes(8, 9)};
  auto code7 = spread({{6, A}, {6, B}, {6, C}, {6, D}});
  code7.emplace_back(1, KeyAnswer(7, 77, E));  // a part but no vote: a fifth part
  // 24 votes settle the coin, but only three parts are known until the code 7 answer brings D.
  auto code7Fill = spread({{8, A}, {8, B}, {8, C}});
  code7Fill.emplace_back(1, KeyAnswer(7, 77, D));
  const Case cases[] = {
      {"parts A to D in order", abcd, ""},
      {"D's servers silent", noD, "Failed to build the key from NOVKA servers"},
      {"a fifth part", fifth, "Failed to build the key from NOVKA servers"},
      {"a stale coin's part", stale, "Failed to build the key from NOVKA servers"},
      {"a stale coin fills in", staleFill, ""},
      {"an 8-byte body", short8, ""},
      {"code 7 gives a fifth part", code7, "Failed to build the key from NOVKA servers"},
      {"code 7 fills in", code7Fill, ""},
      {"12/12/1", {{12, KeyAnswer(0, 77, A)}, {12, KeyAnswer(0, 78, B)}, {1, KeyAnswer(0, 79, C)}},
       "Failed to combine results from NOVKA servers"},
  };
  for (const auto& c : cases) {
    auto r = GetKey::CombineKey({}, Replies(c.replies));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Message;
      EXPECT_EQ(r->Denomination, 0) << c.what;
      EXPECT_EQ(r->Sn, 77u) << c.what;
      EXPECT_EQ(r->KeyParts, (std::vector<Bytes>{A, B, C, D})) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Code, 4104) << c.what;
      EXPECT_EQ(r.error().Message, c.error) << c.what;
    }
  }
}

// Coin 77 gets 3 + 3 + 3 + 4 = 13 votes against 12 for coin 78, the narrowest majority of 25. Coin
// 78's answers repeat a part already present, so they add no fifth.
TEST(KeyDeposit, CoinOf13Against12) {
  std::vector<std::pair<int, Bytes>> runs = {{3, KeyAnswer(0, 77, {1, 1, 1, 1})}, {3, KeyAnswer(0, 77, {2, 2, 2, 2})},
                                             {3, KeyAnswer(0, 77, {3, 3, 3, 3})}, {4, KeyAnswer(0, 77, {4, 4, 4, 4})},
                                             {12, KeyAnswer(0, 78, {4, 4, 4, 4})}};
  auto r = GetKey::CombineKey({}, Replies(runs));
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->Sn, 77u);
}

// The 167 bytes are 32 ahead of the coin, 5 for denomination and number, a 128-byte block, then
// one byte each for offset and length. With offset 5 the part lies at bytes 42 to 45 of the body.
TEST(KeyDeposit, BodyCarriesThePartAtTheOffset) {
  const Bytes id(16, 0xAB);
  auto b = PostKeyBody(id, 0, 0x01020304, {7, 8, 9, 10}, 5);
  ASSERT_EQ(b.size(), 167u);
  EXPECT_EQ(Bytes(b.begin() + 32, b.begin() + 37), (Bytes{0, 1, 2, 3, 4}));
  Bytes block(b.begin() + 37, b.begin() + 165);
  Bytes want(128, 0);
  std::copy_n(Bytes{7, 8, 9, 10}.begin(), 4, want.begin() + 5);
  EXPECT_EQ(block, want);
  EXPECT_EQ(b[165], 5);
  EXPECT_EQ(b[166], 4);
  auto zero = PostKeyBody(id, 0, 1, Bytes(4, 0), 31);
  EXPECT_EQ(Bytes(zero.begin() + 37, zero.begin() + 165), Bytes(128, 0));
}

}  // namespace
}  // namespace zm::novka
