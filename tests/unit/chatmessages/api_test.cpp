// The message and file endpoints' answers to bodies that do not decode or fail their rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/api/messages.hpp"

namespace zm::chat::api {
namespace {

using nlohmann::json;

// Calls a handler directly, with no router or socket in between, and returns its parsed reply
// body. A refused request is still answered with status 200, so the tests must look for the
// failure in the body's "status" and "payload".
json Answer(void (*handler)(const zm::api::Request&, zm::api::Reply&), const std::string& body) {
  zm::api::Request r;
  r.method = "POST";
  r.body = body;
  zm::api::Reply w;
  handler(r, w);
  EXPECT_EQ(w.status, 200);
  return json::parse(w.body);
}

TEST(ChatMessageRoutes, ValidationObjects) {
  using H = void (*)(const zm::api::Request&, zm::api::Reply&);
  // Payloads are compared whole, so one field too many fails like one too few. Header lists are
  // keyed by index as text, and an entry that passes, such as the first of the three, gets no key.
  // A zero number counts as blank; 16777217 is 2^24 + 1.
  struct Case {
    const char* what;
    H handler;
    std::string body;
    json payload;
  } cases[] = {
      {"post: both blank", PostMessageReq, R"({"to":0,"message":""})",
       {{"message", "cannot be blank"}, {"to", "cannot be blank"}}},
      {"post: out of range", PostMessageReq, R"({"to":16777217,"message":"x"})",
       {{"to", "Sn must be withing a coin SN range"}}},
      {"file: no path", PostFileReq, R"({"to":5})", {{"path", "cannot be blank"}}},
      {"get: no headers", GetMessagesReq, R"({"headers":[]})", {{"headers", "cannot be blank"}}},
      {"get: by index", GetMessagesReq,
       R"({"headers":[{"id":1,"length":5,"from":7},{"id":0,"length":0,"from":7},{"id":2,"length":1,"from":0}]})",
       {{"headers", {{"1", {{"id", "cannot be blank"}, {"length", "cannot be blank"}}}, {"2", {{"from", "cannot be blank"}}}}}}},
      {"file get: nested", GetFileReq, R"({"header":{"id":3,"length":9,"from":16777217}})",
       {{"header", {{"from", "Sn must be withing a coin SN range"}}}}},
      {"file get: missing", GetFileReq, R"({})",
       {{"header", {{"from", "cannot be blank"}, {"id", "cannot be blank"}, {"length", "cannot be blank"}}}}},
  };
  for (const auto& c : cases) {
    auto j = Answer(c.handler, c.body);
    EXPECT_EQ(j["status"], "error") << c.what;
    EXPECT_EQ(j["payload"], c.payload) << c.what << ": " << j.dump();
  }
}

// These bodies fail before any field rule runs, so the payload is one fixed code and message
// instead of an object keyed by field. The numbers sit just outside their types: -1 is below zero,
// 4294967296 is 2^32 and 65536 is 2^16.
TEST(ChatMessageRoutes, BodiesThatDoNotDecode) {
  using H = void (*)(const zm::api::Request&, zm::api::Reply&);
  for (auto [handler, body] : std::initializer_list<std::pair<H, const char*>>{
           {PostMessageReq, R"({"to":-1,"message":"x"})"},
           {PostMessageReq, ""},
           {PostFileReq, R"({"to":"5","path":"/x"})"},
           {GetMessagesReq, R"({"headers":[{"id":4294967296,"length":1,"from":5}]})"},
           {GetFileReq, R"({"header":{"conversation_id":65536}})"},
       }) {
    auto j = Answer(handler, body);
    EXPECT_EQ(j["status"], "error") << body;
    EXPECT_EQ(j["payload"]["code"], 4110) << body;
    EXPECT_EQ(j["payload"]["message"], "Failed to parse Input JSON") << body;
  }
}

}  // namespace
}  // namespace zm::chat::api
