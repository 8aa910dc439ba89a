/*
 * Decodes base64 coin data from a JSON body and answers with the coins as a list, all within the
 * request. Each stage has its own error code: 4110 for the body, 4121 for the rules, 4122 for
 * base64 and 4123 for the unpacking.
 */
#include "api/unpack.hpp"

#include "api/response.hpp"
#include "unpacker/unpacker.hpp"
#include "utils/utils.hpp"

namespace zm::api {

Result<> FromJson(ObjectReader& r, UnpackRequest& q) { return r.Get("data", q.Data); }

Result<> UnpackRequest::Validate() const {
  ValidationErrors v;
  v.Check("data", Required(Data));
  if (!Data.empty()) v.Check("data", utils::IsStdBase64(Data) ? Result<>{} : RuleFail("must be encoded in Base64"));
  return v.ToResult();
}

void UnpackReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  auto req = DecodeJson<UnpackRequest>(r.body);
  if (!req) return ErrorResponse(ctx, w, perror::New(4110, "Failed to parse Input JSON"));
  if (auto v = req->Validate(); !v) return ErrorResponse(ctx, w, v.error());
  auto bytes = utils::DecodeStdBase64(req->Data);
  if (!bytes) return ErrorResponse(ctx, w, perror::New(4122, "Failed to decode base64: " + bytes.error().Message));
  auto coins = unpacker::MainUnpacker::New().Unpack(ctx, *bytes);
  if (!coins) return ErrorResponse(ctx, w, perror::New(4123, "Failed to unpack: " + coins.error().Message));
  // Starts as an explicit array, so a result without coins is answered as [] and not as null.
  Json list = Json::array();
  for (const auto& c : *coins) list.push_back(c.ToJson());
  SuccessResponseJson(ctx, w, list);
}

}  // namespace zm::api
