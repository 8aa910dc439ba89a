/*
 * Takes the coins of a locker into a wallet, as a task that holds the busy lease while it works.
 * The handler merges the URL's code with the name and tag from the body, validates the whole and
 * starts the call.
 */
#include "api/locker.hpp"

#include "api/response.hpp"
#include "api/validation.hpp"
#include "api/working.hpp"
#include "locker/locker.hpp"
#include "utils/utils.hpp"

namespace zm::api {

void RemoveLockerCall::Run(const Context& ctx) {
  const auto& log = logger::L(ctx);
  log.Info("RemoveLocker API Call");
  auto lease = AcquireWorking(ctx);
  if (!lease) return SendError(ctx, lease.error());
  locker::Locker l(ProgressChannel, Task);
  auto res = l.Remove(ctx, Args.Name, Args.TransmitCode, Args.Tag);
  if (!res) {
    // Both endings release the lease before reporting, so the next task can start once the client
    // hears of this one.
    lease->Release();
    return SendError(ctx, res.error());
  }
  log.Infof("RemoveLocker API done. Got {:02g} coins. Receipt {} ", res->TotalFloat, res->ReceiptID);
  lease->Release();
  SendResult(*res);
}

void RemoveLockerReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  auto code = r.Var("code");
  if (!code) return ErrorResponse(ctx, w, perror::New(4108, "Transmit Code is Missing"));
  auto req = DecodeJson<RemoveLockerRequest>(r.body);
  if (!req) return ErrorResponse(ctx, w, perror::New(4110, "Failed to parse Input JSON: " + req.error().Message));
  // Must precede Validate, which requires a code.
  req->TransmitCode = *code;
  if (auto v = req->Validate(); !v) return ErrorResponse(ctx, w, v.error());
  req->Tag = utils::FixTag(req->Tag);
  StartCallTask<RemoveLockerCall>(ctx, w, std::move(*req));
}

}  // namespace zm::api
