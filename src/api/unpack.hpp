// POST /api/v1/unpack: inline coin data (standard base64) decoded into the coin records it holds,
// answered at once; no server is asked and nothing is stored.
#pragma once

#include <string>
#include <string_view>

#include "api/http.hpp"
#include "api/json.hpp"
#include "api/validation.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::api {

struct UnpackRequest {
  std::string Data;
  // "data": required, standard base64 with padding.
  Result<> Validate() const;
};
Result<> FromJson(ObjectReader& r, UnpackRequest& q);

void UnpackReq(const Request& r, Reply& w);

}  // namespace zm::api
