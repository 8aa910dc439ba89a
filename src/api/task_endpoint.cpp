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
  auto rec = (*t)->Record();
  if (!rec.DataText) return SuccessResponseJson(ctx, w, rec.Fields);
  // Data kept as text goes into the envelope as it stands, in place of the null that the record's
  // last field "data" holds: the same bytes as the tree's would be, without building the tree.
  static constexpr std::string_view kTail = "null},\"status\":\"success\"}\n";
  SuccessResponseJson(ctx, w, rec.Fields);
  if (w.body.ends_with(kTail)) w.body.replace(w.body.size() - kTail.size(), 4, *rec.DataText);
  else SuccessResponseJson(ctx, w, (*t)->ToJson());
}

}  // namespace zm::api
