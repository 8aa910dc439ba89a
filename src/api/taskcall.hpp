// The common shape of a handler whose work runs as a task: decode the body into the call's
// request record (4110), validate it (4121), register the task, start the call and answer the
// task record as it stands before the call has said anything.
#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include "api/http.hpp"
#include "api/json.hpp"
#include "api/response.hpp"
#include "tasks/tasks.hpp"

namespace zm::api {

// Call: a Parent and tasks::Runnable with the fields Args (the request record) and Task.
// Registers a task, starts a call with args (already checked) on it and answers the task record.
template <class Call, class Args>
void StartCallTask(const Context& ctx, Reply& w, Args args) {
  auto t = tasks::CreateTask(ctx);
  if (!t) return ErrorResponse(ctx, w, t.error());
  auto call = std::make_shared<Call>();
  call->ProgressChannel = (*t)->ProgressChannel;
  call->Args = std::move(args);
  call->Task = *t;
  Json record = (*t)->ToJson();
  (*t)->Run(ctx, std::shared_ptr<tasks::Runnable>(call));
  SuccessResponseJson(ctx, w, record);
}

// Starts the call with a request already read (from the query, or none), once it passes its rules.
template <class Call>
void StartTaskWith(const Request& r, Reply& w, std::remove_cvref_t<decltype(std::declval<Call&>().Args)> args) {
  if (auto v = args.Validate(); !v) return ErrorResponse(r.ctx, w, v.error());
  StartCallTask<Call>(r.ctx, w, std::move(args));
}

// How a route words the 4110 answer to a body it cannot decode: the plain text, or the text
// followed by ": " and the decoder's own words.
enum class ParseErrorText { Plain, WithDecoderText };

// The request decoded from the JSON body.
template <class Call, ParseErrorText Text = ParseErrorText::Plain>
void StartTaskCall(const Request& r, Reply& w) {
  using Req = std::remove_cvref_t<decltype(std::declval<Call&>().Args)>;
  auto req = DecodeJson<Req>(r.body);
  if (!req) {
    logger::L(r.ctx).Debugf("err={}", req.error().Message);
    std::string text = "Failed to parse Input JSON";
    if constexpr (Text == ParseErrorText::WithDecoderText) text += ": " + req.error().Message;
    return ErrorResponse(r.ctx, w, perror::New(4110, text));
  }
  StartTaskWith<Call>(r, w, std::move(*req));
}

}  // namespace zm::api
