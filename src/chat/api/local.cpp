/*
 * Answers a stored conversation by validating the request, loading the messages, stripping their
 * prefixes in place and converting them to a JSON array.
 */
#include "chat/api/local.hpp"

#include "api/response.hpp"
#include "chat/api/reply.hpp"

namespace zm::chat::api {

Result<> FromJson(zm::api::ObjectReader& r, GetLocalMessagesRequest& q) {
  if (auto e = r.Get("to", q.Sn); !e) return e;
  return r.Get("conversation_id", q.ConversationID);
}

zm::api::ValidationErrors GetLocalMessagesRequest::Validate() const {
  zm::api::ValidationErrors v;
  // Only the serial number is checked. A conversation_id of 0 passes, unlike in an AI post.
  v.Check("to", zm::api::Required(int64_t(Sn)));
  if (!v.Has("to")) v.Check("to", zm::api::ValidateSn(Sn));
  return v;
}

void StripPrefixes(std::vector<messages::LocalMessage>& list) {
  constexpr std::string_view kUser = "user: ", kAssistant = "assistant: ";
  for (auto& m : list) {
    // The direction picks the prefix, so a sent text that begins with "assistant: " stays whole.
    // One leading copy is removed, and later ones in the text remain.
    const std::string_view p = m.IsOutgoing ? kUser : kAssistant;
    if (m.Message.starts_with(p)) m.Message.erase(0, p.size());
  }
}

void GetLocalMessagesReq(const zm::api::Request& r, zm::api::Reply& w) {
  const Context& ctx = r.ctx;
  logger::L(ctx).Debug("Get Messages Request");
  GetLocalMessagesRequest req;
  if (!Decode(r, w, req)) return;
  auto list = messages::GetLocal(ctx, req.Sn, req.ConversationID);
  if (!list) return zm::api::ErrorResponse(ctx, w, list.error());
  // Must run before the loop below, which copies the texts into the reply.
  StripPrefixes(*list);
  zm::api::Json out = zm::api::Json::array();
  for (const auto& m : *list) out.push_back(m);
  zm::api::SuccessResponseJson(ctx, w, out);
}

}  // namespace zm::chat::api
