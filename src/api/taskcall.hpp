// The common shape of a handler whose work runs as a task: decode the body into the call's
// request record (4110), validate it (4121), register the task, start the call and answer the
// task record as it stands before the call has said anything.
#pragma once

#include <memory>
#include <type_traits>

#include "api/http.hpp"
#include "api/json.hpp"
#include "api/response.hpp"
#include "tasks/tasks.hpp"

namespace zm::api {

// Call: a Parent and tasks::Runnable with the fields Args (the request record) and Task.
template <class Call>
void StartTaskCall(const Request& r, Reply& w) {
  using Req = std::remove_cvref_t<decltype(std::declval<Call&>().Args)>;
  const Context& ctx = r.ctx;
  auto req = DecodeJson<Req>(r.body);
  if (!req) {
    logger::L(ctx).Debugf("err={}", req.error().Message);
    return ErrorResponse(ctx, w, perror::New(4110, "Failed to parse Input JSON"));
  }
  if (auto v = req->Validate(); !v) return ErrorResponse(ctx, w, v.error());
  auto t = tasks::CreateTask(ctx);
  if (!t) return ErrorResponse(ctx, w, t.error());
  auto call = std::make_shared<Call>();
  call->ProgressChannel = (*t)->ProgressChannel;
  call->Args = std::move(*req);
  call->Task = *t;
  Json record = (*t)->ToJson();
  (*t)->Run(ctx, std::shared_ptr<tasks::Runnable>(call));
  SuccessResponseJson(ctx, w, record);
}

}  // namespace zm::api
