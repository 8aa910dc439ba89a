// POST /api/v1/unpack through its handler, the base64 rule, and the reading of files a request
// names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../unpacker/fixtures.hpp"
#include "api/detect.hpp"
#include "api/unpack.hpp"
#include "utils/utils.hpp"
#include "config/config.hpp"

namespace zm::api {
namespace {

namespace fs = std::filesystem;

// Packs three bytes into 24 bits and writes them as four characters of 6 bits each. A last group
// of one or two bytes is filled with zero bits and padded with two or one equals signs: the single
// byte 0x41 gives "QQ==". Empty input gives an empty string.
std::string B64(const zelmark::Bytes& b) {
  static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < b.size(); i += 3) {
    uint32_t n = uint32_t(b[i]) << 16;
    if (i + 1 < b.size()) n |= uint32_t(b[i + 1]) << 8;
    if (i + 2 < b.size()) n |= b[i + 2];
    s += A[(n >> 18) & 63];
    s += A[(n >> 12) & 63];
    s += i + 1 < b.size() ? A[(n >> 6) & 63] : '=';
    s += i + 2 < b.size() ? A[n & 63] : '=';
  }
  return s;
}

// Runs a handler directly on a POST body. A refusal also has to come with HTTP status 200; the
// outcome is told by the status field in the JSON.
Json Call(void (*h)(const Request&, Reply&), const std::string& body) {
  Request r;
  r.method = "POST";
  r.body = body;
  Reply w;
  h(r, w);
  EXPECT_EQ(w.status, 200);
  return Json::parse(w.body);
}

class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override { config::COIN_ID.store(6); }
};

// The records must follow the order of the coins in the file: serial number 1001 first,
// denomination 255 second.
TEST_F(UnpackTest, TwoCoinFileAnswersTwoRecords) {
  auto a = unpacker::testing::Coin(0, 1001), b = unpacker::testing::Coin(255, 1002);
  auto j = Call(UnpackReq, Json{{"data", B64(unpacker::testing::Format9({a, b}))}}.dump());
  ASSERT_EQ(j["status"], "success") << j.dump();
  ASSERT_EQ(j["payload"].size(), 2u);
  EXPECT_EQ(j["payload"][0]["sn"], 1001);
  EXPECT_EQ(j["payload"][1]["denomination"], 255);
  EXPECT_EQ(j["payload"][0]["coin_id"], 6);
  EXPECT_EQ(j["payload"][0]["ans"][3], zelmark::AnHex(a.Ans[3]));
}

// The bodies fail at three successive stages. JSON that does not parse, or data of the wrong type,
// gives 4110; blank or malformed Base64 gives 4121; well-formed Base64 whose content no unpacker
// knows gives 4123.
TEST_F(UnpackTest, Refusals) {
  struct Case {
    std::string body;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not json", 4110, "Failed to parse Input JSON"},
      {R"({"data":5})", 4110, "Failed to parse Input JSON"},
      {R"({"data":""})", 4121, "Validation error. data: cannot be blank."},
      {R"({"data":"abc"})", 4121, "Validation error. data: must be encoded in Base64."},
      {R"({"data":"ab=c"})", 4121, "Validation error. data: must be encoded in Base64."},
      {Json{{"data", B64(unpacker::testing::ToBytes("just a plain text file\n"))}}.dump(), 4123,
       "Failed to unpack: Failed to find the Unpacker to decode this data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto j = Call(UnpackReq, c.body);
    EXPECT_EQ(j["status"], "error");
    EXPECT_EQ(j["payload"]["code"], c.code);
    EXPECT_EQ(j["payload"]["message"], c.message);
  }
}

// The check demands whole groups of four, padding at the very end and the standard alphabet. So
// "QQ=" is too short, "QQ==QUJD" goes on after its padding, and "QU-_" uses the URL alphabet.
// Blanks and line ends are refused too, and so is the empty string.
TEST(Base64, Forms) {
  for (const char* ok : {"QQ==", "QUI=", "QUJD", "QUJDRA==", "+/+/"}) EXPECT_TRUE(utils::IsStdBase64(ok)) << ok;
  for (const char* bad : {"", "Q", "QQ=", "Q===", "QQ==QUJD", "QU I", "QUJD\n", "QU-_", "=QUJ"})
    EXPECT_FALSE(utils::IsStdBase64(bad)) << bad;
  auto d = utils::DecodeStdBase64("QUJDRA==");
  ASSERT_TRUE(d);
  EXPECT_EQ(std::string(d->begin(), d->end()), "ABCD");
  EXPECT_FALSE(utils::DecodeStdBase64("QUJ"));
  EXPECT_FALSE(utils::DecodeStdBase64("QU=D"));
  EXPECT_FALSE(utils::DecodeStdBase64("Q==="));
  // The length is right and the first group is well formed, but the decoder must fail as a whole
  // on the "!" rather than return the bytes before it.
  EXPECT_FALSE(utils::DecodeStdBase64("L3Rt!A=="));
}

TEST(ReadRequestFile, OnlyRegularFilesBelowTheCap) {
  const fs::path dir = fs::temp_directory_path() / ("zm-l-read-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "coin.bin", std::ios::binary) << std::string(100, 'x');
  // Opening a FIFO for reading blocks until a writer comes, and there is none here, so a reader
  // that simply opened the path would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "coin.bin", dir / "link.bin");

  auto ok = ReadRequestFile((dir / "coin.bin").string());
  ASSERT_TRUE(ok) << ok.error().Message;
  EXPECT_EQ(ok->size(), 100u);
  EXPECT_TRUE(ReadRequestFile((dir / "link.bin").string()));  // a link to a regular file is read
  for (const auto& bad : {dir, dir / "fifo", dir / "missing"}) {
    auto r = ReadRequestFile(bad.string());
    EXPECT_FALSE(r) << bad;
  }
  // The second argument caps the size in bytes: the file of 100 bytes is one over the cap of 99,
  // and the cap is named in the message.
  auto big = ReadRequestFile((dir / "coin.bin").string(), 99);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Message.find("larger than 99 bytes"), std::string::npos);
  fs::remove_all(dir);
}

// A missing items key is answered like an empty list. Faulty items are listed by their index from
// 0, so the valid first path is left out and the others appear as 1 and 2. "ab" is one character
// short of the minimum of 3, while an empty path is reported as blank and not as too short.
TEST(DetectRequestTest, Rules) {
  struct Case {
    std::string body;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"items":[]})", 4121, "Validation error. items: cannot be blank."},
      {R"({"fix":true})", 4121, "Validation error. items: cannot be blank."},
      {R"({"items":[{"data":"/tmp/a.bin"},{"data":"ab"},{"data":""}]})", 4121,
       "Validation error. items: (1: (data: the length must be between 3 and 256.); 2: (data: cannot be blank.).)."},
      {R"({"items":"x"})", 4110, "Failed to parse Input JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto j = Call(DetectReq, c.body);
    EXPECT_EQ(j["status"], "error");
    EXPECT_EQ(j["payload"]["code"], c.code);
    EXPECT_EQ(j["payload"]["message"], c.message);
  }
}

}  // namespace
}  // namespace zm::api
