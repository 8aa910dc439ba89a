#include "chat/api/settings.hpp"

#include "api/json.hpp"
#include "api/response.hpp"
#include "chat/api/reply.hpp"
#include "chat/loftravaults/loftravaults.hpp"
#include "chatnovka/echo.hpp"

namespace zm::chat::api {

namespace {

using zm::api::ErrorResponse;
using zm::api::SuccessResponse;

// The settings record has no fields: any object (or null) is taken, its keys ignored.
struct UpdateSettingsRequest {};
Result<> FromJson(zm::api::ObjectReader&, UpdateSettingsRequest&) { return {}; }

}  // namespace

void EchoCall::Run(const Context& ctx) {
  auto echo = chatnovka::NewEcho(ProgressChannel);
  auto out = echo.Run(ctx);
  nlohmann::ordered_json j = out;
  SendResultJson(j);
}

void EchoReq(const zm::api::Request& r, zm::api::Reply& w) {
  const Context& ctx = r.ctx;
  auto t = tasks::CreateTask(ctx);
  if (!t) return ErrorResponse(ctx, w, t.error());
  auto call = std::make_shared<EchoCall>();
  call->ProgressChannel = (*t)->ProgressChannel;
  auto record = (*t)->ToJson();
  (*t)->Run(ctx, std::shared_ptr<tasks::Runnable>(call));
  zm::api::SuccessResponseJson(ctx, w, record);
}

void SettingsReq(const zm::api::Request& r, zm::api::Reply& w) {
  const Context& ctx = r.ctx;
  auto coin = loftravaults::GetMyIDCoin(ctx);
  if (!coin) return PassThroughErrorResponse(ctx, w, coin.error());
  zm::api::SuccessResponseJson(ctx, w, zm::api::Json{{"sn", coin->Sn}});
}

void UpdateSettingsReq(const zm::api::Request& r, zm::api::Reply& w) {
  const Context& ctx = r.ctx;
  auto req = zm::api::DecodeJson<UpdateSettingsRequest>(r.body);
  if (!req) {
    logger::L(ctx).Debugf("err={}", req.error().Message);
    return ErrorResponse(ctx, w, perror::New(4110, "Failed to parse Input JSON"));
  }
  SuccessResponse(ctx, w, zm::api::DummyPayload{});
}

}  // namespace zm::chat::api
