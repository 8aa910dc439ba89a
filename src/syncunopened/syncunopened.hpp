// The sync of a wallet's unopened lockers: each code the wallet handed out (unopened.db) is
// peeked; a code whose locker the servers call empty has been opened and is dropped from the
// list. A code whose peek failed, or whose answer was too thin to tell, stays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "perror/perror.hpp"
#include "tasks/tasks.hpp"
#include "wallets/wallets.hpp"
#include "worker/worker.hpp"

namespace zm::syncunopened {

struct SyncUnopenedLockersResult {
  uint64_t TotalLockersSynced = 0;
  uint64_t TotalLockersUsed = 0;
};
void to_json(nlohmann::ordered_json& j, const SyncUnopenedLockersResult& r);  // {"total_synced","total_used"}

class SyncUnopenedLockerser : public worker::Worker {
 public:
  SyncUnopenedLockerser() = default;
  SyncUnopenedLockerser(tasks::ProgressChan ch, tasks::TaskPtr task)
      : worker::Worker(std::move(ch)), Task(std::move(task)) {}

  std::optional<wallets::Wallet> Wallet;
  tasks::TaskPtr Task;

  Result<SyncUnopenedLockersResult> SyncUnopenedLockers(const Context& ctx, const std::string& name);
};

}  // namespace zm::syncunopened
