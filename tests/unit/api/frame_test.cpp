// The reply envelope, the JSON reading of request bodies, the validators, Parent and the busy flag.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/json.hpp"
#include "api/locker.hpp"
#include "api/parent.hpp"
#include "api/response.hpp"
#include "api/validation.hpp"
#include "api/working.hpp"
#include "config/config.hpp"

using namespace zm;
using namespace zm::api;

TEST(EnvelopeTest, ExactBytes) {
  Reply w;
  SuccessResponse({}, w);
  EXPECT_EQ(w.body, "{\"payload\":{},\"status\":\"success\"}\n");
  EXPECT_EQ(w.status, 200);

  SuccessResponse({}, w, Json{{"t", "<a&b>"}});
  EXPECT_EQ(w.body, "{\"payload\":{\"t\":\"\\u003ca\\u0026b\\u003e\"},\"status\":\"success\"}\n");

  ErrorResponse({}, w, perror::New(4105, "Task does not exist"));
  EXPECT_EQ(w.body,
            "{\"payload\":{\"code\":4105,\"message\":\"Task does not exist\",\"details\":null},\"status\":\"error\"}\n");

  ErrorResponse({}, w, perror::NewWithDetails(4100, "x", {"a", "b"}));
  EXPECT_EQ(w.body, "{\"payload\":{\"code\":4100,\"message\":\"x\",\"details\":[\"a\",\"b\"]},\"status\":\"error\"}\n");
}

TEST(EnvelopeTest, NeverThrowsOnBadTextAndRefusesNonFiniteNumbers) {
  Reply w;
  SuccessResponse({}, w, Json{{"t", std::string("a\xff\xfe")}});
  EXPECT_EQ(w.body, "{\"payload\":{\"t\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\"},\"status\":\"success\"}\n");
  SuccessResponse({}, w, Json{{"x", std::nan("")}});
  auto j = Json::parse(w.body);
  EXPECT_EQ(j["status"], "error");
  EXPECT_EQ(j["payload"]["code"], 4109);
  EXPECT_TRUE(j["payload"]["message"].get<std::string>().starts_with("Failed to encode output JSON: "));
}

namespace {
struct Inner {
  std::string Name;
};
Result<> FromJson(ObjectReader& r, Inner& v) { return r.Get("name", v.Name); }

struct Rec {
  std::string Name;
  uint8_t Den = 0;
  int64_t Amount = 0;
  double Price = 0;
  bool Flag = false;
  std::vector<std::string> Items;
  std::vector<Inner> Inners;
  Json Any;
};
Result<> FromJson(ObjectReader& r, Rec& v) {
  for (auto res : {r.Get("name", v.Name), r.Get("denomination", v.Den), r.Get("amount", v.Amount),
                   r.Get("price", v.Price), r.Get("flag", v.Flag), r.Get("items", v.Items),
                   r.Get("inners", v.Inners), r.Get("any", v.Any)})
    if (!res) return res;
  return {};
}
}  // namespace

TEST(DecodeTest, KeysWithoutCaseUnknownIgnoredFirstValueOnly) {
  auto r = DecodeJson<Rec>(
      R"({"NAME":"w","Denomination":6,"amount":-5,"price":1,"FLAG":true,"items":["a","b"],)"
      R"("inners":[{"Name":"n"}],"any":[1,{"x":null}],"unknown":{"deep":[1]}} trailing garbage)");
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->Name, "w");
  EXPECT_EQ(r->Den, 6);
  EXPECT_EQ(r->Amount, -5);
  EXPECT_DOUBLE_EQ(r->Price, 1);
  EXPECT_TRUE(r->Flag);
  EXPECT_EQ(r->Items, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(r->Inners.size(), 1u);
  EXPECT_EQ(r->Inners[0].Name, "n");
  EXPECT_EQ(r->Any.dump(), R"([1,{"x":null}])");

  auto n = DecodeJson<Rec>("null");  // no fields: every field keeps its zero value
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Name, "");
  auto nullField = DecodeJson<Rec>(R"({"name":null})");
  ASSERT_TRUE(nullField);
}

