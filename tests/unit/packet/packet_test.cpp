// The request and reply layout, pinned by bytes written out by hand from the field tables, so
// that the wallet and the test network cannot drift apart together.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/config.hpp"
#include "packet/packet.hpp"
#include "utils/utils.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::packet {
namespace {

Bytes FromHexText(std::string_view hex) {
  Bytes out;
  std::string clean;
  for (char c : hex)
    if (c != ' ') clean += c;
  for (size_t i = 0; i + 1 < clean.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(clean.substr(i, 2), nullptr, 16)));
  return out;
}

// Challenges from the fixed bytes 01..0c, so the whole request is known in advance.
class PacketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::COIN_ID.store(6);
    config::ENCRYPTION_DISABLED.store(false);
    SetChallengeSource([](std::span<uint8_t, kChallengePatternSize> out) {
      for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(i + 1);
      return true;
    });
  }
  void TearDown() override {
    SetChallengeSource({});
    config::ENCRYPTION_DISABLED.store(false);
  }
  Context ctx;
};

// The 16 challenge bytes for the pattern 01..0c: the pattern and its CRC-32 (0x925fc655).
const char* kChallengeHex = "0102030405060708090a0b0c 925fc655";

TEST_F(PacketTest, EmptyClearRequestIsFiftyBytes) {
  auto p = NewRequestPacket(ctx, 3, 0, 0, {}, nullptr);
  auto b = SerializePacket(ctx, p);
  ASSERT_TRUE(b);
  Bytes want = FromHexText(
      "01 00 03 00 00 00 0006 01 0000 00 00 00 0000"  // VR SP DA SH CG CM ID PL AP CP TR AI RE
      "00 00 00000000 0012"                          // EN DE SN BL=18
      "000000000000 4a6b"                            // NO: six zeros and the echo bytes
      "0102030405060708090a0b0c 925fc655 3e3e");     // challenge, trailer
  EXPECT_EQ(*b, want);
  EXPECT_EQ(b->size(), 50u);
  EXPECT_EQ(p.Header.BL, 18);
  EXPECT_EQ(p.Challenge, FromHexText(kChallengeHex));
}

TEST_F(PacketTest, LockerKeyRequestGolden) {
  // Key byte 0 is the denomination code, bytes 1..4 the serial number 256.
  Bytes key = FromHexText("0200000100101112131415161718191a");
  Bytes payload = {'a', 'b', 'c'};
  auto p = NewRequestPacketLockerEncryption(ctx, 3, 8, 83, payload, key);
  EXPECT_EQ(p.Header.EN, kEncryptionLocker);
  EXPECT_EQ(p.Header.SN, 256u);
  EXPECT_EQ(p.Header.DE, 2);
  ASSERT_TRUE(p.SavedEncryptionCoin);
  EXPECT_EQ(zelmark::AnHex(p.SavedEncryptionCoin->Ans[3]), "0200000100101112131415161718191a");
  auto b = SerializePacket(ctx, p);
  ASSERT_TRUE(b);
  // The body: AES-128-CTR under the key with the counter block 5a4d4b4e43 000100 and 8 zeros,
  // computed outside this program.
  Bytes want = FromHexText(
      "01 00 03 00 08 53 0006 01 0000 00 00 00 0000"
      "02 02 00000100 0015"
      "5a4d4b4e43000100"
      "4c040dc3d2172f138682435b155e263d7cee65 3e3e");
  EXPECT_EQ(*b, want);
}

