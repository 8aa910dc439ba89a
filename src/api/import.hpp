// POST /api/v1/import: the request's reading and rules, and the start of the import as a task
// (the flow is the importer's); the handler answers the task record at once.
#pragma once

#include <string_view>

#include "api/http.hpp"
#include "api/json.hpp"
#include "api/validation.hpp"
#include "importer/importer.hpp"

namespace zm::api {

using importer::ImportItem;
Result<> FromJson(ObjectReader& r, ImportItem& i);
// The rules of one item, under the keys "type" and "data".
void ValidateImportItem(const ImportItem& i, ValidationErrors& v);

struct ImportRequest : importer::ImportRequest {
  Result<> Validate() const;
};
Result<> FromJson(ObjectReader& r, ImportRequest& q);
// The same outcome as DecodeJson<ImportRequest>(body) (the request, or the same error), read
// straight from the text without building its JSON tree.
Result<ImportRequest> DecodeImportRequest(std::string_view body);

// Standard base64 with padding, at least one group of four characters.
bool IsBase64(std::string_view s);

void ImportReq(const Request& r, Reply& w);

}  // namespace zm::api