TEST(DecodeTest, RefusesWrongTypesAndRanges) {
  for (const char* body : {"", "   ", "not json", "[1,2]", "5", R"({"name":5})", R"({"denomination":300})",
                           R"({"denomination":-1})", R"({"amount":1.5})", R"({"amount":"7"})", R"({"flag":1})",
                           R"({"items":"a"})", R"({"items":[1]})", R"({"inners":[{"name":1}]})", R"({"price":"1"})",
                           R"({"amount":18446744073709551615})", R"({"name":"unterminated)"}) {
    auto r = DecodeJson<Rec>(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().Code, 4110) << body;
  }
}

TEST(ValidatorTest, RuleTexts) {
  struct Case {
    const char* name;
    Result<> got;
    int code;  // 0: passes
    const char* text;
  };
  const std::string w64(64, 'a'), w65(65, 'a'), p128(128, 'a'), p129(129, 'a');
  const std::string hex32 = "0123456789abcdefABCDEF0123456789";
  Case cases[] = {
      {"wallet empty", ValidateWallet(""), 4121, "cannot be blank"},
      {"wallet 65", ValidateWallet(w65), 4121, "the length must be between 1 and 64"},
      {"wallet 64", ValidateWallet(w64), 0, ""},
      {"wallet slash", ValidateWallet("a/b"), 4100, "Invalid wallet name"},
      {"wallet dotdot", ValidateWallet(".."), 4100, "Invalid wallet name"},
      {"hexid empty", ValidateHexID(""), 0, ""},
      {"hexid ok", ValidateHexID(hex32), 0, ""},
      {"hexid 31", ValidateHexID(hex32.substr(1)), 4121, "must be in a valid format"},
      {"hexid g", ValidateHexID("g" + hex32.substr(1)), 4121, "must be in a valid format"},
      {"guid empty", ValidateGUID(""), 4121, "cannot be blank"},
      {"guid ok", ValidateGUID(hex32), 0, ""},
      {"secret bad", ValidateSecret("xyz"), 4121, "must be in a valid format"},
      {"tx 31", ValidateTx(std::string(31, 'a')), 4121, "must be in a valid format"},
      {"tx 64", ValidateTx(std::string(64, 'Z')), 0, ""},
      {"tx 65", ValidateTx(std::string(65, 'Z')), 4121, "must be in a valid format"},
      {"tx dash", ValidateTx(std::string(31, 'a') + "-"), 4121, "must be in a valid format"},
      {"code ok", ValidateTransmitCode("AB1-ZZ02"), 0, ""},
      {"code 1 in four", ValidateTransmitCode("ABC-ZZ21"), 4121, "must be in a valid format"},
      {"code 0 in three", ValidateTransmitCode("A0C-ZZ22"), 4121, "must be in a valid format"},
      {"code I", ValidateTransmitCode("AIC-ZZ22"), 4121, "must be in a valid format"},
      {"code L", ValidateTransmitCode("ABC-ZL22"), 4121, "must be in a valid format"},
      {"code lower", ValidateTransmitCode("abc-zz22"), 4121, "must be in a valid format"},
      {"code empty", ValidateTransmitCode(""), 0, ""},
      {"contact ok", ValidateContactCodeName("a_b:c-9"), 0, ""},
      {"contact space", ValidateContactCodeName("a b"), 4121, "must be in a valid format"},
      {"contact 257", ValidateContactCodeName(std::string(257, 'a')), 4121, "must be in a valid format"},
      {"tag", ValidateTag(42), 0, ""},
      {"path empty", ValidateFilepath(""), 0, ""},
      {"path dotdot", ValidateFilepath("/a/../b"), 4121, "Invalid filepath"},
      {"path tab", ValidateFilepath("/a\tb"), 4121, "Invalid filepath"},
      {"path 128", ValidateFilepath(p128), 0, ""},
      {"path 129", ValidateFilepath(p129), 4121, "the length must be between 1 and 128"},
      {"path nul", ValidateFilepath(std::string("a\0b", 3)), 4121, "must be in a valid format"},
      {"den 248", ValidateDenomination(uint8_t{248}), 0, ""},
      {"den 6", ValidateDenomination(uint8_t{6}), 0, ""},
      {"den 7", ValidateDenomination(uint8_t{7}), 4100, "Ivalid denomination: 7"},
      {"den int", ValidateDenomination(7), 4100, "Ivalid denomination value"},
      {"den json 0", ValidateDenomination(Json(0)), 0, ""},
      {"den json text", ValidateDenomination(Json("6")), 4100, "Ivalid denomination value"},
      {"sn 0", ValidateSn(uint32_t{0}), 4121, "Sn must be withing a coin SN range"},
      {"sn 1", ValidateSn(uint32_t{1}), 0, ""},
      {"sn max", ValidateSn(uint32_t{16777216}), 0, ""},
      {"sn above", ValidateSn(uint32_t{16777217}), 4121, "Sn must be withing a coin SN range"},
      {"sn text", ValidateSn(std::string("1")), 4121, "Sn must be an unsinged integeer"},
      {"chat 26000", ValidateChatSn(uint32_t{26000}), 0, ""},
      {"chat 26011", ValidateChatSn(uint32_t{26011}), 0, ""},
      {"chat 26012", ValidateChatSn(uint32_t{26012}), 0, ""},
      {"chat 26001", ValidateChatSn(uint32_t{26001}), 4121, "Incorrect address. It must be a predefined AI serial number"},
      {"chat neg", ValidateChatSn(-1), 4121, "Sn must be an unsinged integeer"},
  };
  for (const auto& c : cases) {
    if (c.code == 0) {
      EXPECT_TRUE(c.got) << c.name << ": " << c.got.error().Message;
    } else {
      ASSERT_FALSE(c.got) << c.name;
      EXPECT_EQ(c.got.error().Code, c.code) << c.name;
      EXPECT_EQ(c.got.error().Message, c.text) << c.name;
    }
  }
}

