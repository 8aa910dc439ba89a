/*
 * Serves the AI chat routes by calling the messages layer and turning its result or its error into
 * the reply. Posting and fetching first go through Decode and then CheckReady, so a bad request is
 * refused before the coin's status matters. Polling and listing take no body and skip both steps.
 */
#include "chat/api/ai.hpp"

#include "api/response.hpp"
#include "chat/api/messages.hpp"
#include "chat/api/reply.hpp"
#include "chat/loftravaults/loftravaults.hpp"
#include "chat/messages/ai.hpp"

namespace zm::chat::api {

namespace {

using zm::api::ErrorResponse;
using zm::api::Json;

// Posting and fetching wait for the identity coin's start-up check; its failure holds for the run.
Result<> CheckReady() {
  // Nothing blocks here: until the status is "done" the request fails with 4100 and the client has
  // to ask again. A status other than "done" or "error" counts as still running.
  const auto c = loftravaults::CheckingStatus();
  if (c.Status == "done") return {};
  if (c.Status == "error") return Fail(4100, c.Details);
  return Fail(4100, "We are initializing the NOVKA and doing the Health Check of your coin. Please wait...");
}

Json List(const auto& items) {
  // Starting from an array makes an empty list answer [] and not null.
  Json out = Json::array();
  for (const auto& i : items) out.push_back(i);
  return out;
}

}  // namespace

Result<> FromJson(zm::api::ObjectReader& r, AIPostMessageRequest& q) {
  if (auto e = r.Get("to", q.Sn); !e) return e;
  if (auto e = r.Get("conversation_id", q.ConversationID); !e) return e;
  return r.Get("message", q.Message);
}

zm::api::ValidationErrors AIPostMessageRequest::Validate() const {
  zm::api::ValidationErrors v;
  v.Check("to", zm::api::Required(int64_t(Sn)));
  // The range is tested only for a number that is not 0, so a blank recipient is reported as blank
  // and not also as out of range.
  if (!v.Has("to")) v.Check("to", zm::api::ValidateChatSn(Sn));
  // 0 counts as blank, so a post must name a conversation.
  v.Check("conversation_id", zm::api::Required(int64_t(ConversationID)));
  v.Check("message", zm::api::Required(Message));
  return v;
}

std::string StripAssistant(std::string text) {
  constexpr std::string_view kAssistant = "assistant: ";
  // The prefix is 11 bytes long, so a text of nothing else becomes empty. Of a repeated prefix
  // only the first copy goes.
  if (text.size() > 10 && text.starts_with(kAssistant)) text.erase(0, kAssistant.size());
  return text;
}

void AIPollMessagesReq(const zm::api::Request& r, zm::api::Reply& w) {
  const Context& ctx = r.ctx;
  auto list = messages::AIPoll(ctx);
  if (!list) return ErrorResponse(ctx, w, list.error());
  zm::api::SuccessResponseJson(ctx, w, List(*list));
}

void AIPostMessageReq(const zm::api::Request& r, zm::api::Reply& w) {
  const Context& ctx = r.ctx;
  logger::L(ctx).Debug("Post message");
  AIPostMessageRequest req;
  if (!Decode(r, w, req)) return;
  if (auto ready = CheckReady(); !ready) return ErrorResponse(ctx, w, ready.error());
  if (auto p = messages::AIPost(ctx, req.Sn, req.Message, req.ConversationID); !p)
    return ErrorResponse(ctx, w, p.error());
  // This only confirms the post; the answer text is not part of the reply.
  zm::api::SuccessResponseJson(ctx, w, Json("OK"));
}

void AIGetMessagesReq(const zm::api::Request& r, zm::api::Reply& w) {
  const Context& ctx = r.ctx;
  logger::L(ctx).Debug("Get Messages Request");
  GetMessagesRequest req;
  if (!Decode(r, w, req)) return;
  if (auto ready = CheckReady(); !ready) return ErrorResponse(ctx, w, ready.error());
  auto list = messages::AIGet(ctx, req.Headers);
  if (!list) return ErrorResponse(ctx, w, list.error());
  Json out = Json::array();
  for (auto& m : *list) {
    // Done on the message itself, before the conversion below copies its text into the JSON.
    m.Data = StripAssistant(std::move(m.Data));
    Json j = m;
    j["Raw"] = nullptr;  // an answer comes whole from one server: no stripes
    out.push_back(std::move(j));
  }
  zm::api::SuccessResponseJson(ctx, w, out);
}

void AIListConversationsReq(const zm::api::Request& r, zm::api::Reply& w) {
  const Context& ctx = r.ctx;
  logger::L(ctx).Debug("List Conversations Request");
  auto list = messages::ListConversations(ctx);
  if (!list) return ErrorResponse(ctx, w, list.error());
  zm::api::SuccessResponseJson(ctx, w, List(*list));
}

}  // namespace zm::chat::api
