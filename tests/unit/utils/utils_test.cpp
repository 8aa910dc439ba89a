/*
 * Checks the helpers of zm::utils: checksums, the body cipher, digests, the PNG header check,
 * random values, text encodings and number conversions. Expected values come from fixed tables,
 * from a second function that must agree, or, for the cipher, from the openssl program run as a
 * child process. The tests share no state, and those that need files make a temporary folder of
 * their own and remove it at the end. Several rows pin down edge behaviour, such as an empty input
 * or a value past its range, so they also serve as a record of what callers may rely on.
 */
#include "utils/utils.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using namespace zm::utils;

namespace {

// mkdtemp replaces the six X in place, which is why it gets the writable buffer of t; the pointer
// it returns is copied into the result before t goes away.
std::string TempDir() {
  std::string t = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  t += "/zm-utils-XXXXXX";
  return mkdtemp(t.data());
}

std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Runs a program with a fixed argument vector; its exit status.
int RunProgram(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // The p variant looks the program up in PATH. -1 stands for a failed start and, below, for a
  // child that did not exit normally.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// 32 hex digits, the 16 bytes of an AES-128 key.
constexpr const char* kAN = "00112233445566778899aabbccddeeff";

}  // namespace

TEST(Crc32, BothFormsGiveTheStandardCheckValue) {
  struct Case {
    std::string in;
    uint32_t crc;
  };
  const Case cases[] = {{"123456789", 0xCBF43926u}, {"", 0u}, {"a", 0xE8B7BE43u}};
  for (const auto& c : cases) {
    EXPECT_EQ(CalcCrc32(AsBytes(c.in)), c.crc) << c.in;
    EXPECT_EQ(Crc32b(AsBytes(c.in)), c.crc) << c.in;
  }
  // Both functions must also agree on a longer input whose checksum is not known beforehand.
  Bytes big = GenerateRandomBytes(5000);
  EXPECT_EQ(CalcCrc32(big), Crc32b(big));
}

// The cipher against the openssl command line for the same key and counter block: catches
// counter increment and byte-order faults over several blocks and a partial last block.
TEST(BodyCipher, MatchesOpensslAesCtrOverSeveralBlocks) {
  std::string dir = TempDir();
  const uint32_t sn = 0x00ABCDEF;
  auto iv = GetNonce({}, sn);
  // The lengths are a lone partial block, one exact block, three blocks and 2 bytes, and six
  // blocks and 4 bytes, so the counter has to advance.
  for (size_t len : {1u, 16u, 50u, 100u}) {
    Bytes body(len);
    for (size_t i = 0; i < len; ++i) body[i] = static_cast<uint8_t>(i * 7 + 3);
    std::string in = dir + "/in", out = dir + "/out";
    // The temporary stream is closed at the end of the statement, so openssl sees the whole file.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(body.data()), body.size());
    int rc = RunProgram({"openssl", "enc", "-aes-128-ctr", "-K", kAN, "-iv", ToHex(iv), "-in", in, "-out", out});
    if (rc == -1) GTEST_SKIP() << "openssl command not available";
    ASSERT_EQ(rc, 0);
    std::string want = ReadFile(out);
    auto got = Encrypt({}, kAN, sn, 7, body);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(got->begin(), got->end()), want) << "length " << len;
    // Decrypt gets 3 where Encrypt got 7 and still restores the body, so the result does not
    // depend on this argument.
    auto back = Decrypt({}, kAN, sn, 3, *got);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, body);
  }
  std::filesystem::remove_all(dir);
}

TEST(BodyCipher, CounterBlockLayoutUsesOnlyTheLow24BitsOfTheSerial) {
  // The three serial numbers differ in their top byte alone.
  auto a = GetNonce({}, 0x00123456);
  auto b = GetNonce({}, 0xFF123456);
  auto c = GetNonce({}, 0x01123456);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  // Layout of the 16 bytes: the marker in 0 to 4, the serial number high byte first in 5 to 7, and
  // zeros in 8 to 15, where the counter starts.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a[i], NONCE_MARKER[i]);
  EXPECT_EQ(a[5], 0x12);
  EXPECT_EQ(a[6], 0x34);
  EXPECT_EQ(a[7], 0x56);
  for (int i = 8; i < 16; ++i) EXPECT_EQ(a[i], 0);
  Bytes body(40, 0x5a);
  // The same holds for the ciphertext: a different top byte changes nothing, while a change in the
  // low 24 bits does.
  EXPECT_EQ(*Encrypt({}, kAN, 0x00123456, 0, body), *Encrypt({}, kAN, 0xAB123456, 0, body));
  EXPECT_NE(*Encrypt({}, kAN, 0x00123456, 0, body), *Encrypt({}, kAN, 0x00123457, 0, body));
}

