// A transfer moves an amount of coins from one local wallet to another: the coins are picked as for
// any payment (change made by the servers when needed), their files move into the same folder of
// the destination wallet, and both wallets record the movement under one receipt id.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "perror/perror.hpp"
#include "tasks/tasks.hpp"
#include "wallets/wallets.hpp"
#include "worker/worker.hpp"

namespace zm::transfer {

struct TransferResult {
  uint64_t Amount = 0;  // the value moved, in base units
  // A failure after the coins moved (a transaction log that could not be written), key
  // "warning" when there is one.
  std::string Warning;
};
void to_json(nlohmann::ordered_json& j, const TransferResult& r);

class Transfer {
 public:
  worker::Worker Worker;
  tasks::ProgressChan progressChannel;

  // Both wallets loaded with their contents. The transactions record the value and the coins
  // actually moved; moving nothing fails with 4161 and records nothing.
  Result<TransferResult> TransferCoins(const Context& ctx, wallets::Wallet& src, wallets::Wallet& dst, uint64_t amount,
                                       const std::string& tag);
};

Transfer New(tasks::ProgressChan progress);

}  // namespace zm::transfer