TEST(ValidatorTest, CombinedTextSortedNestedAndCodeDropped) {
  ValidationErrors v;
  v.Check("name", ValidateWallet(""));
  v.Check("name", ValidateWallet(std::string(65, 'a')));  // the first failing rule wins
  v.Check("denomination", ValidateDenomination(uint8_t{7}));
  v.Check("tag", ValidateTag(""));
  std::vector<std::string> codes = {"AB1-ZZ02", "bad", "", "A0C-ZZ22"};
  v.Each("codes", codes, [](const std::string& c) { return ValidateTransmitCode(c); });
  auto r = v.ToResult();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 4121);
  EXPECT_EQ(r.error().Message,
            "Validation error. codes: (1: must be in a valid format; 3: must be in a valid format.); "
            "denomination: Ivalid denomination: 7; name: cannot be blank.");
  EXPECT_EQ(v.ToJson().dump(),
            R"({"codes":{"1":"must be in a valid format","3":"must be in a valid format"},)"
            R"("denomination":"Ivalid denomination: 7","name":"cannot be blank"})");
  EXPECT_TRUE(ValidationErrors{}.ToResult());
}

TEST(ParentTest, TotalIterations) {
  EXPECT_EQ(GetTotalIterations(0, 1000), 0);
  EXPECT_EQ(GetTotalIterations(1, 1000), 25);
  EXPECT_EQ(GetTotalIterations(1000, 1000), 25);
  EXPECT_EQ(GetTotalIterations(1001, 1000), 50);
}

TEST(ParentTest, BatchesItSends) {
  auto ch = std::make_shared<tasks::ProgressQueue>(1);
  Parent p{ch};
  auto next = [&] { return *ch->Receive(); };

  p.SendProgress("half", 3);
  auto b = next();
  EXPECT_EQ(b.Status, "running");
  EXPECT_EQ(b.Message, "half");
  EXPECT_EQ(b.Progress, 3);
  EXPECT_TRUE(b.Data.is_null());

  p.SendErrorAddon({}, perror::NewWithDetails(4104, "a", {"d"}), "b");
  b = next();
  EXPECT_EQ(b.Status, "error");
  EXPECT_EQ(b.Code, 4104);
  EXPECT_EQ(b.Message, "a b");
  EXPECT_EQ(b.Data, Json::array({"d"}));
  EXPECT_EQ(b.Progress, 100);

  p.SendError({}, PlainError{"x"});
  b = next();
  EXPECT_EQ(b.Code, 4100);
  EXPECT_EQ(b.Message, "x");
  EXPECT_TRUE(b.Data.is_null());

  p.SendResult(Json{{"r", 1}});
  b = next();
  EXPECT_EQ(b.Status, "completed");
  EXPECT_EQ(b.Message, "Command Completed");
  EXPECT_EQ(b.Data, (Json{{"r", 1}}));
  EXPECT_EQ(b.Progress, 100);

  Parent none{};
  none.SendProgress("no task", 1);  // no queue: nothing happens, nothing blocks
}