TEST(BodyCipher, KeyDecodingStopsAtTheFirstBadPair) {
  struct Case {
    std::string an;
    bool ok;
  };
  const Case cases[] = {
      {"00112233445566778899aabbccddeeff", true},
      {"00112233445566778899AABBCCDDEEFF", true},
      {"00112233445566778899aabbccddeeff0", true},  // a final single character is ignored
      {"0011223344g566778899aabbccddeeff", false},  // 5 bytes decoded: no AES key
      {"00112233445566778899aabbccddeefg", false},
      {"", false},
  };
  Bytes body(20, 1);
  for (const auto& c : cases) {
    auto r = Encrypt({}, c.an, 1, 0, body);
    EXPECT_EQ(r.has_value(), c.ok) << c.an;
    if (!r) {
      // Bad digits are reported through the key size, because decoding just ends early: the last
      // bad row yields 15 bytes and the empty text none.
      EXPECT_NE(r.error().Message.find("invalid key size"), std::string::npos);
    }
  }
  // An empty body is valid input and gives an empty result.
  auto empty = Encrypt({}, kAN, 1, 0, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(Digests, HexDigestsOfKnownTexts) {
  // The empty text has no digest here, whereas GetMD5 below returns the regular MD5 of no bytes.
  EXPECT_EQ(GetHash(""), "");
  EXPECT_EQ(GetHash("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(GetMD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(GetMD5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(ToHex(GetMD5Bytes(AsBytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Digests, MD5FileReadsFromTheCurrentPosition) {
  std::string dir = TempDir();
  std::string p = dir + "/f";
  std::ofstream(p) << "xxabc";
  int fd = open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Skipping the two x leaves abc, so the digest must equal that of abc and not of the whole file.
  lseek(fd, 2, SEEK_SET);
  auto r = GetMD5File(fd);
  close(fd);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, GetMD5("abc"));
  EXPECT_FALSE(GetMD5File(-1).has_value());
  int dfd = open(dir.c_str(), O_RDONLY);  // reading a folder fails
  EXPECT_FALSE(GetMD5File(dfd).has_value());
  close(dfd);
  std::filesystem::remove_all(dir);
}

namespace {
// ihdrLen goes into the length field and dataLen is what is really written, so the two can
// disagree. The CRC starts at offset 12, after the 8 signature bytes and the 4 length bytes, and
// covers the 4 type bytes and the data.
Bytes Png(uint32_t ihdrLen, size_t dataLen, bool goodCrc) {
  Bytes b = {137, 80, 78, 71, 13, 10, 26, 10};
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(ihdrLen >> s));
  for (char c : std::string("IHDR")) b.push_back(static_cast<uint8_t>(c));
  for (size_t i = 0; i < dataLen; ++i) b.push_back(static_cast<uint8_t>(i + 1));
  uint32_t crc = CalcCrc32(ByteView(b).subspan(12, 4 + dataLen)) ^ (goodCrc ? 0u : 1u);
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(crc >> s));
  return b;
}
}  // namespace

TEST(BasicPNGChecks, Table) {
  Bytes valid = Png(13, 13, true);
  Bytes badSig = valid;
  badSig[3] ^= 1;
  Bytes badType = valid;
  badType[12] = 'X';
  struct Case {
    const char* name;
    Bytes data;
    int64_t want;
  };
  // A success returns the offset of the CRC, 16 plus the IHDR length: 16 + 13 = 29, and 16 for an
  // empty one. Anything refused gives -1. In 32 bits 16 + 0xFFFFFFFF would wrap to 15 and look as
  // if it fitted.
  const Case cases[] = {
      {"valid 13-byte IHDR", valid, 29},
      {"15 bytes", Bytes(valid.begin(), valid.begin() + 15), -1},
      {"signature differs in one byte", badSig, -1},
      {"not IHDR", badType, -1},
      {"length past the end", Png(14, 13, true), -1},
      {"length near 2^32 does not wrap", Png(0xFFFFFFFFu, 13, true), -1},
      {"bad crc", Png(13, 13, false), -1},
      {"empty IHDR", Png(0, 0, true), 16},
  };
  for (const auto& c : cases) EXPECT_EQ(BasicPNGChecks({}, c.data), c.want) << c.name;
}

TEST(Random, ValuesHaveTheirFormAndRange) {
  auto h = GenerateHex(16);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->size(), 32u);
  EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 16 random bytes being equal is too unlikely to upset the test.
  EXPECT_NE(*h, *GenerateHex(16));
  EXPECT_EQ(GenerateReceiptID()->size(), 32u);
  EXPECT_EQ(GeneratePG().size(), 32u);
  EXPECT_EQ(GenerateRandomBytes(4).size(), 4u);
  EXPECT_EQ(GenerateRandomBytes(0).size(), 0u);
  std::string s = GenerateRandomString(2000);
  EXPECT_EQ(s.size(), 2000u);
  EXPECT_EQ(s.find_first_not_of(RANDOM_STRING_ALPHABET), std::string::npos);
  EXPECT_EQ(RANDOM_STRING_ALPHABET.size(), 31u);
  bool seen[31] = {};
  for (char c : s) seen[RANDOM_STRING_ALPHABET.find(c)] = true;
  for (bool b : seen) EXPECT_TRUE(b);  // 2000 draws miss one of 31 with probability ~ 1e-26
  for (int i = 0; i < 1000; ++i) {
    // The upper bound is exclusive: -3 to 3 can come out, 4 cannot.
    int64_t v = GenerateRandomNumber(-3, 4);
    EXPECT_GE(v, -3);
    EXPECT_LT(v, 4);
  }
  EXPECT_EQ(GenerateRandomNumber(5, 6), 5);
  // The width of this range does not fit a signed 64-bit number, so a signed subtraction of the
  // bounds would overflow.
  int64_t big = GenerateRandomNumber(INT64_MIN, INT64_MAX);
  EXPECT_LT(big, INT64_MAX);
}

