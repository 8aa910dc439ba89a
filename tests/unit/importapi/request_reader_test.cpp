// The import request read as events gives what the tree reading gives: the same request or the
// same error, for every shape of body (case variants and repeats of keys, nulls, wrong types,
// unknown members, broken and bounded JSON).
#include <gtest/gtest.h>

#include "api/import.hpp"

namespace zm::api {
namespace {

std::string Show(const Result<ImportRequest>& r) {
  if (!r) return "error " + std::to_string(r.error().Code) + ": " + r.error().Message;
  std::string s = "name=" + r->Name + " tag=" + r->Tag + " items=";
  for (const auto& i : r->Items) s += "[" + i.Type + "|" + i.Data + "]";
  return s;
}

TEST(ImportRequestReader, SameOutcomeAsTheTree) {
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  const std::vector<std::string> bodies = {
      // plain requests, unknown members of every kind, text after the value
      R"({"name":"Default","items":[{"type":"file","data":"/tmp/a.bin"}],"tag":"t"})",
      R"({"name":"Default","x":{"items":[1,{"a":[]}]},"items":[{"type":"inline","data":"QUJD","z":[{}]}],"y":[[{}]]})",
      R"({"name":"W"} {"name":"other")",
      R"(  {"items":[]}  trailing)",
      // keys without regard to case, repeats, nulls
      R"({"NAME":"a","Tag":"b","ITEMS":[{"TYPE":"file","Data":"/x"}]})",
      R"({"name":"a","Name":"b"})",
      R"({"name":"a","Name":"b","name":"c"})",
      R"({"name":5,"name":"x"})",
      R"({"Name":5,"name":"x"})",
      R"({"name":"x","Name":null})",
      R"({"name":null,"tag":null,"items":null})",
      R"({"items":[{"type":"file","type":"inline","Type":"suspect"}]})",
      R"({"items":[{"data":"a","DATA":"b","data":"c"}]})",
      R"({"items":[{"type":null,"data":null}]})",
      // wrong types
      R"({"name":1.5})",
      R"({"name":-3})",
      R"({"name":18446744073709551615})",
      R"({"name":true})",
      R"({"name":[]})",
      R"({"name":{"a":1}})",
      R"({"tag":[1]})",
      R"({"items":5})",
      R"({"items":"x"})",
      R"({"items":{}})",
      R"({"items":true})",
      R"({"items":[null,{"type":"file","data":"a"}]})",
      R"({"items":[5]})",
      R"({"items":["s"]})",
      R"({"items":[[]]})",
      R"({"items":[{"type":5}]})",
      R"({"items":[{"type":"file","data":[1]}]})",
      R"({"items":[{"type":"file","data":{}}]})",
      R"({"items":[{"type":"a"},{"type":7},{"type":"b"}]})",
      R"({"items":[{"type":"a"},3,{"type":"b"}]})",
      R"({"name":5,"items":7})",
      R"({"items":7,"tag":5})",
      // an items list given more than once
      R"({"items":5,"items":[{"type":"file","data":"a"}]})",
      R"({"items":[{"type":"file","data":"a"}],"Items":5})",
      R"({"items":[{"type":1}],"Items":[{"type":"file"}]})",
      R"({"Items":[{"type":"a"}],"items":[{"type":"b"}]})",
      R"({"items":[{"type":"a"}],"Items":[{"type":"b"}],"items":[{"type":"c"}]})",
      R"({"items":[{"type":"a"}],"Items":null})",
      // not an object
      "null", "5", "1.25", "\"x\"", "[]", "[1,{\"name\":\"a\"}]", "true", "false",
      // broken or bounded JSON
      "", "   ", "{", "{\"name\":", "{\"name\":\"a\",}", "{\"name\":\"a\" \"b\"}", "[1,2", "nul",
      "{\"name\":\"\xff\"}", "{\"name\":\"a\\ud800\"}", "{\"items\":[{\"type\":\"file\"}]", "1e999", deep,
      "{\"x\":" + deep + "}",
  };
  for (const auto& b : bodies) {
    EXPECT_EQ(Show(DecodeImportRequest(b)), Show(DecodeJson<ImportRequest>(b))) << b;
  }
}

}  // namespace
}  // namespace zm::api
