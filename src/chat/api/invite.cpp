/*
 * Serves both sides of a chat invitation. Each route reads the same body through
 * ReadInviteRequest, calls the invite layer for the shared secret, and stores a contact under the
 * given nickname. The contact comes second because it needs that secret, and the success reply
 * goes out only once it is stored.
 */
#include "chat/api/invite.hpp"

#include "api/json.hpp"
#include "api/response.hpp"
#include "api/validation.hpp"
#include "chat/api/reply.hpp"
#include "chat/contacts/contacts.hpp"
#include "chat/invite/invite.hpp"

namespace zm::chat::api {

namespace {

using zm::api::ErrorResponse;

// One body serves both routes: the nickname is the caller's own name for the partner, and the code
// is handed to the invite layer.
struct InviteRequest {
  std::string NickName;
  std::string Code;
};

Result<> FromJson(zm::api::ObjectReader& r, InviteRequest& q) {
  if (auto e = r.Get("nickname", q.NickName); !e) return e;
  return r.Get("code", q.Code);
}

// The body decoded and validated; false when the answer has been written.
bool ReadInviteRequest(const Context& ctx, const zm::api::Request& r, zm::api::Reply& w, InviteRequest& out) {
  auto req = zm::api::DecodeJson<InviteRequest>(r.body);
  if (!req) {
    // The parser's detail goes to the debug log only; the client gets the fixed text below.
    logger::L(ctx).Debugf("err={}", req.error().Message);
    ErrorResponse(ctx, w, perror::New(4110, "Failed to parse Input JSON"));
    return false;
  }
  zm::api::ValidationErrors errs;
  errs.Check("code", zm::api::ValidateTransmitCode(req->Code));
  errs.Check("nickname", zm::api::Required(req->NickName));
  errs.Check("nickname", zm::api::ValidateContactCodeName(req->NickName));
  if (!errs.Empty()) {
    logger::L(ctx).Errorf("Failed to validate request: {}", errs.Text());
    ValidationErrorResponse(ctx, w, errs);
    return false;
  }
  // out is filled only on success, so on false the caller must return without using it or writing
  // a second reply.
  out = std::move(*req);
  return true;
}

}  // namespace

void InviteReq(const zm::api::Request& r, zm::api::Reply& w) {
  const Context& ctx = r.ctx;
  logger::L(ctx).Debug("Chat Invite Request");
  InviteRequest req;
  if (!ReadInviteRequest(ctx, r, w, req)) return;
  // If storing the contact fails after this, the client gets that error and not the new code.
  auto made = invite::Invite(ctx, req.Code);
  if (!made) return PassThroughErrorResponse(ctx, w, made.error());
  // The pending contact: the secret, and no serial number until the partner's first message.
  if (auto c = contacts::CreateContact(ctx, {req.NickName, 0, made->Secret}); !c) return ErrorResponse(ctx, w, c.error());
  zm::api::SuccessResponseJson(ctx, w, zm::api::Json(made->Code));
}

void InviteAcceptReq(const zm::api::Request& r, zm::api::Reply& w) {
  const Context& ctx = r.ctx;
  logger::L(ctx).Debug("Chat Invite Accept Request");
  InviteRequest req;
  if (!ReadInviteRequest(ctx, r, w, req)) return;
  auto got = invite::InviteAccept(ctx, req.Code);
  if (!got) return ErrorResponse(ctx, w, got.error());
  // Unlike the pending contact of InviteReq, this one has its serial number from the start, as the
  // acceptance returns it with the secret.
  if (auto c = contacts::CreateContact(ctx, {req.NickName, got->Sn, got->Secret}); !c) return ErrorResponse(ctx, w, c.error());
  zm::api::SuccessResponseJson(ctx, w, zm::api::Json("OK"));
}

}  // namespace zm::chat::api
