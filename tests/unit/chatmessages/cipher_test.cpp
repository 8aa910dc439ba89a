// The message cipher and the stripes of messages.
#include <gtest/gtest.h>

#include <string>

#include "chat/messages/cipher.hpp"

namespace zm::chat::messages {
namespace {

// 32 hex digits, which decode to a 16-byte key.
const std::string kSecret = "00112233445566778899aabbccddeeff";
// Just as well formed as kSecret, so a test using it fails at opening the data and not at reading
// the key.
const std::string kOther = "ffeeddccbbaa99887766554433221100";

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(MessageCipher, SealsAndOpens) {
  // The lengths 15, 16 and 17 lie on both sides of a 16-byte block, where a padding or counter
  // mistake would show.
  for (size_t n : {1, 2, 15, 16, 17, 1000}) {
    Bytes text(n);
    for (size_t i = 0; i < n; i++) text[i] = static_cast<uint8_t>(i * 7 + 1);
    auto sealed = Encrypt({}, text, kSecret, 30001, 30002);
    ASSERT_TRUE(sealed) << sealed.error().Message;
    // Sealing adds 29 bytes: a 12-byte nonce in front, then after the cipher text a 16-byte tag
    // and one end byte. A text of 16 bytes seals to 45.
    EXPECT_EQ(sealed->size(), n + 29);
    EXPECT_EQ(sealed->back(), 0x01);
    auto opened = Decrypt({}, *sealed, kSecret, 30001, 30002);
    ASSERT_TRUE(opened) << opened.error().Message;
    EXPECT_EQ(*opened, text);
  }
}

// Sealing one text twice under the same secret and serial numbers must not give the same bytes, or
// an onlooker could tell that a message was repeated.
TEST(MessageCipher, OneTextTwiceDiffers) {
  auto a = Encrypt({}, B("hello bob"), kSecret, 30001, 30002);
  auto b = Encrypt({}, B("hello bob"), kSecret, 30001, 30002);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Not even the cipher texts of one keystream: the nonces differ.
  EXPECT_NE(Bytes(a->begin(), a->begin() + 12), Bytes(b->begin(), b->begin() + 12));
}

// The serial numbers are bound into the seal along with the secret, so data opens only for the
// same sender and recipient in the same order. Every refusal here has the same code and text, so a
// caller cannot tell which part was wrong.
TEST(MessageCipher, RefusesWhatWasNotSealedSo) {
  auto sealed = Encrypt({}, B("hello bob"), kSecret, 30001, 30002);
  ASSERT_TRUE(sealed);
  // Works on a copy, so each case differs from the good data in one bit. "hello bob" seals to 38
  // bytes: index 0 is in the nonce, 12 is the first byte of cipher text, 36 the last of the tag
  // and 37 the end byte.
  auto flipped = [&](size_t at) {
    Bytes b = *sealed;
    b[at] ^= 1;
    return b;
  };
  const std::string wrong = "Failed to decrypt data. Make sure the key is correct";
  struct Case {
    const char* what;
    Bytes data;
    std::string secret;
    uint32_t from, to;
  } cases[] = {
      {"swapped serial numbers", *sealed, kSecret, 30002, 30001},
      {"another sender", *sealed, kSecret, 30003, 30002},
      {"another secret", *sealed, kOther, 30001, 30002},
      {"a nonce bit", flipped(0), kSecret, 30001, 30002},
      {"a text bit", flipped(12), kSecret, 30001, 30002},
      {"a tag bit", flipped(sealed->size() - 2), kSecret, 30001, 30002},
      {"the end byte", flipped(sealed->size() - 1), kSecret, 30001, 30002},
  };
  for (const auto& c : cases) {
    auto r = Decrypt({}, c.data, c.secret, c.from, c.to);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Code, 4214) << c.what;
    EXPECT_EQ(r.error().Message, wrong) << c.what;
  }
}

TEST(MessageCipher, ShortDataAndKeys) {
  // An empty text (an empty file) seals to 29 bytes and opens to nothing; less is too short.
  auto empty = Encrypt({}, Bytes{}, kSecret, 1, 2);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 29u);
  auto opened = Decrypt({}, *empty, kSecret, 1, 2);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  // Without its first byte the data is 28 bytes long, one below the least that can be opened, and
  // the answer names the length instead of the key.
  auto r = Decrypt({}, Bytes(empty->begin() + 1, empty->end()), kSecret, 1, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "Failed to decrypt data. Data is too short");
  // 30 bytes are long enough to pass the length check, so this fails at the opening itself.
  EXPECT_EQ(Decrypt({}, Bytes(30, 0), kSecret, 1, 2).error().Message,
            "Failed to decrypt data. Make sure the key is correct");

