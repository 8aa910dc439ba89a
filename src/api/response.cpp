/*
 * Builds the reply envelopes, from a JSON tree or from text streamed by a callback. Errors also
 * carry HTTP status 200, so clients must look at the envelope's status field.
 */
#include "api/response.hpp"
#include "api/responsetext.hpp"

namespace zm::api {

std::string EnvelopeText(const Json& payload, std::string_view status) {
  Json env;
  env["payload"] = payload;
  env["status"] = std::string(status);
  return Dump(env) + "\n";
}

Json ErrorJson(const ProgramError& e) {
  Json j;
  j["code"] = e.Code;
  j["message"] = e.Message;
  if (e.Details.empty()) {
    j["details"] = nullptr;
  } else {
    j["details"] = e.Details;
  }
  return j;
}

void ErrorResponse(const Context& ctx, Reply& w, const ProgramError& e) {
  logger::L(ctx).Debugf("Response Error {}", e.Error());
  w.status = 200;
  w.body = EnvelopeText(ErrorJson(e), "error");
}

namespace {
constexpr std::string_view kNonFiniteText = "Failed to encode output JSON: json: unsupported value: NaN or Inf";
}

void SuccessResponseWriter(const Context& ctx, Reply& w, const std::function<void(utils::JsonWriter&)>& write) {
  std::string body = "{\"payload\":";
  utils::JsonWriter jw(body);
  // The callback appends its value straight after the opening text in body, so it must write
  // exactly one JSON value.
  write(jw);
  // Known only after writing; the partial body is then dropped and an error sent instead.
  if (jw.NonFinite()) {
    ErrorResponse(ctx, w, perror::New(4109, std::string(kNonFiniteText)));
  } else {
    // Key order and the final newline match EnvelopeText.
    body += ",\"status\":\"success\"}\n";
    w.status = 200;
    w.body = std::move(body);
  }
  logger::L(ctx).Debug("Response successfull");
}

void SuccessResponseJson(const Context& ctx, Reply& w, const Json& payload) {
  if (HasNonFinite(payload)) {
    ErrorResponse(ctx, w, perror::New(4109, std::string(kNonFiniteText)));
  } else {
    w.status = 200;
    w.body = EnvelopeText(payload, "success");
  }
  logger::L(ctx).Debug("Response successfull");
}

}  // namespace zm::api
