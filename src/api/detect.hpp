// POST /api/v1/detect: coin files on the local disk are decoded and every coin is checked by the
// 25 coin servers without changing its numbers. Runs as a task; neither a wallet nor the files
// are touched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/http.hpp"
#include "api/json.hpp"
#include "api/parent.hpp"
#include "api/validation.hpp"
#include "novka/detect.hpp"
#include "tasks/tasks.hpp"
#include "utils/readfile.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::api {

struct DetectItem {
  std::string Data;  // a path on the local disk
};
Result<> FromJson(ObjectReader& r, DetectItem& i);
// "data": required, 3 to 256 bytes.
void ValidateDetectItem(const DetectItem& i, ValidationErrors& v);

struct DetectRequest {
  std::vector<DetectItem> Items;
  bool Fix = false;  // accepted and not used
  Result<> Validate() const;
};
Result<> FromJson(ObjectReader& r, DetectRequest& q);

struct DetectResponse {
  novka::DetectOutput Result;
};
void to_json(Json& j, const DetectResponse& r);

// Request files are read by the shared reader of src/utils.
using utils::MAX_REQUEST_FILE_SIZE;
using utils::ReadRequestFile;

class DetectCall : public Parent, public tasks::Runnable {
 public:
  DetectRequest Args;
  tasks::TaskPtr Task;

  void Run(const Context& ctx) override;
  // After each batch the servers agreed on: logs and goes on.
  zm::Result<> BatchFunction(const Context& ctx, std::vector<zelmark::Zelmark>& coins);
};

void DetectReq(const Request& r, Reply& w);

}  // namespace zm::api
