// The identity coin's record, file layout, status codes and grade.
#include <gtest/gtest.h>

#include <functional>

#include "chat/chatcoin/zelmark.hpp"
#include "utils/utils.hpp"

namespace zm::chat::chatcoin {
namespace {

std::vector<uint8_t> Golden27000() {
  // Written out by hand: a 32-byte header, all zero but byte 3 (coin id 3); the serial number
  // 27000 = 0x006978; 13 status bytes of 0 (untried); 25 numbers of 16 bytes each, server i's
  // bytes all equal to i + 1.
  std::vector<uint8_t> f(32, 0);
  // The sizes add up to 32 + 3 + 13 + 400 = 448 bytes, so the serial number starts at offset 32,
  // the statuses at 35 and the numbers at 48. Other tests patch the file at these offsets.
  f.reserve(32 + 3 + 13 + 25 * 16);
  f[3] = 3;
  f.insert(f.end(), {0x00, 0x69, 0x78});
  f.insert(f.end(), 13, 0);
  // The numbers run from 0x01 for server 0 to 0x19 (25) for server 24, so a swapped or shifted
  // number shows up in a comparison.
  for (int i = 0; i < 25; i++) f.insert(f.end(), 16, static_cast<uint8_t>(i + 1));
  return f;
}

// Builds the record without going through the file reader, so a mistake shared by reader and
// writer cannot cancel out against Golden27000. Both must describe the same coin: change one and
// the other has to follow.
Zelmark Coin27000() {
  Zelmark z = NewFromData(27000);
  z.coinID2 = 3;
  for (int i = 0; i < 25; i++) z.Ans[static_cast<size_t>(i)] = utils::ToHex(std::vector<uint8_t>(16, static_cast<uint8_t>(i + 1)));
  return z;
}

TEST(IdCoin, WritesThe448ByteFile) {
  auto data = Coin27000().GetData();
  ASSERT_TRUE(data) << data.error().Message;
  EXPECT_EQ(*data, Golden27000());
}

TEST(IdCoin, ReadsItBack) {
  auto f = Golden27000();
  auto z = NewFromFileData({}, f);
  ASSERT_TRUE(z) << z.error().Message;
  EXPECT_EQ(z->Sn, 27000u);
  EXPECT_EQ(z->coinID2, 3);
  EXPECT_EQ(z->PownString, std::string(25, 'u'));
  EXPECT_EQ(z->GetGradeStatusString(), "Limbo");
  EXPECT_EQ(z->Ans[24], "19191919191919191919191919191919");
  // The 448-byte file ends after the 25 numbers and carries no proposed ones, so those come back
  // as zeros instead of empty strings.
  EXPECT_EQ(z->Pans[0], std::string(32, '0'));
}

TEST(IdCoin, StatusNibblesAndGrades) {
  struct Case {
    std::vector<uint8_t> statuses;  // the 13 bytes
    std::string pown;
    const char* grade;
  };
  // Statuses are packed two to a byte, the lower server in the high nibble: 12 bytes of 0xAA cover
  // servers 0 to 23, and the high nibble of 0xA0 is server 24. The last low nibble belongs to no
  // server.
  std::vector<uint8_t> allPass(12, 0xAA);
  allPass.push_back(0xA0);
  auto firstFails = allPass;
  // The high nibble 0xF fails server 0, while the low nibble 0xA keeps server 1 passing.
  firstFails[0] = 0xFA;
  // 14 passes then 11 errors of the unknown nibble 0x5.
  std::vector<uint8_t> passErr = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0x55, 0x55, 0x55, 0x55, 0x55, 0x50};
  // 13 passes and 12 fails; 13 passes and 11 fails and one no-reply.
  std::vector<uint8_t> p13f12 = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0};
  // Six bytes 0xAA give 12 passes, 0xAF a pass and a fail, five bytes 0xFF ten fails, and 0xD0 the
  // no-reply. One fail fewer than in p13f12 is enough to turn a counterfeit into limbo.
  std::vector<uint8_t> p13f11 = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xD0};
  std::vector<Case> cases = {
      {allPass, std::string(25, 'p'), "Authentic"},
      {firstFails, "f" + std::string(24, 'p'), "Fracked"},
      {passErr, std::string(14, 'p') + std::string(11, 'e'), "Authentic"},
      {p13f12, std::string(13, 'p') + std::string(12, 'f'), "Counterfeit"},
      {p13f11, std::string(13, 'p') + std::string(11, 'f') + "n", "Limbo"},
  };
  for (const auto& c : cases) {
    auto f = Golden27000();
    // Offset 35 skips the 32-byte header and the 3-byte serial number. The 13 bytes are
    // overwritten in place, so the file keeps its valid length.
    std::copy(c.statuses.begin(), c.statuses.end(), f.begin() + 35);
    auto z = NewFromFileData({}, f);
    ASSERT_TRUE(z);
    EXPECT_EQ(z->PownString, c.pown);
    EXPECT_EQ(z->GetGradeStatusString(), c.grade) << c.pown;
  }
}

