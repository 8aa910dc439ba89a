/*
 * Takes health and join requests from their JSON body to a finished result. The handlers at the
 * end only pass the request to StartTaskCall; the work itself is in the Run methods, which build a
 * health object on the call's progress channel and finish with either SendError or one result.
 */
#include "api/health.hpp"

#include "api/response.hpp"
#include "api/taskcall.hpp"
#include "health/health.hpp"

namespace zm::api {

// A missing or null name is no error here: Name stays empty, and judging it is left to Validate.
Result<> FromJson(ObjectReader& r, HealthRequest& q) { return r.Get("name", q.Name); }
Result<> FromJson(ObjectReader& r, JoinRequest& q) { return r.Get("name", q.Name); }

Result<> HealthRequest::Validate() const {
  ValidationErrors v;
  v.Check("name", ValidateWallet(Name));
  return v.ToResult();
}

Result<> JoinRequest::Validate() const {
  ValidationErrors v;
  v.Check("name", ValidateWallet(Name));
  return v.ToResult();
}

namespace {
// Args and Task are declared in the call classes, not in Parent, so a template fills them for
// both. Wallet is left default-constructed.
template <class Call, class Req>
std::shared_ptr<Call> MakeCall(tasks::ProgressChan progress, Req args, tasks::TaskPtr task) {
  auto c = std::make_shared<Call>();
  c->ProgressChannel = std::move(progress);
  c->Args = std::move(args);
  c->Task = std::move(task);
  return c;
}
}  // namespace

std::shared_ptr<HealthCall> NewHealth(tasks::ProgressChan progress, HealthRequest args, tasks::TaskPtr task) {
  return MakeCall<HealthCall>(std::move(progress), std::move(args), std::move(task));
}

std::shared_ptr<JoinCall> NewJoin(tasks::ProgressChan progress, JoinRequest args, tasks::TaskPtr task) {
  return MakeCall<JoinCall>(std::move(progress), std::move(args), std::move(task));
}

void HealthCall::Run(const Context& ctx) {
  const auto& log = logger::L(ctx);
  log.Debug("Health Cheking Coins");
  log.Info("Health API");
  auto h = health::New(ProgressChannel, Task);
  auto out = h.HealthCheck(ctx, Args.Name);
  // The return keeps the totals below from being read out of a failed result.
  if (!out) return SendError(ctx, out.error());
  log.Infof("Health API done. authentic {:02}, fracked {:02}, counterfeit {:02}, limbo {:02}, errors {:02}, unk {:02}",
            out->TotalAuthenticFloat, out->TotalFrackedFloat, out->TotalCounterfeitFloat, out->TotalLimboFloat,
            out->TotalErrorsFloat, out->TotalUnknownFloat);
  SendResultText(health::ToJsonText(*out));
}

void JoinCall::Run(const Context& ctx) {
  logger::L(ctx).Info("Join API");
  // Unlike the health check, a join passes a null task although the call holds one.
  auto h = health::New(ProgressChannel, nullptr);
  if (auto r = h.Join(ctx, Args.Name); !r) return SendError(ctx, r.error());
  SendResultJson("OK");
}

void HealthReq(const Request& r, Reply& w) {
  logger::L(r.ctx).Debug("Health Request");
  StartTaskCall<HealthCall>(r, w);
}

void JoinReq(const Request& r, Reply& w) {
  logger::L(r.ctx).Debug("Join Request");
  StartTaskCall<JoinCall>(r, w);
}

}  // namespace zm::api
