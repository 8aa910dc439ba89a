/*
 * Serves the routes that poll, send and fetch chat messages and files. Except for polling, which
 * takes no body, each handler runs Decode on its request type, calls the messages layer and
 * converts the result to JSON. The header rules in ValidateMessageHeader are shared by the message
 * list and the single file header, so a change there affects both.
 */
#include "chat/api/messages.hpp"

#include "api/response.hpp"
#include "chat/api/reply.hpp"
#include "utils/utils.hpp"

namespace zm::chat::messages {

// Stands in the header type's own namespace, where argument-dependent lookup on a MessageHeader
// finds it. Reading stops at the first field that fails.
Result<> FromJson(zm::api::ObjectReader& r, MessageHeader& h) {
  if (auto e = r.Get("id", h.ID); !e) return e;
  if (auto e = r.Get("length", h.Length); !e) return e;
  if (auto e = r.Get("from", h.From); !e) return e;
  if (auto e = r.Get("conversation_id", h.ConversationID); !e) return e;
  return r.Get("novka_idx", h.NovkaIDX);
}

}  // namespace zm::chat::messages

namespace zm::chat::api {

namespace {

using zm::api::ErrorResponse;
using zm::api::Json;
using zm::api::Required;
using zm::api::ValidationErrors;

// A required recipient: "cannot be blank" for 0, then the serial-number range.
void CheckTo(ValidationErrors& v, uint32_t sn) {
  v.Check("to", Required(int64_t{sn}));
  // Skipped for 0, so that a missing recipient gives one error and not two.
  if (!v.Has("to")) v.Check("to", zm::api::ValidateSn(sn));
}

Json Stripes(const fs::Chunks& stripes) {
  Json out = Json::array();
  // A stripe may hold arbitrary bytes, which a JSON string cannot carry, hence base64. The order
  // of the stripes is kept.
  for (const auto& s : stripes) out.push_back(utils::EncodeStdBase64(s));
  return out;
}

}  // namespace

// conversation_id and novka_idx are not checked, so 0 is accepted for both, while an id, sender or
// length of 0 is refused as blank.
void ValidateMessageHeader(const messages::MessageHeader& h, ValidationErrors& v) {
  v.Check("id", Required(int64_t{h.ID}));
  v.Check("from", Required(int64_t{h.From}));
  if (!v.Has("from")) v.Check("from", zm::api::ValidateSn(h.From));
  v.Check("length", Required(int64_t{h.Length}));
}

Result<> FromJson(zm::api::ObjectReader& r, PostMessageRequest& q) {
  if (auto e = r.Get("to", q.Sn); !e) return e;
  return r.Get("message", q.Message);
}

ValidationErrors PostMessageRequest::Validate() const {
  ValidationErrors v;
  CheckTo(v, Sn);
  v.Check("message", Required(Message));
  return v;
}

Result<> FromJson(zm::api::ObjectReader& r, GetMessagesRequest& q) { return r.Get("headers", q.Headers); }

ValidationErrors GetMessagesRequest::Validate() const {
  ValidationErrors v;
  // An empty list is an error of its own, since the check of each header below would find nothing
  // to refuse in it.
  v.Check("headers", zm::api::RequiredList(Headers.size()));
  v.Each("headers", Headers, [](const messages::MessageHeader& h, ValidationErrors& e) { ValidateMessageHeader(h, e); });
  return v;
}

Result<> FromJson(zm::api::ObjectReader& r, PostFileRequest& q) {
  if (auto e = r.Get("to", q.Sn); !e) return e;
  return r.Get("path", q.Filepath);
}

ValidationErrors PostFileRequest::Validate() const {
  ValidationErrors v;
  CheckTo(v, Sn);
  // Only a blank path is refused here; whether the file exists is not looked at.
  v.Check("path", Required(Filepath));
  return v;
}

Result<> FromJson(zm::api::ObjectReader& r, GetFileRequest& q) { return r.Get("header", q.Header); }

ValidationErrors GetFileRequest::Validate() const {
  // The header's errors are gathered apart so that they can be nested under "header" with their
  // own field names. They are added only when there are some, so a good header leaves v empty and
  // the request passes.
  ValidationErrors v, inner;
  ValidateMessageHeader(Header, inner);
  if (!inner.Empty()) v.AddNested("header", std::move(inner));
  return v;
}

void PollMessagesReq(const zm::api::Request& r, zm::api::Reply& w) {
  auto list = messages::Poll(r.ctx);
  if (!list) return ErrorResponse(r.ctx, w, list.error());
  Json out = Json::array();
  for (const auto& h : *list) out.push_back(h);
  zm::api::SuccessResponseJson(r.ctx, w, out);
}

void PostMessageReq(const zm::api::Request& r, zm::api::Reply& w) {
  logger::L(r.ctx).Debug("Post message");
  PostMessageRequest req;
  if (!Decode(r, w, req)) return;
  auto stripes = messages::Post(r.ctx, req.Sn, req.Message);
  if (!stripes) return ErrorResponse(r.ctx, w, stripes.error());
  // The sender gets back the stripes that Post returned, as a list of base64 strings and not as a
  // message object.
  zm::api::SuccessResponseJson(r.ctx, w, Stripes(*stripes));
}

void GetMessagesReq(const zm::api::Request& r, zm::api::Reply& w) {
  logger::L(r.ctx).Debug("Get Messages Request");
  GetMessagesRequest req;
  if (!Decode(r, w, req)) return;
  // The headers come from the client, which names the messages it wants; one failure from Get
  // answers an error for the whole list.
  auto list = messages::Get(r.ctx, req.Headers);
  if (!list) return ErrorResponse(r.ctx, w, list.error());
  Json out = Json::array();
  for (const auto& m : *list) out.push_back(m);
  zm::api::SuccessResponseJson(r.ctx, w, out);
}

void PostFileReq(const zm::api::Request& r, zm::api::Reply& w) {
  logger::L(r.ctx).Debug("Post File Request");
  PostFileRequest req;
  if (!Decode(r, w, req)) return;
  // The request carries the file's path and not its content. The reply has the same form as for a
  // posted message.
  auto stripes = messages::PostFile(r.ctx, req.Sn, req.Filepath);
  if (!stripes) return ErrorResponse(r.ctx, w, stripes.error());
  zm::api::SuccessResponseJson(r.ctx, w, Stripes(*stripes));
}

void GetFileReq(const zm::api::Request& r, zm::api::Reply& w) {
  logger::L(r.ctx).Debug("Get File Request");
  GetFileRequest req;
  if (!Decode(r, w, req)) return;
  auto m = messages::GetFile(r.ctx, req.Header);
  if (!m) return ErrorResponse(r.ctx, w, m.error());
  // One header gives one message, so the reply is a single object where GetMessagesReq answers an
  // array.
  zm::api::SuccessResponseJson(r.ctx, w, Json(*m));
}

}  // namespace zm::chat::api
