// The Swapline exchange: the servers' rate of a ticker with the coin's dollar rate from the maker's
// rate file, a send (crypto to coins: a locker reserved under a fresh transmit code and the
// deposit checked for it) and a withdrawal (a locker's coins paid out to a crypto address). No
// coin file is touched: the coins move between lockers and the depository on the servers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "perror/perror.hpp"
#include "tasks/tasks.hpp"
#include "wallets/wallets.hpp"
#include "worker/worker.hpp"

namespace zm::swapline {

struct SwaplineGetRateResult {
  uint64_t Rate = 0;
  double RateFloat = 0;
  double ZMRateFloat = 0;
};
void to_json(nlohmann::ordered_json& j, const SwaplineGetRateResult& r);  // {"rate","zmrate"}

struct SwaplineSendResult {
  std::string LockerCode;
};
void to_json(nlohmann::ordered_json& j, const SwaplineSendResult& r);  // {"locker_code"}

struct SwaplineWithdrawResult {};
void to_json(nlohmann::ordered_json& j, const SwaplineWithdrawResult& r);  // {}

// The rate file's body, trimmed, as a decimal number (an optional sign, "+" included); NaN and
// infinities are refused like text that is no number.
Result<double> ParseZMRate(std::string_view body);
// host:port of the rate file: ZM_RATE_HOST, else the built-in host.
std::string RateHost();

class Swapline : public worker::Worker {
 public:
  Swapline() = default;
  Swapline(tasks::ProgressChan ch, tasks::TaskPtr task) : worker::Worker(std::move(ch)), Task(std::move(task)) {}

  std::optional<wallets::Wallet> Wallet;
  tasks::TaskPtr Task;

  Result<SwaplineGetRateResult> GetRate(const Context& ctx, const std::string& ticker);
  // A failing deposit check after the locker was reserved keeps its code and message and carries
  // the reserved code as its one detail: the servers may still fill that locker.
  Result<SwaplineSendResult> Send(const Context& ctx, const std::string& ticker, const std::string& txn,
                                  const std::string& tag, uint64_t cryptoAmount);
  Result<SwaplineWithdrawResult> Withdraw(const Context& ctx, const std::string& lockerCode, const std::string& ticker,
                                          const std::string& address, const std::string& receiptID,
                                          const std::string& tag, uint64_t cost);
};

}  // namespace zm::swapline