TEST(Hex, StrictDecoding) {
  // Either case of digits is accepted. An odd length is an error here, unlike in the key decoding
  // of the cipher, which ignores a last single character.
  EXPECT_EQ(*FromHex("00ffA0"), (Bytes{0x00, 0xff, 0xa0}));
  EXPECT_FALSE(FromHex("abc").has_value());
  EXPECT_FALSE(FromHex("zz").has_value());
  EXPECT_EQ(ToHex(Bytes{0x0a, 0xbc}), "0abc");
}

TEST(Base64, EncodingRoundTripsEveryPaddingLength) {
  // The texts leave 0, 1 and 2 bytes over after groups of three, which gives no, two and one
  // padding signs.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"hello", "aGVsbG8="}};
  for (const auto& [text, b64] : cases) {
    EXPECT_EQ(EncodeStdBase64(AsBytes(text)), b64);
    auto back = DecodeStdBase64(b64);
    ASSERT_TRUE(back.has_value()) << b64;
    EXPECT_EQ(std::string(back->begin(), back->end()), text);
  }
  const Bytes all = [] {
    Bytes b;
    for (int i = 0; i < 256; i++) b.push_back(uint8_t(i));
    return b;
  }();
  EXPECT_EQ(*DecodeStdBase64(EncodeStdBase64(all)), all);
}

TEST(Conversions, NumbersAndNames) {
  // Digits count from the right, starting at 1: digit 3 of 1234 is 2. A position past the number
  // gives 0.
  EXPECT_EQ(GetDigit(1234, 1), 4u);
  EXPECT_EQ(GetDigit(1234, 3), 2u);
  EXPECT_EQ(GetDigit(1234, 5), 0u);
  EXPECT_EQ(GetDigit(UINT64_MAX, 20), 1u);  // 18446744073709551615
  EXPECT_EQ(GetDigit(UINT64_MAX, 19), 8u);
  // 0.125 is exact in binary, so this is a true tie: it goes away from zero, where rounding to
  // even would give 0.12.
  EXPECT_DOUBLE_EQ(RoundFloat(0.125, 2), 0.13);
  EXPECT_DOUBLE_EQ(RoundFloat(-0.125, 2), -0.13);
  // Amounts are whole units of a hundred millionth.
  EXPECT_DOUBLE_EQ(GetBalanceFloat(123456789), 1.23456789);
  EXPECT_DOUBLE_EQ(GetBalanceFloat(0), 0.0);
  // Two batches are needed for 1001 items at 1000 each, times 25 gives 50; exactly 1000 items stay
  // at one batch.
  EXPECT_EQ(GetTotalIterations(1001, 1000), 50);
  EXPECT_EQ(GetTotalIterations(1000, 1000), 25);
  EXPECT_EQ(GetUDPPacketCount(1024), 1);
  EXPECT_EQ(GetUDPPacketCount(1025), 2);
  EXPECT_EQ(GetUDPPacketCount(1), 1);
  EXPECT_EQ(ExplodeSn(0x01020304), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  // The older form has three bytes, so the top byte 0xFF is dropped.
  EXPECT_EQ(ExplodeSnOld(0xFF020304), (std::array<uint8_t, 3>{2, 3, 4}));
  EXPECT_EQ(ExplodeUint64(0x0102030405060708ull), (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(GetUint24(Bytes{1, 2, 3, 4}), 0x010203u);
  // Fewer than three bytes give 0 instead of a read past the end; a fourth byte is ignored.
  EXPECT_EQ(GetUint24(Bytes{1, 2}), 0u);
  EXPECT_EQ(CountBits(0xF0F00001u), 9);
  EXPECT_TRUE(IsUncensored(26000));
  EXPECT_TRUE(IsUncensored(26012));
  EXPECT_FALSE(IsUncensored(26001));
  EXPECT_EQ(FixTag("a/b.c\\d"), "a-b-c-d");
  // The explicit length keeps the zero byte in the string; a plain literal would end before it.
  EXPECT_EQ(FixTag(std::string("a\0b", 3)), "a-b");
  // Both the leading @ and a dash are required.
  EXPECT_TRUE(IsCollection("@a-b"));
  EXPECT_FALSE(IsCollection("a-b"));
  EXPECT_FALSE(IsCollection("@ab"));
}

TEST(Process, ExecutablePathIsThisTestBinary) {
  auto p = ExecutablePath();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->front(), '/');
  // Ties the test to the file name of its binary: renaming that target needs a change here.
  EXPECT_NE(p->find("test_utils"), std::string::npos);
}
