// The import request's rules: the texts of each refusal, and the base64 test of inline data.
#include <gtest/gtest.h>

#include "api/import.hpp"

namespace zm::api {
namespace {

// Every body must decode before Validate runs, so a refusal here comes from the rules and not from
// the JSON reading. All refusals share code 4121, which leaves the text to tell one rule from
// another.
TEST(ImportRequestRules, Table) {
  struct Case {
    std::string json;
    std::string text;  // "" = valid
  };
  std::vector<Case> cases = {
      {R"({"name":"Default","items":[]})", "Validation error. items: cannot be blank."},
      {R"({"name":"Default","items":[{"type":"suspect","data":"x"}]})", "data: must be blank"},
      {R"({"name":"Default","items":[{"type":"file","data":"ab"}]})", "the length must be between 3 and 256"},
      {R"({"name":"Default","items":[{"type":"inline","data":"abc"}]})", "must be encoded in Base64"},
      {R"({"name":"Default","items":[{"type":"disk","data":"abc"}]})", "type: must be a valid value"},
      {R"({"name":"Default","items":[{"type":"file","data":"/tmp/coin.bin\u0000.txt"}]})", "data: must be in a valid format"},
      {R"({"name":"","items":[{"type":"suspect"}]})", "name: cannot be blank"},
      {R"({"name":"Default","items":[{"type":"inline","data":"QUJD"}],"tag":"t"})", ""},
      {R"({"name":"Default","items":[{"type":"suspect","data":""}]})", ""},
  };
  for (const auto& c : cases) {
    auto q = DecodeJson<ImportRequest>(c.json);
    ASSERT_TRUE(q) << c.json;
    auto v = q->Validate();
    if (c.text.empty()) {
      EXPECT_TRUE(v) << c.json << " " << v.error().Message;
      continue;
    }
    ASSERT_FALSE(v) << c.json;
    EXPECT_EQ(v.error().Code, 4121);
    EXPECT_NE(v.error().Message.find(c.text), std::string::npos) << v.error().Message;
  }
}

// Only whole groups of four letters pass, with at most two "=" and those at the very end: "QQ=="
// passes, "Q===" and "QU=D" do not. Empty text, a trailing newline and the URL alphabet's "-" are
// refused too.
TEST(ImportRequestRules, Base64) {
  for (auto s : {"QUJD", "QUI=", "QQ==", "QUJDRA=="}) EXPECT_TRUE(IsBase64(s)) << s;
  for (auto s : {"", "QUJ", "Q===", "QU=D", "QUJD\n", "QUJ-"}) EXPECT_FALSE(IsBase64(s)) << s;
}

}  // namespace
}  // namespace zm::api