TEST(IdCoin, EncodeBinaryPownsRoundTrips) {
  Zelmark z = Coin27000();
  // The remainders 0 to 4 stand for untried, pass, error, fail and no reply in turn. Servers 2 and
  // 3 thus become 0xE and 0xF, which share byte 1.
  for (int i = 0; i < 25; i++) z.Statuses[static_cast<size_t>(i)] = i % 5;
  auto b = z.EncodeBinaryPowns();
  EXPECT_EQ(b[0], 0x0A);  // untried, pass
  EXPECT_EQ(b[1], 0xEF);  // error, fail
  EXPECT_EQ(b[2], 0xD0);  // no reply, untried
  EXPECT_EQ(b[12] & 0x0F, 0);
  z.Statuses[3] = 9;  // no status: written as error
  // Server 2 was already an error, so byte 1 changes from 0xEF to 0xEE.
  EXPECT_EQ(z.EncodeBinaryPowns()[1], 0xEE);
}

TEST(IdCoin, RefusedFiles) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int code;
  };
  auto g = Golden27000();
  auto enc = g;
  enc[5] = 1;
  auto tessel = g;
  tessel[1] = 1;
  auto zeroSn = g;
  // Byte 32, the top byte of the serial number, is already 0 for 27000 (0x006978), so clearing the
  // lower two makes the whole number 0.
  zeroSn.at(33) = 0;
  zeroSn.at(34) = 0;
  auto body400 = g;
  // A valid body has 3 + 13 + 400 = 416 bytes, or 816 with the proposed numbers. 400 bytes would
  // hold the numbers alone, without room for the serial number and statuses.
  body400.resize(32 + 400);
  std::vector<Case> cases = {
      {"31 bytes", std::vector<uint8_t>(31, 0), 4138},
      {"encryption 1", enc, 4140},
      {"network id 1", tessel, 4130},
      {"serial 0", zeroSn, 4144},
      {"400-byte body", body400, 4139},
  };
  for (const auto& c : cases) {
    auto z = NewFromFileData({}, c.data);
    ASSERT_FALSE(z) << c.name;
    EXPECT_EQ(z.error().Code, c.code) << c.name;
  }
  EXPECT_EQ(NewFromFileData({}, std::vector<uint8_t>(31, 0)).error().Message, "Header is not 32 bytes");
}

TEST(IdCoin, ProposedNumbersAreReadButNeverWritten) {
  auto f = Golden27000();
  // The second run of 25 numbers adds 400 bytes to the body of 416, which gives the 816 checked
  // below.
  for (int i = 0; i < 25; i++) f.insert(f.end(), 16, 0xEE);
  ASSERT_EQ(f.size(), 32u + 816u);
  auto z = NewFromFileData({}, f);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->Pans[7], std::string(32, 'e'));
  auto back = z->GetData();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 448u);
}

TEST(IdCoin, PownStringToStatuses) {
  Zelmark z = Coin27000();
  z.PownString = std::string(24, 'p');
  auto r = z.SetStatusesFromPownString();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4137);
  // The string has to be exactly 25 letters long. A letter that names no status, here x, is not an
  // error and reads as untried.
  z.PownString = "pefnx" + std::string(20, 'p');
  ASSERT_TRUE(z.SetStatusesFromPownString());
  EXPECT_EQ(z.Statuses[0], StatusPass);
  EXPECT_EQ(z.Statuses[1], StatusError);
  EXPECT_EQ(z.Statuses[2], StatusFail);
  EXPECT_EQ(z.Statuses[3], StatusNoResponse);
  EXPECT_EQ(z.Statuses[4], StatusUntried);
}

TEST(IdCoin, WriterRefusesWhatWouldNeverLoadAgain) {
  struct Case {
    const char* name;
    std::function<void(Zelmark&)> spoil;
  };
  // Every case breaks one field of an otherwise valid coin. "not hex" has the right length of 32,
  // so a length check alone would let it through, and 0x1000000 is the first value that no longer
  // fits the three serial number bytes.
  std::vector<Case> cases = {
      {"short number", [](Zelmark& z) { z.Ans[4] = std::string(30, 'a'); }},
      {"not hex", [](Zelmark& z) { z.Ans[4] = std::string(32, 'x'); }},
      {"serial 0", [](Zelmark& z) { z.Sn = 0; }},
      {"serial over 24 bits", [](Zelmark& z) { z.Sn = 0x1000000; }},
      {"password hash", [](Zelmark& z) { z.passwordHash = "00"; }},
      {"receipt id", [](Zelmark& z) { z.receiptId = std::string(34, '0'); }},
  };
  for (const auto& c : cases) {
    Zelmark z = Coin27000();
    c.spoil(z);
    auto d = z.GetData();
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().Code, 4100) << c.name;
  }
}

}  // namespace
}  // namespace zm::chat::chatcoin
