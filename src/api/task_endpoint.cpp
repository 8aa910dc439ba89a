#include "api/task_endpoint.hpp"

#include "api/response.hpp"
#include "tasks/tasks.hpp"

namespace zm::api {

Result<> GetTaskRequest::Validate() const {
  ValidationErrors v;
  v.Check("Id", Required(Id));
  v.Check("Id", IsUUIDv4Lower(Id) ? Result<>{} : RuleFail("must be a valid UUID v4"));
  return v.ToResult();
}

void TaskReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  auto id = r.Var("id");
  if (!id) return ErrorResponse(ctx, w, perror::New(4107, "TaskID Missing"));
  GetTaskRequest req{*id};
  if (auto v = req.Validate(); !v) return ErrorResponse(ctx, w, v.error());
  auto t = tasks::GetTask(req.Id);
  if (!t) return ErrorResponse(ctx, w, t.error());
  SuccessResponseJson(ctx, w, (*t)->ToJson());
}

}  // namespace zm::api
