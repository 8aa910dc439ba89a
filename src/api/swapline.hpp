// The Swapline endpoints: GET /api/v1/swapline/rate/{ticker}, POST /api/v1/swapline/send and
// POST /api/v1/swapline/withdraw. Each runs as a task; send and withdrawal hold the busy flag of
// the locker store and removal.
#pragma once

#include <cstdint>
#include <string>

#include "api/http.hpp"
#include "api/json.hpp"
#include "api/parent.hpp"
#include "tasks/tasks.hpp"

namespace zm::api {

struct SwaplineGetRateRequest {
  std::string Ticker;
  Result<> Validate() const;
};

struct SwaplineSendRequest {
  std::string Ticker;
  double CryptoAmountFloat = 0;
  // Not read from the body: it stays 0 until Run derives it from CryptoAmountFloat, so Validate
  // looks at the float.
  uint64_t CryptoAmount = 0;
  std::string Tag;
  // May be empty; otherwise 32 to 64 ASCII letters and digits.
  std::string TransactionID;
  Result<> Validate() const;
};
Result<> FromJson(ObjectReader& r, SwaplineSendRequest& q);

struct SwaplineWithdrawRequest {
  std::string LockerCode;
  std::string Ticker;
  std::string CryptoAddress;
  double ConversionCostFloat = 0;
  // Filled by Run from ConversionCostFloat, in the same way as CryptoAmount above.
  uint64_t ConversionCost = 0;
  std::string ReceiptID;
  std::string Tag;
  Result<> Validate() const;
};
Result<> FromJson(ObjectReader& r, SwaplineWithdrawRequest& q);

// The call classes here share one shape because StartCallTask relies on it: it default-constructs
// the call, then sets ProgressChannel, Args and Task before Run starts.
class SwaplineGetRateCall : public Parent, public tasks::Runnable {
 public:
  SwaplineGetRateRequest Args;
  tasks::TaskPtr Task;
  void Run(const Context& ctx) override;
};

class SwaplineSendCall : public Parent, public tasks::Runnable {
 public:
  SwaplineSendRequest Args;
  tasks::TaskPtr Task;
  void Run(const Context& ctx) override;
};

class SwaplineWithdrawCall : public Parent, public tasks::Runnable {
 public:
  SwaplineWithdrawRequest Args;
  tasks::TaskPtr Task;
  void Run(const Context& ctx) override;
};

// A request that cannot be read or fails validation is answered with an error and starts no task.
void SwaplineGetRateReq(const Request& r, Reply& w);
void SwaplineSendReq(const Request& r, Reply& w);
void SwaplineWithdrawReq(const Request& r, Reply& w);

}  // namespace zm::api
