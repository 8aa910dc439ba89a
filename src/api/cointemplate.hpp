// POST, GET and DELETE /api/v1/cointemplate: the user's own picture for "png" exports, the file
// userbg.png in the Templates folder of the data root. All three answer at once.
#pragma once

#include <string>

#include "api/http.hpp"
#include "api/json.hpp"
#include "perror/perror.hpp"

namespace zm::api {

struct CoinTemplateUploadRequest {
  std::string Path;
  Result<> Validate() const;
};
Result<> FromJson(ObjectReader& r, CoinTemplateUploadRequest& q);

void CoinTemplateUploadReq(const Request& r, Reply& w);
void CoinTemplateGetReq(const Request& r, Reply& w);
void CoinTemplateDeleteReq(const Request& r, Reply& w);

}  // namespace zm::api
