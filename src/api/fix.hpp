// POST /api/v1/fix {"name":...}: the repair of one wallet (limbo recovery, then the fracked
// repair) as a task; the completed task's data is the run's six totals in base units.
#pragma once

#include <string>

#include "api/http.hpp"
#include "api/json.hpp"
#include "api/parent.hpp"
#include "api/validation.hpp"
#include "tasks/tasks.hpp"

namespace zm::api {

struct FixRequest {
  std::string Name;
  // "name": required, a wallet name of 1 to 64 bytes.
  Result<> Validate() const;
};
Result<> FromJson(ObjectReader& r, FixRequest& q);

class FixCall : public Parent, public tasks::Runnable {
 public:
  FixRequest Args;
  tasks::TaskPtr Task;
  void Run(const Context& ctx) override;
};

// A call around the task's progress queue, without a task.
std::shared_ptr<FixCall> NewFix(tasks::ProgressChan progress, FixRequest args);

void FixReq(const Request& r, Reply& w);

}  // namespace zm::api