TEST(WorkingTest, CheckWorkingTable) {
  struct Case {
    bool working, async;
    int code;
  } cases[] = {{false, false, 0}, {false, true, 0}, {true, true, 1122}, {true, false, 4100}};
  for (const auto& c : cases) {
    IS_WORKING = c.working;
    config::IS_DOING_ASYNC.store(c.async);
    auto r = CheckWorking({});
    if (c.code == 0) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Code, c.code);
    }
  }
  IS_WORKING = false;
  config::IS_DOING_ASYNC.store(false);
  auto r = (IS_WORKING = true, CheckWorking({}));
  EXPECT_EQ(r.error().Message,
            "We can't do this operation now. Another task is running. Please wait unitl it finishes and try again");
  IS_WORKING = false;
}

TEST(WorkingTest, TwoGuardedTasksAtOnceExactlyOneRuns) {
  for (int round = 0; round < 50; round++) {
    std::atomic<int> won{0}, refused{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    std::vector<WorkingLease> leases(2);
    for (int i = 0; i < 2; i++) {
      ts.emplace_back([&, i] {
        while (!go) {
        }
        auto l = AcquireWorking({});
        if (l) {
          won++;
          leases[i] = std::move(*l);
        } else {
          refused++;
        }
      });
    }
    go = true;
    for (auto& t : ts) t.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(refused.load(), 1);
    EXPECT_TRUE(IS_WORKING.load());
    leases.clear();  // the holder ends, whatever way: the flag is released
    EXPECT_FALSE(IS_WORKING.load());
  }
}

TEST(DecodeTest, DecoderTextNeverQuotesTheBody) {
  // The text is logged ("err=..."): the body's strings (coin data, passwords) stay out of it.
  for (const char* body : {"{\"data\":\"c2VjcmV0LWNvaW4tZGF0YQ==\n\"}", "{\"password\":\"hunter2secret",
                           "{\"password\":hunter2secret}", "[\"hunter2secret\" \"x\"]"}) {
    auto r = DecodeJson<Rec>(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().Code, 4110);
    EXPECT_EQ(r.error().Message.find("c2VjcmV0"), std::string::npos) << r.error().Message;
    EXPECT_EQ(r.error().Message.find("hunter2"), std::string::npos) << r.error().Message;
    EXPECT_NE(r.error().Message.find("parse error"), std::string::npos) << r.error().Message;
  }
}

// A body whose values would cost far more built than as text is refused before anything is built;
// bodies within the bounds decode as before, and what follows the first value is still ignored.
TEST(DecodeTest, BodiesBeyondTheDepthOrValueBoundsAreRefusedUnbuilt) {
  std::string many = "[";
  for (uint64_t i = 0; i < kMaxRequestJsonValues; i++) many += "[],";
  many += "[]]";
  std::string deep = std::string(kMaxRequestJsonDepth + 1, '[') + std::string(kMaxRequestJsonDepth + 1, ']');
  std::string deepOk = std::string(kMaxRequestJsonDepth, '[') + std::string(kMaxRequestJsonDepth, ']');
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // nullptr = decodes
  } cases[] = {
      {"a million and more empty arrays", many, "more than 1048576 values"},
      {"nesting one level too deep", deep, "deeper than 64 levels"},
      {"nesting at the bound", deepOk, nullptr},
      {"a long string is one value", "\"" + std::string(1 << 20, 'a') + "\"", nullptr},
      {"text after the first value is not counted", "{}" + many, nullptr},
  };
  for (const auto& c : cases) {
    auto r = ParseFirst(c.body);
    if (!c.error) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Code, 4110) << c.name;
    EXPECT_NE(r.error().Message.find(c.error), std::string::npos) << c.name << ": " << r.error().Message;
  }
}

TEST(AmountTest, CoinsToUnitsRoundsEveryAllowedAmount) {
  const struct {
    double coins;
    uint64_t units;
  } cases[] = {
      {0.29, 29'000'000},
      {1e-08, 1},
      {1e+07, 1'000'000'000'000'000},
      {1e+11, 10'000'000'000'000'000'000u},  // the largest exchange amount, beyond a signed 64-bit count
      {-1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(zm::api::CoinsToUnits(c.coins), c.units) << c.coins;
}
