// POST /api/v1/convert: coins of an older generation, read from coin files on the local disk, are
// exchanged through the coin servers for new coins of a wallet. Runs as a task; the source files
// are only read (neither moved nor recorded as a transaction).
#pragma once

#include <string>
#include <vector>

#include "api/http.hpp"
#include "api/json.hpp"
#include "api/parent.hpp"
#include "api/validation.hpp"
#include "convert/convert.hpp"
#include "tasks/tasks.hpp"

namespace zm::api {

struct ConvertItem {
  std::string Data;  // a path on the local disk
};
Result<> FromJson(ObjectReader& r, ConvertItem& i);
// "data": required, 3 to 256 bytes.
void ValidateConvertItem(const ConvertItem& i, ValidationErrors& v);

struct ConvertRequest {
  bool Fix = false;  // accepted and not used
  std::vector<ConvertItem> Items;
  std::string Name;
  Result<> Validate() const;
};
Result<> FromJson(ObjectReader& r, ConvertRequest& q);

struct ConvertResponse {
  convert::ConvertResponse Result;
};
// {"result":{"coins":[...]}}
void to_json(Json& j, const ConvertResponse& r);

class ConvertCall : public Parent, public tasks::Runnable {
 public:
  ConvertRequest Args;
  tasks::TaskPtr Task;

  void Run(const Context& ctx) override;
};

void ConvertReq(const Request& r, Reply& w);

}  // namespace zm::api
