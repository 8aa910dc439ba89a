// The answer of the chat routes to a record that fails its rules: the error envelope whose
// payload is the validation object itself (one key per failing field), not an error record.
#pragma once

#include <string_view>

#include "api/http.hpp"
#include "api/validation.hpp"

namespace zm::chat::api {

// Logs "<what>: <rules' text>" (error) and answers the validation object.
void ValidationResponse(const Context& ctx, zm::api::Reply& w, const zm::api::ValidationErrors& e,
                        std::string_view what = "Failed to validate request");

}  // namespace zm::chat::api