  // Keys of 32, 48 and 64 hex digits give 16, 24 and 32 bytes and are taken. 31 digits cannot be
  // paired into bytes and "zz" is not hex, so both fail at decoding; 30 digits decode to 15 bytes,
  // which is no key size for the cipher, so that fails one step later.
  struct Case {
    std::string secret;
    const char* message;  // nullptr: the key is taken
  } cases[] = {
      {kSecret, nullptr},
      {std::string(48, 'a'), nullptr},
      {std::string(64, 'b'), nullptr},
      {std::string(31, 'a'), "Failed to decode encryption key"},
      {std::string(30, 'a'), "Failed to create encryption cipher"},
      {std::string(30, 'a') + "zz", "Failed to decode encryption key"},
      {"", "Failed to create encryption cipher"},
  };
  for (const auto& c : cases) {
    auto e = Encrypt({}, B("x"), c.secret, 1, 2);
    // 40 bytes are enough for the length check, so for a bad key the error can only be about the
    // key. For a good key this result is ignored and the data sealed just above is opened instead.
    auto d = Decrypt({}, Bytes(40, 1), c.secret, 1, 2);
    if (!c.message) {
      ASSERT_TRUE(e) << c.secret;
      EXPECT_TRUE(Decrypt({}, *e, c.secret, 1, 2)) << c.secret;
      continue;
    }
    ASSERT_FALSE(e) << c.secret;
    EXPECT_EQ(e.error().Code, 4214);
    EXPECT_EQ(e.error().Message, c.message);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message, c.message);
  }
}

TEST(MessageStripes, SealedDataEndingInZerosSurvives) {
  // Texts ending in zero bytes, of lengths that leave the sealed bytes at every padding.
  for (size_t n = 1; n <= 40; n++) {
    Bytes text(n, 0);
    text[0] = 'a';
    auto sealed = Encrypt({}, text, kSecret, 7, 8);
    ASSERT_TRUE(sealed);
    auto stripes = SplitMessageBitByBitNew(*sealed);
    ASSERT_EQ(stripes.size(), 25u);
    EXPECT_EQ(stripes[0].size(), StripeLength(sealed->size()));
    auto back = AssembleMessageNew({}, stripes);
    ASSERT_TRUE(back) << back.error().Message;
    // Equality covers the length too: any padding the split added must be gone, and no byte of the
    // sealed data may go with it. The sealed bytes end in 0x01 even though the text ends in zeros.
    EXPECT_EQ(*back, *sealed) << n;
    auto opened = Decrypt({}, *back, kSecret, 7, 8);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, text);
  }
}

TEST(MessageStripes, MissingStripes) {
  auto sealed = Encrypt({}, B("a text long enough to fill every stripe with some bits"), kSecret, 7, 8);
  ASSERT_TRUE(sealed);
  const auto all = SplitMessageBitByBitNew(*sealed);

  // Stripes 5 and 10 missing: rebuilt from parity.
  auto s = all;
  s[5].clear();
  s[10].clear();
  auto back = AssembleMessageNew({}, s);
  ASSERT_TRUE(back) << back.error().Message;
  EXPECT_EQ(*back, *sealed);

  // Nine data stripes missing: no parity rebuilds them all.
  s = all;
  // DataChunkIndex turns the number of a data stripe into its place among the 25, since parity
  // stripes take up places as well.
  for (int d = 0; d < 9; d++) s[static_cast<size_t>(fs::DataChunkIndex(d))].clear();
  auto failed = AssembleMessageNew({}, s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Code, 4100);

  // Another count is refused with the file store's text.
  s = all;
  s.pop_back();
  auto count = AssembleMessageNew({}, s);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().Message,
            "Can't put the message together. Invalid number of message chunks. The number of chunks must be 25");
}

// The horizontal, diagonal and common rebuilds write the stripe back into the vector they are
// given, so their results are read from s. The vertical one is checked by the value it returns.
TEST(MessageStripes, RecoverNamesAreTheFileStores) {
  auto all = SplitMessageBitByBitNew(B("0123456789abcdef0123456789abcdef"));
  auto s = all;
  s[6].clear();
  auto v = RecoverNewVertical({}, s, 6);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, all[6]);
  // Cleared again so that the horizontal parity has to do the work, whether or not the vertical
  // call filled the stripe in place.
  s[6].clear();
  ASSERT_TRUE(RecoverNewHorizontal({}, s, 6));
  EXPECT_EQ(s[6], all[6]);
  s[8].clear();
  ASSERT_TRUE(RecoverNewDiagonal({}, s, 8));
  EXPECT_EQ(s[8], all[8]);
  // Not every stripe has a diagonal to be rebuilt from: 8 does, 6 does not, even with all the
  // stripes present.
  EXPECT_FALSE(RecoverNewDiagonal({}, s, 6));
  s[7].clear();
  EXPECT_TRUE(RecoverCommon({}, s, 7, fs::GetVerticalIdx(7)));
  EXPECT_EQ(s[7], all[7]);
}

}  // namespace
}  // namespace zm::chat::messages
