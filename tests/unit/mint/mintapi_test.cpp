// The mint and global sync requests: the query's denomination and the mint body's rules.
#include <gtest/gtest.h>

#include "api/mint.hpp"

namespace zm::api {
namespace {

TEST(GlobalSyncQuery, DenominationAsSaturatingHex) {
  struct Case {
    std::string text;
    int64_t value;
    uint8_t low;
  };
  const Case cases[] = {
      {"f8", 0xf8, 248},     {"100", 256, 0},    {"-1", -1, 255},
      {"fffffffffffffffff", INT64_MAX, 255},     {"-fffffffffffffffff", INT64_MIN, 0},
      {"7", 7, 7},           {"xyz", 0, 0},      {"", 0, 0},
      {"+10", 16, 16},       {"0x10", 0, 0},     {"8000000000000000", INT64_MAX, 255},
      {"-8000000000000000", INT64_MIN, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseHexSaturating(c.text), c.value) << c.text;
    EXPECT_EQ(static_cast<uint8_t>(static_cast<uint64_t>(ParseHexSaturating(c.text)) & 0xFF), c.low) << c.text;
  }
  EXPECT_FALSE((GlobalSyncRequest{false, 7}.Validate()));
  EXPECT_TRUE((GlobalSyncRequest{true, 248}.Validate()));
}

TEST(MintRequest, Rules) {
  struct Case {
    std::string body;
    int code;  // 0: valid
    std::string text;
  };
  const Case cases[] = {
      {R"({"name":"Default","items":[{"den":0,"count":3},{"den":1,"count":2}]})", 0, ""},
      {R"({"name":"Default","items":[{"den":0,"count":0}]})", 0, ""},
      {R"({"name":"Default","items":[{"den":0,"count":256}]})", 4121, "count"},
      {R"({"name":"Default","items":[{"den":7,"count":1}]})", 4121, "Ivalid denomination: 7"},
      {R"({"name":"Default","items":[]})", 4121, "items"},
      {R"({"items":[{"den":0,"count":1}]})", 4121, "name"},
  };
  for (const auto& c : cases) {
    auto q = DecodeJson<MintRequest>(c.body);
    ASSERT_TRUE(q) << c.body;
    auto v = q->Validate();
    if (c.code == 0) {
      EXPECT_TRUE(v) << c.body << ": " << v.error().Message;
    } else {
      ASSERT_FALSE(v) << c.body;
      EXPECT_EQ(v.error().Code, c.code);
      EXPECT_NE(v.error().Message.find(c.text), std::string::npos) << v.error().Message;
    }
  }
}

}  // namespace
}  // namespace zm::api
