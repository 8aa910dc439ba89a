/*
 * Checks a single coin end to end: grading its 25 status letters, its numbers and denominations,
 * the binary file layouts and the file names. Most tests build a coin with NewFromData, change it
 * and compare what it reports. The CoinFile tests also write it to bytes and read it back with
 * NewFromBinary, comparing against bytes laid out by hand so that a mistake shared by writer and
 * reader still shows. Those tests depend on the global config::COIN_ID, which their fixture sets
 * and restores; the others leave it alone.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/config.hpp"
#include "utils/utils.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::zelmark {
namespace {

std::string Repeat(char c, int n) { return std::string(n, c); }

// The rows sit on both sides of the two thresholds, 14 passes for an authentic coin and 12 fails
// for a counterfeit one. With 25 servers both cannot be met: 12 fails leave at most 13 passes.
// Changing one letter of 13 p and 12 f to e drops the fails to 11, and the grade becomes Limbo.
TEST(Grade, Table) {
  struct Case {
    std::string pown;
    int grade;
    bool authentic;
  };
  const Case cases[] = {
      {Repeat('p', 14) + Repeat('n', 11), GradeAuthentic, true},
      {Repeat('p', 14) + "e" + Repeat('u', 10), GradeFracked, true},
      {Repeat('p', 14) + Repeat('f', 11), GradeFracked, true},
      {Repeat('p', 13) + Repeat('f', 12), GradeCounterfeit, false},
      {Repeat('p', 13) + Repeat('f', 11) + "e", GradeLimbo, false},
      {Repeat('f', 12) + Repeat('u', 13), GradeCounterfeit, false},
      {Repeat('p', 25), GradeAuthentic, true},
      {Repeat('u', 25), GradeLimbo, false},
      {Repeat('P', 25), GradeLimbo, false},  // upper case is untried
  };
  for (const auto& c : cases) {
    Zelmark z = NewFromData(6, 0, 1, c.pown);
    EXPECT_EQ(z.GetGradeStatus(), c.grade) << c.pown;
    EXPECT_EQ(z.IsAuthentic(), c.authentic) << c.pown;
    // Only the upper case row reads back differently from what went in: letters that are not
    // recognised become u. Every other row must return unchanged.
    EXPECT_EQ(z.GetPownString(), std::string(c.pown.size() == 25 && c.pown[0] == 'P' ? Repeat('u', 25) : c.pown));
  }
}

// The coin's own numbers start nonzero and differ between servers, while the proposed ones start
// at zero, which is how a coin without proposed numbers is recognised. String() gives
// denomination, colon, serial number.
TEST(NewFromData, Defaults) {
  Zelmark z = NewFromData(6, 3, 1234, "");
  EXPECT_EQ(z.PownString, Repeat('u', 25));
  EXPECT_EQ(z.GetGradeStatusString(), "Limbo");
  EXPECT_EQ(z.Folder, "Unknown");
  EXPECT_EQ(z.SplitNumber, 3);
  EXPECT_EQ(z.FormatType, 9);
  EXPECT_EQ(zelmark::AnHex(z.Pans[0]), ZERO_AN);
  EXPECT_FALSE(IsZeroNumber(z.Ans[0]));
  EXPECT_NE(z.Ans[0], z.Ans[1]);
  EXPECT_EQ(z.String(), "3:1234");
}

// The PownString field and the statuses can disagree: 24 letters stay in the field, yet
// GetPownString and the grade treat the coin as untried. SetPownString reports the same text as an
// error, so a caller that must notice a bad length needs that method.
TEST(NewFromData, ShortPownStringKeptButUntried) {
  Zelmark z = NewFromData(6, 0, 1, Repeat('p', 24));
  EXPECT_EQ(z.PownString, Repeat('p', 24));
  EXPECT_EQ(z.GetPownString(), Repeat('u', 25));
  EXPECT_EQ(z.GetGradeStatus(), GradeLimbo);
  auto r = z.SetPownString(Repeat('p', 24));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4137);
}

// A code is a power of ten held in one byte, with negative powers wrapped: 255 stands for -1 and
// 248 for -8. The balance counts units of 10^-8, so 255 gives 10^7, 6 gives 10^14, and 100 is no
// denomination and gives 0. Going down from 0 therefore wraps to 255, and the scale ends at 248.
TEST(Denominations, ValuesAndLower) {
  EXPECT_EQ(GetBalancePartByDenominationCode(255), 10000000u);
  EXPECT_EQ(GetBalancePartByDenominationCode(6), 100000000000000u);
  EXPECT_EQ(GetBalancePartByDenominationCode(100), 0u);
  EXPECT_EQ(GetTotalAmount({}), 0u);
  EXPECT_EQ(*GetLowerDenomination(0), 255);
  EXPECT_EQ(*GetLowerDenomination(249), 248);
  EXPECT_EQ(GetLowerDenomination(248).error().Code, 4168);
  EXPECT_EQ(GetLowerDenomination(7).error().Code, 4168);
}

// Each band includes its upper limit: 2097152 is still 1 and 2097153 is already 5. The limits are
// 1, 2, 3, 7 and 8 times 2097152; serial number 0 and those past the last limit have value 0.
TEST(Denominations, LegacyBoundaries) {
  const std::pair<uint32_t, int> cases[] = {{0, 0},         {1, 1},          {2097152, 1},    {2097153, 5},
                                            {4194304, 5},   {4194305, 25},   {6291456, 25},   {6291457, 100},
                                            {14680064, 100}, {14680065, 250}, {16777216, 250}, {16777217, 0}};
  for (auto [sn, v] : cases) EXPECT_EQ(GetLegacyDenomination(sn), v) << sn;
}

// Both letter cases are read, but AnHex writes lower case, so both good rows end as the same text.
// The row with a leading space has the right length and would slip through a parser that skips
// white space.
TEST(Ans, HexTextIsExactly32HexDigits) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", true},
      {"000102030405060708090A0B0C0D0E0F", true},
      {"", false},
      {"000102030405060708090a0b0c0d0e", false},
      {"000102030405060708090a0b0c0d0e0f00", false},
      {"000102030405060708090a0b0c0d0e0g", false},
      {" 00102030405060708090a0b0c0d0e0f", false},
  };
  for (const auto& c : cases) {
    auto n = AnFromHex(c.text);
    ASSERT_EQ(n.has_value(), c.ok) << c.text;
    if (n) {
      EXPECT_EQ(AnHex(*n), "000102030405060708090a0b0c0d0e0f") << c.text;
    }
  }
}

TEST(Ans, ProposedNumbersAreSetUnlessAllZero) {
  Zelmark z = NewFromData(6, 1, 5, "");
  EXPECT_FALSE(z.HasProposedNumbers());
  // Setting the very last byte of the last server's number shows that the check covers all 25
  // numbers to their ends, not just the first.
  z.Pans[24][15] = 1;
  EXPECT_TRUE(z.HasProposedNumbers());
  z.GenerateMyPans();
  EXPECT_TRUE(z.HasProposedNumbers());
  EXPECT_NE(z.Pans[0], z.Pans[1]);
  EXPECT_NE(z.Pans[0], z.Ans[0]);
}

TEST(Ans, SetAnsToPansIfPassed) {
  Zelmark z = NewFromData(6, 0, 1, "pfp" + Repeat('u', 22));
  // Copied before the call because SetAnsToPansIfPassed overwrites Ans in place. With statuses p,
  // f, p, u, servers 0 and 2 take their proposed numbers while 1 and 3 keep the old ones.
  auto before = z.Ans;
  z.GenerateMyPans();
  z.SetAnsToPansIfPassed();
  EXPECT_EQ(z.Ans[0], z.Pans[0]);
  EXPECT_EQ(z.Ans[1], before[1]);
  EXPECT_EQ(z.Ans[2], z.Pans[2]);
  EXPECT_EQ(z.Ans[3], before[3]);
}

// Holds one known coin and its expected file bytes. COIN_ID is global to the process, so it is put
// back after each test; while it is 6, a header with coin id 7 is refused.
class CoinFile : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = config::COIN_ID.load();
    config::COIN_ID.store(6);
  }
  void TearDown() override { config::COIN_ID.store(saved_); }
  uint16_t saved_ = 0;

  // Every server gets a different number, so a swapped or shifted server shows in the bytes.
  // Ans[10] is 0a sixteen times; Pans[10] is fifteen bytes aa followed by 0a, so the two blocks
  // cannot be mistaken for each other either.
  static Zelmark Known(bool pans) {
    Zelmark z = NewFromData(6, 3, 1234, Repeat('p', 25));
    for (int i = 0; i < 25; i++) {
      std::string an;
      for (int k = 0; k < 16; k++) an += fmt::format("{:02x}", i);
      z.Ans[i] = *AnFromHex(an);
      if (pans) z.Pans[i] = *AnFromHex(std::string(30, 'a') + fmt::format("{:02x}", i));
    }
    return z;
  }

  // Written by hand from the layout: header, then the body.
  static Bytes Golden(bool pans) {
    // Byte 0 is the format, byte 3 the coin id, byte 5 the encryption type and byte 7 the number
    // of coins. With the password hash, the flags byte and the 16 receipt bytes the header comes
    // to 32 bytes.
    Bytes b = {0x09, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01};
    b.insert(b.end(), 7, 0x00);  // password hash
    b.push_back(0x00);           // flags
    const uint8_t rid[] = {0x4C, 0x69, 0x76, 0x65, 0x20, 0x46, 0x72, 0x65, 0x65, 0x20, 0x4F, 0x72, 0x20, 0x44, 0x69, 0x65};
    b.insert(b.end(), rid, rid + 16);
    // Byte 2 of the body is the denomination and the last four are the serial number, high byte
    // first: 0x04D2 is 1234. These 7 bytes and 25 numbers of 16 bytes make a body of 407; the
    // proposed numbers add 400 more, giving 807.
    const uint8_t body[] = {0x03, 0x00, 0x03, 0x00, 0x00, 0x04, 0xD2};
    b.insert(b.end(), body, body + 7);
    for (int i = 0; i < 25; i++) b.insert(b.end(), 16, uint8_t(i));
    if (pans)
      for (int i = 0; i < 25; i++) {
        b.insert(b.end(), 15, 0xaa);
        b.push_back(uint8_t(i));
      }
    return b;
  }
};

TEST_F(CoinFile, GoldenBytesAndRoundTrip) {
  for (bool pans : {false, true}) {
    Zelmark z = Known(pans);
    auto data = pans ? z.GetDataWithPans() : z.GetData();
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, Golden(pans)) << pans;
    EXPECT_EQ(data->size(), pans ? 839u : 439u);
    auto back = NewFromBinary({}, *data);
    ASSERT_TRUE(back) << back.error().Message;
    ASSERT_EQ(back->size(), 1u);
    const Zelmark& c = back->front();
    EXPECT_EQ(c.CoinID, 6);
    EXPECT_EQ(c.Denomination, 3);
    EXPECT_EQ(c.Sn, 1234u);
    EXPECT_EQ(c.SplitNumber, 3);
    EXPECT_EQ(c.StripeNumber, 0);
    EXPECT_EQ(c.Ans, z.Ans);
    if (pans) EXPECT_EQ(c.Pans, z.Pans);
    else EXPECT_EQ(zelmark::AnHex(c.Pans[5]), ZERO_AN);
    EXPECT_EQ(c.ReceiptID, "4c6976652046726565204f7220446965");
    EXPECT_EQ(c.PasswordHash, "00000000000000");
    // Statuses are not stored in the file: the coin was written with 25 passes and comes back
    // untried. The internal name checked below does carry them.
    EXPECT_EQ(c.GetPownString(), Repeat('u', 25));
  }
  EXPECT_EQ(Known(false).GetIntName(), "1_000.00_000_000.BTC.ppppppppppppppppppppppppp.1234.extra.0..bin");
}

// Short hex is filled with zero bytes on the right and long hex is cut to 16 bytes, while an odd
// length or a wrong digit fails the whole header. So 0001 becomes 00 01 and fourteen zero bytes.
TEST_F(CoinFile, HeaderHexFieldsArePaddedCutOrRefused) {
  struct Case {
    std::string receipt;
    std::string wantBytes;  // hex of header bytes 16..31, or empty for an error
    std::string wantError;
  };
  const std::string full = "000102030405060708090a0b0c0d0e0f";
  const Case cases[] = {
      {full, full, ""},
      {"000102030405060708090A0B0C0D0E0F", full, ""},
      {"0001", "00010000000000000000000000000000", ""},
      {full + "ff", full, ""},
      {"", std::string(32, '0'), ""},
      {"000", "", "encoding/hex: odd length hex string"},
      {"000102030405060708090a0b0c0d0e0z", "", "encoding/hex: invalid byte: 0x7a"},
  };
  for (const auto& c : cases) {
    Zelmark z = Known(false);
    z.ReceiptID = c.receipt;
    auto h = z.GetHeader();
    if (c.wantError.empty()) {
      ASSERT_TRUE(h) << c.receipt;
      EXPECT_EQ(utils::ToHex(std::span<const uint8_t>(*h).subspan(16, 16)), c.wantBytes) << c.receipt;
    } else {
      ASSERT_FALSE(h) << c.receipt;
      EXPECT_EQ(h.error().Code, 4100);
      EXPECT_EQ(h.error().Message, c.wantError) << c.receipt;
    }
  }
}

TEST_F(CoinFile, SizesAndHeaderChecks) {
  // A buffer of zeros that carries only the right format byte, so the size checks are reached
  // first. At 407 bytes it gets past them and fails on the TesselID, before its zero coin count is
  // looked at.
  auto make = [](size_t n) {
    Bytes b(n, 0);
    b[0] = 9;
    return b;
  };
  struct Case {
    Bytes data;
    int code;
    std::string text;
  };
  Bytes good = Known(false).GetData().value();
  // Changes one byte of a valid file, so each row trips a single check. Offset 34 is byte 2 of the
  // first body, its denomination, and 7 is one above the highest code.
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  Bytes zero = Bytes(10, 0);
  const Case cases[] = {
      {make(32), 4138, "Wrong size of the body/header"},
      {make(33), 4138, "Coin body is too small"},
      {make(406), 4138, "Coin body is too small"},
      {with(0, 8), 4143, "Unsupported format type"},
      {make(407), 4141, "Unsupported TesselID"},
      {with(3, 7), 4142, "Unsupported CoinID"},
      {with(5, 1), 4140, "Unsupported Encryption Type"},
      {with(7, 0), 4139, "The file doesn't set the number of coins"},
      {with(7, 2), 4139, "Coin body must be 407 or 807 bytes"},
      {with(34, 7), 4168, "Coin idx 0 has invalid denomination"},
  };
  for (const auto& c : cases) {
    auto r = NewFromBinary({}, c.data);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Code, c.code) << c.text;
    EXPECT_EQ(r.error().Message, c.text);
  }
  // 407 and 438 bytes with a valid header: the length does not fit the count.
  for (size_t n : {407u, 438u}) {
    Bytes b(good.begin(), good.begin() + 32);
    // After the 32-byte header these lengths leave 375 and 406 bytes, the second just one short of
    // a body without proposed numbers.
    b.resize(n, 0);
    auto r = NewFromBinary({}, b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message, "Coin body must be 407 or 807 bytes") << n;
  }
}

TEST_F(CoinFile, TwoCoinsSecondBadDenomination) {
  Zelmark a = Known(true), b = Known(true);
  b.Sn = 99;
  b.Ans[0] = *AnFromHex(std::string(32, 'f'));
  Bytes file = a.GetHeader().value();
  // Several coins share one header, so the count must be raised by hand: GetHeader writes it for a
  // single coin.
  file[7] = 2;
  auto ba = a.GetContentDataWithPans().value(), bb = b.GetContentDataWithPans().value();
  file.insert(file.end(), ba.begin(), ba.end());
  file.insert(file.end(), bb.begin(), bb.end());
  auto r = NewFromBinary({}, file);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].Sn, 99u);
  EXPECT_EQ(zelmark::AnHex((*r)[1].Ans[0]), std::string(32, 'f'));
  EXPECT_EQ((*r)[1].Pans, b.Pans);
  // The denomination of the second coin, at 32 + 807 + 2 = 841. One bad coin refuses the whole
  // file, though the first is still good, and the index in the message counts from 0.
  file[32 + 807 + 2] = 7;
  auto bad = NewFromBinary({}, file);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message, "Coin idx 1 has invalid denomination");
}

// The old layout keeps one coin in a 416-byte body: 16 bytes that include the serial number, then
// 25 numbers of 16 bytes. Its coin id is 1, even though the fixture sets COIN_ID to 6.
TEST_F(CoinFile, OldBinary) {
  Bytes header(32, 0);
  header[3] = 1;
  Bytes body(416, 0);
  body[2] = 5;
  for (int i = 0; i < 16; i++) body[16 + i] = 0xab;
  auto r = NewFromOldBinary({}, header, body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Sn, 5u);
  EXPECT_EQ(r->SplitNumber, 2);
  EXPECT_EQ(r->Denomination, 0);
  EXPECT_EQ(zelmark::AnHex(r->Ans[0]), "abababababababababababababababab");
  body[2] = 0;
  auto z = NewFromOldBinary({}, header, body);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().Code, 4144);
  EXPECT_EQ(z.error().Message, "Invalid serial Number 0");
  // The serial number is still 0 in this body and the next one, yet the errors name the length and
  // the coin id, so both are checked before it.
  EXPECT_EQ(NewFromOldBinary({}, header, Bytes(415)).error().Code, 4138);
  header[3] = 2;
  EXPECT_EQ(NewFromOldBinary({}, header, body).error().Code, 4142);
}

// A name must split at its dots into nine parts, and an empty group still counts, hence the two
// dots before bin. Exactly one of the whole and the satoshi part may be nonzero, and it must be a
// power of ten in range: 1_000 with 100 satoshi is refused, and so is 7.
TEST(Names, DenominationFromIntName) {
  struct Case {
    std::string name;
    int dn;  // -1: error
    std::string err;
  };
  const Case cases[] = {
      {"0.00_000_001.BTC.ppppppppppppppppppppppppp.1.extra.0..bin", 248, ""},
      {"1_000_000.00_000_000.BTC.ppppppppppppppppppppppppp.1.extra.0.grp.bin", 6, ""},
      {"1.00_000_000.BTC.ppppppppppppppppppppppppp.1.extra.0..bin", 0, ""},
      {"1.00_000_000.BTC.ppppppppppppppppppppppppp.1.extra.0.bin", -1, "Failed to parse name "},
      {"1.00_000_000.XYZ.ppppppppppppppppppppppppp.1.extra.0..bin", -1, "Incorrect format "},
      {"0.00_000_000.BTC.ppppppppppppppppppppppppp.1.extra.0..bin", -1, "Failed to parse satoshi for name "},
      {"1_000.00_000_100.BTC.ppppppppppppppppppppppppp.1.extra.0..bin", -1,
       "Failed to parse the whole and satoshi for name "},
      {"7.00_000_000.BTC.ppppppppppppppppppppppppp.1.extra.0..bin", -1, "Failed to parse the whole for name "},
  };
  for (const auto& c : cases) {
    auto r = GetDenominationFromIntName(c.name);
    if (c.dn >= 0) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.dn);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Code, 4168);
      EXPECT_EQ(r.error().Message, c.err + c.name);
    }
  }
}

TEST(Names, ExportNameAndSafeParts) {
  Zelmark z = NewFromData(6, 250, 7, Repeat('p', 25));
  EXPECT_EQ(z.GetExportName("tag"), "0.00_000_100.BTC.ppppppppppppppppppppppppp.7.tag.bin");
  EXPECT_TRUE(IsSafeNamePart(""));
  EXPECT_FALSE(IsSafeNamePart("a/b"));
  // The explicit length keeps the zero byte inside the string; built from the bare literal it
  // would end after the first letter and be an ordinary name.
  EXPECT_FALSE(IsSafeNamePart(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace zm::zelmark
