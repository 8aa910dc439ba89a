/*
 * Takes the rate, send and withdraw requests and runs each as a task around swapline::Swapline. A
 * handler reads and validates the request, then hands it to StartCallTask, which fills the call's
 * ProgressChannel, Args and Task before running it and answers with the record taken before the
 * run. What Run finds out is therefore reported through SendError or SendResult, not through the
 * HTTP reply. Amounts are converted to units only after validation has bounded them.
 */
#include "api/swapline.hpp"

#include "api/locker.hpp"
#include "api/response.hpp"
#include "api/validation.hpp"
#include "api/working.hpp"
#include "swapline/swapline.hpp"
#include "utils/utils.hpp"

namespace zm::api {

namespace {

// An exact, case-sensitive match: "btc" is refused. An empty ticker fails here too, but Required
// is checked before it and the first failure under a key is kept, so the client reads "cannot be
// blank".
Result<> ValidTicker(const std::string& t) {
  if (t != "BTC") return RuleFail("must be a valid value");
  return {};
}

// Crypto amounts and conversion costs: required, at least 1e-08 and at most 1e+11, so that the
// count of hundred-millionths always fits 64 bits.
void ValidateExchangeAmount(const std::string& key, double v, ValidationErrors& e) {
  // Zero, which is also the field's default, is told apart as a blank; a negative amount such as
  // -1 goes on to the lower bound.
  if (v == 0) return e.Add(key, "cannot be blank");
  // The negated comparison also refuses NaN, for which every ordered comparison is false.
  if (!(v >= 1e-08)) return e.Add(key, "must be no less than 1e-08");
  // 1e+11 coins are 1e+19 hundred-millionths: below the uint64_t limit of about 1.8e+19 but above
  // the int64_t one of about 9.2e+18, so the units must stay unsigned.
  if (!(v <= 1e+11)) return e.Add(key, "must be no greater than 1e+11");
}

}  // namespace

Result<> SwaplineGetRateRequest::Validate() const {
  ValidationErrors v;
  v.Check("ticker", Required(Ticker)).Check("ticker", ValidTicker(Ticker));
  return v.ToResult();
}

Result<> FromJson(ObjectReader& r, SwaplineSendRequest& q) {
  if (auto e = r.Get("ticker", q.Ticker); !e) return e;
  if (auto e = r.Get("crypto_amount", q.CryptoAmountFloat); !e) return e;
  if (auto e = r.Get("tag", q.Tag); !e) return e;
  return r.Get("txn", q.TransactionID);
}

Result<> SwaplineSendRequest::Validate() const {
  ValidationErrors v;
  v.Check("ticker", Required(Ticker)).Check("ticker", ValidTicker(Ticker));
  ValidateExchangeAmount("crypto_amount", CryptoAmountFloat, v);
  v.Check("tag", ValidateTag(Tag));
  v.Check("txn", ValidateTx(TransactionID));
  return v.ToResult();
}

Result<> FromJson(ObjectReader& r, SwaplineWithdrawRequest& q) {
  if (auto e = r.Get("locker_code", q.LockerCode); !e) return e;
  if (auto e = r.Get("ticker", q.Ticker); !e) return e;
  if (auto e = r.Get("address", q.CryptoAddress); !e) return e;
  if (auto e = r.Get("conversion_cost", q.ConversionCostFloat); !e) return e;
  if (auto e = r.Get("receipt_id", q.ReceiptID); !e) return e;
  return r.Get("tag", q.Tag);
}

Result<> SwaplineWithdrawRequest::Validate() const {
  ValidationErrors v;
  v.Check("locker_code", Required(LockerCode)).Check("locker_code", ValidateTransmitCode(LockerCode));
  v.Check("ticker", Required(Ticker)).Check("ticker", ValidTicker(Ticker));
  v.Check("address", Required(CryptoAddress)).Check("address", Length(CryptoAddress, 26, 62));
  ValidateExchangeAmount("conversion_cost", ConversionCostFloat, v);
  // An empty receipt ID passes; one that is given must be 32 hex digits.
  v.Check("receipt_id", ValidateHexID(ReceiptID));
  v.Check("tag", ValidateTag(Tag));
  return v.ToResult();
}

// Takes no working lease, so a rate can be asked for while a send or withdrawal holds it.
void SwaplineGetRateCall::Run(const Context& ctx) {
  const auto& log = logger::L(ctx);
  log.Info("SwaplineGetRateLocker API Call");
  swapline::Swapline s(ProgressChannel, Task);
  auto r = s.GetRate(ctx, Args.Ticker);
  if (!r) return SendError(ctx, r.error());
  log.Info("SwaplineGetRateLocker API done");
  SendResult(*r);
}

void SwaplineSendCall::Run(const Context& ctx) {
  const auto& log = logger::L(ctx);
  log.Info("SwaplineSendLocker API Call");
  auto lease = AcquireWorking(ctx);
  if (!lease) return SendError(ctx, lease.error());
  Args.CryptoAmount = CoinsToUnits(Args.CryptoAmountFloat);
  swapline::Swapline s(ProgressChannel, Task);
  auto r = s.Send(ctx, Args.Ticker, Args.TransactionID, Args.Tag, Args.CryptoAmount);
  if (!r) {
    // The lease goes back on failure as well as on success, and in both cases before the outcome
    // is sent, so that a request made on that news does not find this call still holding it.
    lease->Release();
    return SendError(ctx, r.error());
  }
  log.Info("SwaplineSendLocker API done");
  lease->Release();
  SendResult(*r);
}

void SwaplineWithdrawCall::Run(const Context& ctx) {
  const auto& log = logger::L(ctx);
  log.Info("SwaplineWithdrawLocker API Call");
  auto lease = AcquireWorking(ctx);
  if (!lease) return SendError(ctx, lease.error());
  Args.ConversionCost = CoinsToUnits(Args.ConversionCostFloat);
  swapline::Swapline s(ProgressChannel, Task);
  auto r = s.Withdraw(ctx, Args.LockerCode, Args.Ticker, Args.CryptoAddress, Args.ReceiptID, Args.Tag,
                      Args.ConversionCost);
  if (!r) {
    lease->Release();
    return SendError(ctx, r.error());
  }
  log.Info("SwaplineWithdrawLocker API done");
  lease->Release();
  SendResult(*r);
}

void SwaplineGetRateReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  auto t = r.Var("ticker");
  if (!t) return ErrorResponse(ctx, w, perror::New(4108, "Ticker is missing"));
  SwaplineGetRateRequest req{*t};
  // Checked before a task is created, so a bad ticker is answered directly and leaves no task
  // behind.
  if (auto v = req.Validate(); !v) return ErrorResponse(ctx, w, v.error());
  StartCallTask<SwaplineGetRateCall>(ctx, w, std::move(req));
}

void SwaplineSendReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  auto req = DecodeJson<SwaplineSendRequest>(r.body);
  if (!req) return ErrorResponse(ctx, w, perror::New(4110, "Failed to parse Input JSON: " + req.error().Message));
  if (auto v = req->Validate(); !v) return ErrorResponse(ctx, w, v.error());
  // Must come before the move into the task: the call works on its own request record and sees the
  // tag as it stands here.
  req->Tag = utils::FixTag(req->Tag);
  StartCallTask<SwaplineSendCall>(ctx, w, std::move(*req));
}

void SwaplineWithdrawReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  auto req = DecodeJson<SwaplineWithdrawRequest>(r.body);
  if (!req) return ErrorResponse(ctx, w, perror::New(4110, "Failed to parse Input JSON: " + req.error().Message));
  if (auto v = req->Validate(); !v) return ErrorResponse(ctx, w, v.error());
  req->Tag = utils::FixTag(req->Tag);
  StartCallTask<SwaplineWithdrawCall>(ctx, w, std::move(*req));
}

}  // namespace zm::api
