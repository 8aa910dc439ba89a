/*
 * Checks locker requests and runs the accepted ones as tasks. A handler answers bad input at once
 * with an error; otherwise it moves the request into a call object, whose Run does the locker work
 * and reports through ProgressChannel and Task. Storing holds the busy lease while it works;
 * peeking and the sync of unopened lockers do not take it here. Amounts arrive as whole coins and
 * become base units just before the store.
 */
#include "api/locker.hpp"

#include <cmath>
#include <cstdint>

#include "api/response.hpp"
#include "api/validation.hpp"
#include "api/working.hpp"
#include "locker/locker.hpp"
#include "syncunopened/syncunopened.hpp"
#include "utils/utils.hpp"

namespace zm::api {

// NaN, infinite, zero and negative amounts give 0, which keeps the unsigned cast below defined.
// 1.5 coins become 150000000 units.
uint64_t CoinsToUnits(double amount) {
  if (!std::isfinite(amount) || amount <= 0) return 0;
  // Rounded in double: 1e+11 coins are 1e19 units, beyond a signed 64-bit llround.
  const double units = std::round(amount * 1e8);
  // As a double this literal is 2^64, the first value the cast cannot hold, so results from there
  // up saturate.
  return units >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(units);
}

void ValidateAmount(const std::string& key, double amount, ValidationErrors& v) {
  // Returning after the first failure keeps it to one error per amount.
  if (amount == 0) return v.Add(key, "cannot be blank");
  // Written as a negated comparison so that NaN, for which every ordering test is false, is
  // rejected here along with negative amounts.
  if (!(amount >= 1e-08)) return v.Add(key, "must be no less than 1e-08");
  if (!(amount <= 1e+07)) return v.Add(key, "must be no greater than 1e+07");
}

// ---- records ----

Result<> FromJson(ObjectReader& r, StoreRequest& q) {
  if (auto e = r.Get("transmit_code", q.TransmitCode); !e) return e;
  if (auto e = r.Get("name", q.Name); !e) return e;
  if (auto e = r.Get("amount", q.AmountFloat); !e) return e;
  return r.Get("tag", q.Tag);
}

Result<> StoreRequest::Validate() const {
  ValidationErrors v;
  // The code is not marked required here, unlike for peek and remove.
  v.Check("transmit_code", ValidateTransmitCode(TransmitCode));
  v.Check("name", Required(Name)).Check("name", ValidateWallet(Name));
  ValidateAmount("amount", AmountFloat, v);
  v.Check("tag", ValidateTag(Tag));
  return v.ToResult();
}

Result<> PeekRequest::Validate() const {
  ValidationErrors v;
  v.Check("code", Required(TransmitCode)).Check("code", ValidateTransmitCode(TransmitCode));
  return v.ToResult();
}

Result<> FromJson(ObjectReader& r, RemoveLockerRequest& q) {
  // A code in the body is read, but RemoveLockerReq replaces it with the one from the URL before
  // validation.
  if (auto e = r.Get("transmit_code", q.TransmitCode); !e) return e;
  if (auto e = r.Get("name", q.Name); !e) return e;
  return r.Get("tag", q.Tag);
}

Result<> RemoveLockerRequest::Validate() const {
  ValidationErrors v;
  v.Check("transmit_code", Required(TransmitCode)).Check("transmit_code", ValidateTransmitCode(TransmitCode));
  v.Check("name", Required(Name)).Check("name", ValidateWallet(Name));
  v.Check("tag", ValidateTag(Tag));
  return v.ToResult();
}

Result<> FromJson(ObjectReader& r, SyncUnopenedLockersRequest& q) { return r.Get("name", q.Name); }

Result<> SyncUnopenedLockersRequest::Validate() const {
  ValidationErrors v;
  v.Check("name", Required(Name)).Check("name", ValidateWallet(Name));
  return v.ToResult();
}

// ---- calls ----

void StoreCall::Run(const Context& ctx) {
  const auto& log = logger::L(ctx);
  log.Info("StoreLocker API Call");
  auto lease = AcquireWorking(ctx);
  if (!lease) return SendError(ctx, lease.error());
  Args.Amount = CoinsToUnits(Args.AmountFloat);
  locker::Locker l(ProgressChannel, Task);
  auto res = l.StoreSum(ctx, Args.Name, Args.Amount, Args.Tag, Args.TransmitCode);
  if (!res) {
    // The flag is given back before the error goes out, so a client that retries on seeing it does
    // not collide with this run.
    lease->Release();
    return SendError(ctx, res.error());
  }
  log.Infof("StoreLocker API done. Stored {:02g}. Receipt {}", res->TotalStoredFloat, res->ReceiptID);
  // The end is reported only once the busy flag is given back, so the next task can start.
  lease->Release();
  SendResult(*res);
}

void PeekCall::Run(const Context& ctx) {
  const auto& log = logger::L(ctx);
  log.Info("Peek API Call");
  locker::Locker l(ProgressChannel, Task);
  auto res = l.Peek(ctx, Args.TransmitCode);
  if (!res) return SendError(ctx, res.error());
  // The Ans values are overwritten with ZERO_NUMBER before the coins leave in the result.
  for (auto& c : res->Coins) c.Ans.fill(zelmark::ZERO_NUMBER);
  log.Infof("Peek API done. Total coins in the locker {:02g}", res->TotalFloat);
  SendResult(*res);
}

void SyncUnopenedLockersCall::Run(const Context& ctx) {
  logger::L(ctx).Debug("SyncUnopenedLockersing Coins");
  syncunopened::SyncUnopenedLockerser s(ProgressChannel, Task);
  auto res = s.SyncUnopenedLockers(ctx, Args.Name);
  if (!res) return SendError(ctx, res.error());
  SendResult(*res);
}

// ---- handlers ----

void StoreReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  auto req = DecodeJson<StoreRequest>(r.body);
  if (!req) return ErrorResponse(ctx, w, perror::New(4110, "Failed to parse Input JSON: " + req.error().Message));
  if (auto v = req->Validate(); !v) return ErrorResponse(ctx, w, v.error());
  // FixTag runs after validation, so the rules judge the tag as the client sent it.
  req->Tag = utils::FixTag(req->Tag);
  StartCallTask<StoreCall>(ctx, w, std::move(*req));
}

void PeekReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  auto code = r.Var("code");
  if (!code) return ErrorResponse(ctx, w, perror::New(4108, "Transmit Code is Missing"));
  PeekRequest req{*code};
  if (auto v = req.Validate(); !v) return ErrorResponse(ctx, w, v.error());
  StartCallTask<PeekCall>(ctx, w, std::move(req));
}

void SyncUnopenedLockersReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  auto req = DecodeJson<SyncUnopenedLockersRequest>(r.body);
  if (!req) return ErrorResponse(ctx, w, perror::New(4110, "Failed to parse Input JSON"));
  if (auto v = req->Validate(); !v) return ErrorResponse(ctx, w, v.error());
  StartCallTask<SyncUnopenedLockersCall>(ctx, w, std::move(*req));
}

}  // namespace zm::api
