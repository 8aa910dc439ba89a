// The answers of the chat endpoints that pass an error of another kind through unchanged: a
// failed validation as its object of field keys, an operating-system file error as
// {"Op","Path","Err"}, a ProgramError as itself.
#pragma once

#include "api/http.hpp"
#include "api/validation.hpp"
#include "chat/loftravaults/loftravaults.hpp"

namespace zm::chat::api {

// The error envelope with the validation failures' object as payload.
void ValidationErrorResponse(const Context& ctx, zm::api::Reply& w, const zm::api::ValidationErrors& errs);
// The error envelope with the error in its own form.
void PassThroughErrorResponse(const Context& ctx, zm::api::Reply& w, const loftravaults::IdCoinError& e);

}  // namespace zm::chat::api
