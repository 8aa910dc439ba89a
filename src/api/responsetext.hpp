// The success envelope around a payload written as text as it goes.
#pragma once

#include <functional>

#include "api/http.hpp"
#include "utils/jsontext.hpp"

namespace zm::api {

// The same bytes as SuccessResponseJson of the payload's tree, without the tree. A float without a
// JSON form is answered 4109, as there.
void SuccessResponseWriter(const Context& ctx, Reply& w, const std::function<void(utils::JsonWriter&)>& write);

}  // namespace zm::api
