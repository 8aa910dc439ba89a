/*
 * Feeds coin files in binary and JSON form to the unpackers and checks the coins or the exact
 * error that comes back. Most tests go through MainUnpacker, which has to find the reader that
 * fits the data; others call one reader directly to see the reason that MainUnpacker does not pass
 * on. Two kinds of failure are kept apart: data that is not in a reader's format, and data that is
 * in the format but holds bad values or too many coins. The coin id is set before each fixture
 * test.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "unpacker/unpacker.hpp"

namespace zm::unpacker {
namespace {

using namespace testing;

class Readers : public ::testing::Test {
 protected:
  void SetUp() override { config::COIN_ID.store(kCoinID); }
  // Runs the whole chain of readers. The default limits apply unless a test passes its own, as the
  // coin cap tests do.
  Result<Coins> Main(const Bytes& b, Limits l = {}) { return MainUnpacker::New(l).Unpack({}, b); }
  Result<Coins> Main(std::string_view s) { return Main(ToBytes(s)); }
};

// ---- binary ----

TEST_F(Readers, FormatNineFilesOfOneAndThreeCoinsAndWithProposedNumbers) {
  const auto a = Coin(0, 1001), b = Coin(255, 1002), c = Coin(6, 1003);
  // A record takes 407 bytes, plus 400 for the 25 proposed numbers. One coin is 32 + 407 = 439
  // bytes, or 839 with proposed numbers, and three coins are 32 + 3 * 407 = 1253.
  struct Case {
    Bytes file;
    size_t size;
    std::vector<zelmark::Zelmark> want;
    bool pans;
  } cases[] = {
      {Format9({a}), 439, {a}, false},
      {Format9({a}, true), 839, {a}, true},
      {Format9({a, b, c}), 1253, {a, b, c}, false},
      {Format9({a, b}, true), 32 + 2 * 807, {a, b}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.size);
    ASSERT_EQ(tc.file.size(), tc.size);
    auto got = Main(tc.file);
    ASSERT_TRUE(got.has_value()) << got.error().Message;
    ASSERT_EQ(got->size(), tc.want.size());
    for (size_t i = 0; i < got->size(); ++i) {
      const auto& g = (*got)[i];
      EXPECT_EQ(g.Sn, tc.want[i].Sn);
      EXPECT_EQ(g.Denomination, tc.want[i].Denomination);
      EXPECT_EQ(g.SplitNumber, 3);
      EXPECT_EQ(g.Ans, tc.want[i].Ans);
      if (tc.pans) {
        EXPECT_EQ(g.Pans, tc.want[i].Pans);
      } else {
        // A file without proposed numbers must leave them zero.
        EXPECT_EQ(zelmark::AnHex(g.Pans[0]), zelmark::ZERO_AN);
      }
    }
  }
}

TEST_F(Readers, LegacyFileIsOneCoinOfSplitTwo) {
  const Bytes f = Legacy({{0x123456, 7}});
  ASSERT_EQ(f.size(), 448u);
  auto got = Main(f);
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Sn, 0x123456u);
  EXPECT_EQ((*got)[0].Denomination, 0);
  EXPECT_EQ((*got)[0].SplitNumber, 2);
  EXPECT_EQ(zelmark::AnHex((*got)[0].Ans[0]), "1718191a1b1c1d1e1f20212223242526");

  auto two = Main(Legacy({{5, 1}, {6, 2}}));
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  // Two coins in one file keep their order, so the second result is serial number 6.
  EXPECT_EQ((*two)[1].Sn, 6u);
}

TEST_F(Readers, BinaryFailuresAreNoMatchAndEndInNoUnpacker) {
  Bytes nine = Legacy({{5, 1}});
  nine[0] = 9;  // 448 bytes with the format-9 type byte
  Bytes legacyZeroSn = Legacy({{0, 1}});
  Bytes odd = Legacy({{5, 1}});
  odd.push_back(0);
  Bytes badCoinID = Format9({Coin(0, 1)});
  badCoinID[3] = 99;
  Bytes badDenom = Format9({Coin(0, 1), Coin(0, 2)});
  // Offset 441 is byte 2 of the second record, after the 32-byte header and the first 407-byte
  // record. The first coin stays valid, which is why the message names index 1.
  badDenom[32 + 407 + 2] = 7;
  struct Case {
    const char* name;
    Bytes file;
    std::string binaryText;
  } cases[] = {
      {"448 with type 9", nine, "No match:Invalid coin type"},
      {"legacy serial 0", legacyZeroSn, "No match:Invalid serial Number 0"},
      {"legacy odd size", odd, "No match:Invalid coin ZM2 size"},
      {"coin id", badCoinID, "No match:Unsupported CoinID"},
      {"denomination", badDenom, "No match:Coin idx 1 has invalid denomination"},
      {"short", Bytes(20, 9), "No match:Wrong size of the body/header"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The binary reader gives the reason under code 4124. The same file sent through the whole
    // chain ends in 4123 with a general text, since no other reader accepts it either.
    auto b = BinaryUnpacker().Unpack({}, tc.file);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().Code, 4124);
    EXPECT_EQ(b.error().Message, tc.binaryText);
    auto m = Main(tc.file);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Code, 4123);
    EXPECT_EQ(m.error().Message, "Failed to find the Unpacker to decode this data");
  }
}

TEST_F(Readers, EmptyInputFindsNoUnpacker) {
  auto m = Main(Bytes{});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Code, 4123);
}

TEST_F(Readers, CoinCapRefusesLargeFilesOfBothLayouts) {
  Limits l;
  l.MaxCoins = 2;
  // Three coins against a limit of two, in both layouts. The cap has its own code, 4139, and must
  // come through the chain instead of turning into the general 4123. Exactly two coins still pass
  // below.
  for (const Bytes& f : {Legacy({{1, 0}, {2, 0}, {3, 0}}), Format9({Coin(0, 1), Coin(0, 2), Coin(0, 3)})}) {
    auto m = Main(f, l);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Code, 4139);
    EXPECT_EQ(m.error().Message, "Too many coins in the data (the limit is 2)");
  }
  auto ok = Main(Legacy({{1, 0}, {2, 0}}), l);
  EXPECT_TRUE(ok.has_value());
}

// ---- JSON stacks ----

TEST_F(Readers, JsonSerialNumbersTakeTheLegacyScale) {
  // Without a denomination in the JSON, it follows from the serial number, and the rows sit on
  // both sides of the limits: 2097152 is still 1 and 2097153 is already 5; 14680064 is still 100
  // and 14680065 is 250. The serial number is kept as text because it is pasted into the JSON,
  // with or without quotes.
  struct Case {
    std::string sn;
    uint32_t wantSn;
    uint8_t wantDn;
  } cases[] = {
      {"1", 1, 1},
      {"2097152", 2097152, 1},
      {"\"2097152\"", 2097152, 1},
      {"2097153", 2097153, 5},
      {"4194304", 4194304, 5},
      {"4194305", 4194305, 25},
      {"6291457", 6291457, 100},
      {"14680064", 14680064, 100},
      {"14680065", 14680065, 250},
      {"16777216", 16777216, 250},
      {"\"16777216\"", 16777216, 250},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sn);
    auto got = Main(Stack({JsonCoin(tc.sn)}));
    ASSERT_TRUE(got.has_value()) << got.error().Message;
    ASSERT_EQ(got->size(), 1u);
    const auto& z = (*got)[0];
    EXPECT_EQ(z.Sn, tc.wantSn);
    EXPECT_EQ(z.Denomination, tc.wantDn);
    EXPECT_EQ(z.SplitNumber, 1);
    EXPECT_EQ(z.CoinID, kCoinID);
    EXPECT_EQ(zelmark::AnHex(z.Ans[24]), An(24));
    EXPECT_EQ(zelmark::AnHex(z.Pans[0]), zelmark::ZERO_AN);
  }
}

TEST_F(Readers, JsonStackKeepsOrderAndNumbersAsWritten) {
  std::string upper = AnList();
  // Raises the hex letters in the list to upper case; digits, quotes and commas are unaffected.
  // The parsed number must still equal the one decoded from hex.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Keys match without regard to case; other keys are ignored.
  const std::string s = R"({"Zelmark":[)" + JsonCoin("30") + "," +
                        R"({"SN":31,"An":)" + upper + R"(,"extra":{"x":[1]}}]})";
  auto got = Main(s);
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Sn, 30u);
  EXPECT_EQ((*got)[1].Sn, 31u);
  EXPECT_EQ((*got)[1].Ans[3], *zelmark::AnFromHex("00000000000000000000000000ABC003"));
}

TEST_F(Readers, JsonValidationTexts) {
  std::string ans31 = AnList();
  // Entry 3 loses its first digit and is 31 characters long.
  ans31.replace(ans31.find(An(3)), 32, An(3).substr(1));
  std::string several = AnList();
  // The length stays 32, so it is the letter g, no hex digit, that makes these entries invalid.
  for (int i : {2, 10, 11}) several.replace(several.find(An(i)), 32, std::string(32, 'g'));
  std::string empty = AnList();
  empty.replace(empty.find(An(7)), 32, "");
  // Faulty entries are listed in text order, so 10 and 11 come before 2, and Ans comes before Sn.
  // A serial number of 0 counts as blank, and so do fractions, exponents and numbers too large to
  // hold, while -3 is read and fails the lower bound.
  struct Case {
    std::string coin;
    std::string text;
  } cases[] = {
      {JsonCoin("5", AnList(24)), "Ans: the length must be exactly 25."},
      {JsonCoin("5", "[]"), "Ans: cannot be blank."},
      {R"({"sn":5})", "Ans: cannot be blank."},
      {JsonCoin("5", ans31), "Ans: (3: must be in a valid format.)."},
      {JsonCoin("0", several),
       "Ans: (10: must be in a valid format; 11: must be in a valid format; 2: must be in a valid format.); "
       "Sn: cannot be blank."},
      {JsonCoin("5", empty), "Ans: (7: cannot be blank.)."},
      {JsonCoin("16777217"), "Sn: must be no greater than 16777216."},
      {JsonCoin("-3"), "Sn: must be no less than 1."},
      {JsonCoin("5.5"), "Sn: cannot be blank."},
      {JsonCoin("1e3"), "Sn: cannot be blank."},
      {JsonCoin("\"12.0\""), "Sn: cannot be blank."},
      {JsonCoin("99999999999999999999"), "Sn: cannot be blank."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.coin);
    // A good coin first: nothing of the stack is returned.
    auto got = Main(Stack({JsonCoin("9"), tc.coin}));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Code, 4121);
    EXPECT_EQ(got.error().Message, "Validation error. " + tc.text);
  }
}

TEST_F(Readers, JsonDenominationAndEmptyStacks) {
  // A missing list, a null one and an empty one give the same error.
  struct Case {
    std::string input;
    int code;
    std::string text;
  } cases[] = {
      {Stack({JsonCoin("9", "", "7")}), 4168, "Invalid denomination"},
      {Stack({JsonCoin("9", "", "247")}), 4168, "Invalid denomination"},
      {Stack({}), 4125, "Empty Stack"},
      {"{}", 4125, "Empty Stack"},
      {R"({"zelmark":null})", 4125, "Empty Stack"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.input);
    auto got = Main(tc.input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Code, tc.code);
    EXPECT_EQ(got.error().Message, tc.text);
  }
  // 6 and 248 are the accepted neighbours of the refused 7 and 247.
  for (const char* dn : {"248", "255", "6"}) {
    EXPECT_TRUE(Main(Stack({JsonCoin("9", "", dn)})).has_value()) << dn;
  }
}

TEST_F(Readers, NotAJsonStackIsNoMatch) {
  // Wrong JSON types and unreadable text mean that the data is not a stack at all, so the code is
  // 4124 and not the 4121 of a stack with bad values. A serial number in quotes with leading zeros
  // falls in this group too.
  const std::string cases[] = {
      "not json",
      "[1,2]",
      "null",
      R"({"zelmark":{}})",
      R"({"zelmark":[1]})",
      R"({"zelmark":[{"sn":true}]})",
      R"({"zelmark":[{"sn":"abc"}]})",
      R"({"zelmark":[{"sn":"007"}]})",
      R"({"zelmark":[{"sn":1,"an":"x"}]})",
      R"({"zelmark":[{"sn":1,"an":[1]}]})",
      R"({"zelmark":[{"sn":1,"denomination":256}]})",
      R"({"zelmark":[{"sn":1,"denomination":-1}]})",
      R"({"zelmark":[{"sn":1,"denomination":"1"}]})",
      R"({"zelmark":[]} trailing)",
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(s);
    // Called directly, because the whole chain would replace this error with its own 4123.
    auto got = JsonUnpacker().Unpack({}, ToBytes(s));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Code, 4124);
    EXPECT_EQ(got.error().Message, "No match");
  }
}

TEST_F(Readers, JsonCoinCap) {
  Limits l;
  l.MaxCoins = 2;
  auto got = Main(ToBytes(Stack({JsonCoin("1"), JsonCoin("2"), JsonCoin("3")})), l);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Code, 4139);
}

TEST_F(Readers, ValidateCoinPasses) {
  std::vector<std::string> ans;
  for (int i = 0; i < 25; ++i) ans.push_back(An(i));
  // The two ends of the accepted serial number range, 1 and 16777216.
  EXPECT_TRUE(ValidateCoin(1, ans).has_value());
  EXPECT_TRUE(ValidateCoin(16777216, ans).has_value());
}

TEST_F(Readers, ContentTypes) {
  struct Case {
    Bytes data;
    std::string type;
  } cases[] = {
      {ToBytes(std::string_view("PK\x03\x04rest", 8)), "application/zip"},
      {{0x1F, 0x8B, 0x08, 0}, "application/x-gzip"},
      {Png({}), "image/png"},
      {ToBytes("{\"zelmark\":[]}"), "text/plain; charset=utf-8"},
      {Format9({Coin(0, 1)}), "application/octet-stream"},
  };
  for (const auto& tc : cases) EXPECT_EQ(DetectContentType(tc.data), tc.type);
}

}  // namespace
}  // namespace zm::unpacker

namespace zm::unpacker {
namespace {

TEST(JsonHostile, DeepNestingIsNoMatchWithoutExhaustingTheStack) {
  // The 200000 nested arrays sit under a key that the reader ignores, so skipping a value must not
  // use one stack frame per level.
  const std::string deep = R"({"zelmark":[{"sn":1,"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}]}";
  auto got = JsonUnpacker().Unpack({}, testing::ToBytes(deep));
  // Other keys are ignored, so the stack decodes; its one coin has no numbers.
  ASSERT_FALSE(got.has_value());
  // Validation was reached, which shows that the nested value was skipped and the coin itself
  // decoded.
  EXPECT_EQ(got.error().Code, 4121);
  // The same depth without closing brackets is not complete JSON, so it ends as no match.
  auto open = JsonUnpacker().Unpack({}, testing::ToBytes(std::string(200000, '[')));
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().Code, 4124);
}

}  // namespace
}  // namespace zm::unpacker
