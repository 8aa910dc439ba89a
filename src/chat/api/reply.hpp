// The answers of the chat endpoints that pass an error of another kind through unchanged: a
// failed validation as its object of field keys, an operating-system file error as
// {"Op","Path","Err"}, a ProgramError as itself.
#pragma once

#include <utility>

#include "api/http.hpp"
#include "api/json.hpp"
#include "api/response.hpp"
#include "api/validation.hpp"
#include "chat/loftravaults/loftravaults.hpp"
#include "logger/logger.hpp"

namespace zm::chat::api {

// The error envelope with the validation failures' object as payload.
void ValidationErrorResponse(const Context& ctx, zm::api::Reply& w, const zm::api::ValidationErrors& errs);
// The error envelope with the error in its own form.
void PassThroughErrorResponse(const Context& ctx, zm::api::Reply& w, const loftravaults::IdCoinError& e);

// Decodes the body into out and validates it (4110 for a body that does not decode, the validation
// object for failed rules); false when it has answered.
template <class T>
bool Decode(const zm::api::Request& r, zm::api::Reply& w, T& out) {
  auto req = zm::api::DecodeJson<T>(r.body);
  if (!req) {
    zm::api::ErrorResponse(r.ctx, w, perror::New(4110, "Failed to parse Input JSON"));
    return false;
  }
  if (auto v = req->Validate(); !v.Empty()) {
    logger::L(r.ctx).Errorf("Failed to validate request: {}", v.Text());
    ValidationErrorResponse(r.ctx, w, v);
    return false;
  }
  out = std::move(*req);
  return true;
}

}  // namespace zm::chat::api
