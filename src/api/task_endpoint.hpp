// GET /api/v1/tasks/{id}: the record of a task, polled by the web application.
#pragma once

#include <string>

#include "api/http.hpp"
#include "api/validation.hpp"

namespace zm::api {

struct GetTaskRequest {
  std::string Id;
  // Id required and a lower-case UUID version 4.
  Result<> Validate() const;
};

void TaskReq(const Request& r, Reply& w);

}  // namespace zm::api
