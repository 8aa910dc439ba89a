// The reply envelope of every API route: {"payload":...,"status":"success"|"error"} and a newline,
// HTTP status 200.
#pragma once

#include <exception>
#include <string>

#include "api/http.hpp"
#include "api/json.hpp"
#include "logger/logger.hpp"
#include "perror/perror.hpp"

namespace zm::api {

// The payload of a success that carries nothing: an empty object.
struct DummyPayload {};
inline void to_json(Json& j, const DummyPayload&) { j = Json::object(); }

// The envelope's exact text for a payload already in JSON form.
std::string EnvelopeText(const Json& payload, std::string_view status);

// The error's JSON form: {"code","message","details"} ("details" null when there are none).
Json ErrorJson(const ProgramError& e);

// Writes the error envelope with the error as payload; logs "Response Error ...".
void ErrorResponse(const Context& ctx, Reply& w, const ProgramError& e);

// Writes the success envelope with the payload already in JSON form. A payload without a JSON
// form (a non-finite number) is answered 4109 instead.
void SuccessResponseJson(const Context& ctx, Reply& w, const Json& payload);

// Writes the success envelope with an empty object as payload.
inline void SuccessResponse(const Context& ctx, Reply& w) { SuccessResponseJson(ctx, w, Json::object()); }

// Writes the success envelope with any payload that has a JSON form (to_json).
template <class T>
void SuccessResponse(const Context& ctx, Reply& w, const T& payload) {
  Json j;
  try {
    j = payload;
  } catch (const std::exception& e) {
    ErrorResponse(ctx, w, perror::New(4109, std::string("Failed to encode output JSON: ") + e.what()));
    logger::L(ctx).Debug("Response successfull");
    return;
  }
  SuccessResponseJson(ctx, w, j);
}

}  // namespace zm::api
