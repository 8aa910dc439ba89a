/*
 * Serves the contact routes: each change is parsed, validated and only then passed to the contacts
 * layer, so a refused request stores nothing. Renames and deletions take their serial number from
 * the path through ContactSnFromPath and then put it through the same CheckSn rule as a creation.
 * Rule failures are answered by Refuse, other failures by ErrorResponse.
 */
#include "chat/api/contacts.hpp"

#include <charconv>

#include "api/response.hpp"
#include "chat/api/reply.hpp"
#include "chat/contacts/contacts.hpp"

namespace zm::chat::api {

namespace {

using zm::api::ErrorResponse;
using zm::api::Required;
using zm::api::SuccessResponse;
using zm::api::ValidationErrors;

// A contact record that fails its rules: logged, and answered with the validation object.
void Refuse(const Context& ctx, zm::api::Reply& w, const ValidationErrors& v) {
  logger::L(ctx).Errorf("Failed to validate contact: {}", v.Text());
  ValidationErrorResponse(ctx, w, v);
}

// The serial-number field: required, then in the coin range.
void CheckSn(ValidationErrors& v, const std::string& key, uint32_t sn) {
  v.Check(key, Required(int64_t(sn)));
  // A serial number of 0 is reported as blank only; the range test would add a second complaint
  // about the same field.
  if (!v.Has(key)) v.Check(key, zm::api::ValidateSn(sn));
}

}  // namespace

Result<> FromJson(zm::api::ObjectReader& r, CreateContactRequest& q) {
  if (auto e = r.Get("codename", q.CodeName); !e) return e;
  if (auto e = r.Get("sn", q.Sn); !e) return e;
  return r.Get("secret", q.Secret);
}

ValidationErrors CreateContactRequest::Validate() const {
  ValidationErrors v;
  v.Check("codename", Required(CodeName));
  // The format rules run only on a value that is present, here and for the secret below.
  if (!v.Has("codename")) v.Check("codename", zm::api::ValidateContactCodeName(CodeName));
  CheckSn(v, "sn", Sn);
  v.Check("secret", Required(Secret));
  if (!v.Has("secret")) v.Check("secret", zm::api::ValidateSecret(Secret));
  return v;
}

// The body's serial number is not read, so Sn stays 0 until UpdateContactReq fills it from the
// path.
Result<> FromJson(zm::api::ObjectReader& r, UpdateContactRequest& q) {
  if (auto e = r.Get("newnickname", q.NewCodeName); !e) return e;
  return r.Get("secret", q.Secret);
}

ValidationErrors UpdateContactRequest::Validate() const {
  ValidationErrors v;
  CheckSn(v, "sn", Sn);
  // An empty name or secret passes, as neither is required in a rename; one that is given must
  // meet the same rules as in a creation.
  if (!NewCodeName.empty()) v.Check("newnickname", zm::api::ValidateContactCodeName(NewCodeName));
  if (!Secret.empty()) v.Check("secret", zm::api::ValidateSecret(Secret));
  return v;
}

ValidationErrors DeleteContactRequest::Validate() const {
  ValidationErrors v;
  CheckSn(v, "sn", Sn);
  return v;
}

// The sign is taken off first and the digits are then read as a 64-bit number, so a value too
// large for 32 bits is seen and refused instead of being cut.
Result<uint32_t> ContactSnFromPath(const std::optional<std::string>& v) {
  if (!v || v->empty()) return Fail(4121, "Contact SN Missing");
  std::string_view s = *v;
  const bool neg = s.front() == '-';
  // One sign at most is removed. A second one, as in "+-5", stays and fails the parse, since
  // from_chars takes no sign for an unsigned type.
  if (s.front() == '+' || neg) s.remove_prefix(1);
  uint64_t n = 0;
  // p must reach the end, or "12a" would pass as 12. A lone "-" leaves nothing to parse and is
  // refused as well.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Only the digits of a number that fits: the low 32 bits of a larger one would name another
  // contact.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || n > (neg ? 0x80000000ull : 0xFFFFFFFFull))
    return Fail(4121, "Contact SN is incorrect");
  // ~n + 1 is the two's complement negation: "-5" gives 2^64 - 5, whose low 32 bits are
  // 4294967291.
  return static_cast<uint32_t>(neg ? ~n + 1 : n);
}

void ContactsReq(const zm::api::Request& r, zm::api::Reply& w) {
  const Context& ctx = r.ctx;
  auto list = contacts::ListContacts(ctx, false);
  if (!list) return ErrorResponse(ctx, w, list.error());
  zm::api::Json out = zm::api::Json::array();
  for (const auto& c : *list) out.push_back(c);
  zm::api::SuccessResponseJson(ctx, w, out);
}

void CreateContactReq(const zm::api::Request& r, zm::api::Reply& w) {
  const Context& ctx = r.ctx;
  auto req = zm::api::DecodeJson<CreateContactRequest>(r.body);
  // The parser's own error is replaced by this fixed text, so the client does not learn which
  // field failed.
  if (!req) return ErrorResponse(ctx, w, perror::New(4110, "Failed to parse Input JSON"));
  if (auto v = req->Validate(); !v.Empty()) return Refuse(ctx, w, v);
  if (auto e = contacts::CreateContact(ctx, {req->CodeName, req->Sn, req->Secret}); !e)
    return ErrorResponse(ctx, w, e.error());
  SuccessResponse(ctx, w, zm::api::DummyPayload{});
}

void DeleteContactReq(const zm::api::Request& r, zm::api::Reply& w) {
  const Context& ctx = r.ctx;
  // Text that is no number answers 4121 here, while a well-formed "0" gets through and is refused
  // by Validate with the validation object.
  auto sn = ContactSnFromPath(r.Var("sn"));
  if (!sn) return ErrorResponse(ctx, w, sn.error());
  DeleteContactRequest req{*sn};
  if (auto v = req.Validate(); !v.Empty()) return Refuse(ctx, w, v);
  if (auto e = contacts::DeleteContact(ctx, req.Sn); !e) return ErrorResponse(ctx, w, e.error());
  SuccessResponse(ctx, w, zm::api::DummyPayload{});
}

void UpdateContactReq(const zm::api::Request& r, zm::api::Reply& w) {
  const Context& ctx = r.ctx;
  logger::L(ctx).Debug("Update Contact Request");
  auto sn = ContactSnFromPath(r.Var("sn"));
  if (!sn) return ErrorResponse(ctx, w, sn.error());
  auto req = zm::api::DecodeJson<UpdateContactRequest>(r.body);
  if (!req) return ErrorResponse(ctx, w, perror::New(4110, "Failed to parse Input JSON"));
  // Must come before Validate, which would otherwise refuse the default 0 as blank.
  req->Sn = *sn;
  if (auto v = req->Validate(); !v.Empty()) return Refuse(ctx, w, v);
  // The body's secret is checked above and goes no further: a rename keeps the stored secret.
  if (auto e = contacts::UpdateContact(ctx, {req->Sn, req->NewCodeName}); !e) return ErrorResponse(ctx, w, e.error());
  SuccessResponse(ctx, w, zm::api::DummyPayload{});
}

}  // namespace zm::chat::api
