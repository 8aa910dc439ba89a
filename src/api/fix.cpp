/*
 * Repairs one named wallet as a task: FixReq starts a FixCall through StartTaskCall, and Run gives
 * the name to the fixer and sends back its error or its totals.
 */
#include "api/fix.hpp"

#include "api/taskcall.hpp"
#include "fix/fix.hpp"

namespace zm::api {

Result<> FromJson(ObjectReader& r, FixRequest& q) { return r.Get("name", q.Name); }

Result<> FixRequest::Validate() const {
  ValidationErrors v;
  v.Check("name", Required(Name));
  v.Check("name", ValidateWallet(Name));
  return v.ToResult();
}

// Task keeps its default here, so the fixer made in Run has only the progress channel to report
// through.
std::shared_ptr<FixCall> NewFix(tasks::ProgressChan progress, FixRequest args) {
  auto c = std::make_shared<FixCall>();
  c->ProgressChannel = std::move(progress);
  c->Args = std::move(args);
  return c;
}

void FixCall::Run(const Context& ctx) {
  logger::L(ctx).Debug("Fixing Coins");
  auto fixer = fix::New(ProgressChannel, Task);
  auto res = fixer.Fix(ctx, Args.Name);
  if (!res) return SendError(ctx, res.error());
  SendResultJson(res->ToJson());
}

void FixReq(const Request& r, Reply& w) { StartTaskCall<FixCall>(r, w); }

}  // namespace zm::api