TEST_F(PacketTest, EncipheredBodyRoundTripsAndAnswerIsAnXorChallenge) {
  auto coin = zelmark::NewFromData(6, 1, 0x01020304, "");
  Bytes payload = {9, 8, 7};
  auto p = NewRequestPacket(ctx, 5, 1, 10, payload, &coin);
  EXPECT_EQ(p.Header.EN, kEncryptionCoin);
  EXPECT_EQ(p.Header.DE, 1);
  EXPECT_EQ(p.Header.SN, 0x01020304u);
  // Only the low 24 bits of the serial number enter the counter block.
  Bytes no(p.Header.NO.begin(), p.Header.NO.end());
  EXPECT_EQ(no, FromHexText("5a4d4b4e43020304"));
  ASSERT_EQ(p.Data.size(), 16u + 3 + 2);
  EXPECT_EQ(p.Data[19], 0x3e);
  EXPECT_EQ(p.Data[20], 0x3e);
  auto clear = utils::Decrypt(ctx, zelmark::AnHex(coin.Ans[5]), coin.Sn, 5, std::span(p.Data).first(19));
  ASSERT_TRUE(clear);
  Bytes wantClear = FromHexText(kChallengeHex);
  wantClear.insert(wantClear.end(), payload.begin(), payload.end());
  EXPECT_EQ(*clear, wantClear);

  const auto& an = coin.Ans[5];
  Bytes answer(16);
  for (int i = 0; i < 16; i++) answer[i] = an[i] ^ p.Challenge[i];
  EXPECT_TRUE(ValidateChallenge(ctx, 5, p, answer));
  // The clear challenge is not an answer for an enciphered request.
  auto bad = ValidateChallenge(ctx, 5, p, p.Challenge);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code, 4167);
  EXPECT_EQ(bad.error().Message, "Hash challenge does not match");
}

TEST_F(PacketTest, DisabledEncryptionSendsClearWhateverIsPassed) {
  config::ENCRYPTION_DISABLED.store(true);
  auto coin = zelmark::NewFromData(6, 1, 77, "");
  Bytes key = FromHexText("0200000100101112131415161718191a");
  for (auto p : {NewRequestPacket(ctx, 2, 0, 0, {}, &coin), NewRequestPacketLockerEncryption(ctx, 2, 0, 0, {}, key)}) {
    EXPECT_EQ(p.Header.EN, 0);
    EXPECT_EQ(p.Header.DE, 0);
    EXPECT_EQ(p.Header.SN, 0u);
    Bytes no(p.Header.NO.begin(), p.Header.NO.end());
    EXPECT_EQ(no, FromHexText("0000000000004a6b"));
    EXPECT_FALSE(p.SavedEncryptionCoin);
    EXPECT_TRUE(ValidateChallenge(ctx, 2, p, p.Challenge));
  }
}

TEST_F(PacketTest, ChallengeIsFreshPerRequestWithItsCrc) {
  SetChallengeSource({});
  auto a = NewRequestPacket(ctx, 0, 0, 0, {}, nullptr);
  auto b = NewRequestPacket(ctx, 0, 0, 0, {}, nullptr);
  EXPECT_NE(a.Challenge, b.Challenge);
  for (const auto& p : {a, b}) {
    ASSERT_EQ(p.Challenge.size(), 16u);
    uint32_t crc = utils::CalcCrc32(std::span(p.Challenge).first(12));
    uint32_t got = uint32_t(p.Challenge[12]) << 24 | uint32_t(p.Challenge[13]) << 16 | uint32_t(p.Challenge[14]) << 8 |
                   p.Challenge[15];
    EXPECT_EQ(crc, got);
  }
  // A challenge answered for another request is refused.
  EXPECT_FALSE(ValidateChallenge(ctx, 0, b, a.Challenge));
}

TEST_F(PacketTest, RefusedRequestsAreNeverSent) {
  // A locker key too short to name a coin, and a body too long for the 16-bit length.
  Bytes shortKey = {1, 2, 3, 4};
  auto p1 = NewRequestPacketLockerEncryption(ctx, 0, 8, 83, {}, shortKey);
  EXPECT_FALSE(SerializePacket(ctx, p1));

  Bytes big(kMaxRequestBody - 18 + 1, 0);  // body = 16 + payload + 2 = 65536
  auto p2 = NewRequestPacket(ctx, 0, 0, 0, big, nullptr);
  EXPECT_FALSE(SerializePacket(ctx, p2));

  Bytes fits(kMaxRequestBody - 18, 0);  // body of exactly 65535 bytes
  auto p3 = NewRequestPacket(ctx, 0, 0, 0, fits, nullptr);
  auto b3 = SerializePacket(ctx, p3);
  ASSERT_TRUE(b3);
  EXPECT_EQ(b3->size(), 32u + 65535);
  EXPECT_EQ(p3.Header.BL, 65535);
}

TEST_F(PacketTest, CipherFailureSendsTheCorruptedChallenge) {
  auto coin = zelmark::NewFromData(6, 1, 77, "");
  // A server index the coin holds no number for: no key.
  auto p = NewRequestPacket(ctx, zelmark::TOTAL_NOVKAS, 0, 0, {}, &coin);
  EXPECT_EQ(p.Data, GetCorruptedChallenge());
  EXPECT_EQ(p.Header.BL, 0);
  EXPECT_EQ(p.Header.EN, kEncryptionCoin);
  EXPECT_EQ(p.Header.SN, 0u);
  EXPECT_EQ(p.Header.NO[6], 0x4a);
}

struct HeaderCase {
  const char* name;
  const char* hex;  // the 32 reply-header bytes
  const char* error;  // empty when accepted
};

TEST_F(PacketTest, ReplyHeaderChecks) {
  auto p = NewRequestPacket(ctx, 3, 0, 0, {}, nullptr);
  // offsets: 0 index, 2 status, 6-7 echo, 9-11 body size, 12-15 exec time, 16-31 hash
  const HeaderCase cases[] = {
      {"wrong index before echo", "04 00 fa 000000 0000 00 000000 00000000 " "00000000000000000000000000000000",
       "Invalid NOVKA Index"},
      {"echo mismatch", "03 00 fa 000000 4a6c 00 000000 00000000 00000000000000000000000000000000",
       "Echo bytes mismatch"},
      {"body of one byte", "03 00 fa 000000 4a6b 00 000001 00000000 00000000000000000000000000000000",
       "Body is too small"},
      {"no body", "03 00 fa 000000 4a6b 00 000000 00000000 00000000000000000000000000000000", ""},
      {"three-byte size", "03 ff fa ffffff 4a6b ff 010203 0000002a 000102030405060708090a0b0c0d0e0f", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes h = FromHexText(c.hex);
    ASSERT_EQ(h.size(), 32u);
    auto r = ParseResponse(ctx, 3, p, std::span<const uint8_t, 32>(h.data(), 32));
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Code, 4167);
      EXPECT_EQ(r.error().Message, c.error);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->Header.NovkaID, 3);
      EXPECT_EQ(r->Header.Status, 0xfa);
      EXPECT_EQ(r->Data.size(), r->Header.BodySize);
    }
  }
  Bytes h = FromHexText(cases[4].hex);
  auto r = ParseResponse(ctx, 3, p, std::span<const uint8_t, 32>(h.data(), 32));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header.BodySize, 0x010203u);
  EXPECT_EQ(r->Header.ExecutionTime, 42u);
  EXPECT_EQ(r->Header.Hash[15], 0x0f);
}

TEST_F(PacketTest, ReplyDecryptsUnderTheRepliersNumber) {
  auto coin = zelmark::NewFromData(6, 1, 99, "");
  Bytes clear = {1, 2, 3, 4, 5};
  auto enc = utils::Encrypt(ctx, zelmark::AnHex(coin.Ans[7]), coin.Sn, 7, clear);
  ASSERT_TRUE(enc);
  Response r;
  r.Header.NovkaID = 7;
  r.Data = *enc;
  ASSERT_TRUE(r.Decrypt(ctx, coin));
  EXPECT_EQ(r.Data, clear);
}

}  // namespace
}  // namespace zm::packet
