// The health check and the join of a wallet. The health check asks the 25 servers about every
// coin of the wallet's Bank folder (coins in Fracked are counted and left to the fix) and files
// each coin by its new grade; it runs alone beside a fix (the process-wide async flag). The join
// exchanges ten coins of a denomination the wallet holds more than 20 of for one coin of the
// next larger denomination (join/join.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "join/join.hpp"
#include "novka/batch.hpp"
#include "tasks/tasks.hpp"
#include "wallets/wallets.hpp"
#include "worker/worker.hpp"

namespace zm::health {

using zelmark::Zelmark;

struct HealthResult {
  uint64_t TotalCoins = 0;           // every coin of Bank and Fracked
  uint64_t TotalCheckedCoins = 0;    // sent to the servers
  uint64_t TotalAuthentic = 0;
  uint64_t TotalAlreadyFracked = 0;  // lying in Fracked, not checked
  uint64_t TotalAlreadyLimbo = 0;    // always 0: coins in Limbo are not loaded
  uint64_t TotalFracked = 0;
  uint64_t TotalCounterfeit = 0;
  uint64_t TotalLimbo = 0;
  uint64_t TotalErrors = 0;          // coin files that could not be read
  uint64_t TotalUnknown = 0;         // batches the servers did not agree on

  double TotalCoinsFloat = 0;
  double TotalCheckedCoinsFloat = 0;
  double TotalAuthenticFloat = 0;
  double TotalAlreadyFrackedFloat = 0;
  double TotalAlreadyLimboFloat = 0;
  double TotalFrackedFloat = 0;
  double TotalCounterfeitFloat = 0;
  double TotalLimboFloat = 0;
  double TotalErrorsFloat = 0;
  double TotalUnknownFloat = 0;

  std::vector<std::vector<std::string>> Details;
  std::vector<novka::CoinOutput> Coins;
};
// The ten float totals in the order of the fields, then "coins".
void to_json(nlohmann::ordered_json& j, const HealthResult& r);
// The same as compact JSON text, written as it is produced (the bytes of the tree's dump), so that
// the lines of a large wallet are never held as a tree.
std::string ToJsonText(const HealthResult& r);

class Healther : public worker::Worker {
 public:
  Healther() = default;
  Healther(tasks::ProgressChan ch, tasks::TaskPtr task) : Worker(std::move(ch)), Task(std::move(task)) {}

  wallets::Wallet Wallet;
  tasks::TaskPtr Task;
  // About how many coins are read and checked at a time (whole batches of the servers' exchange).
  size_t ChunkCoins = 4000;
  // Test seam handed to the join.
  std::function<Result<>(join::JoinStep)> joinFault;

  // 1122 "Healthcheck is already running" while a fix or health check runs.
  Result<HealthResult> HealthCheck(const Context& ctx, const std::string& walletName);
  // Files each coin of a batch the servers agreed on by its new grade; coins graded Limbo stay
  // where they are. Always succeeds.
  Result<> BatchFunction(const Context& ctx, std::vector<Zelmark>& coins);
  // Loads the wallet and joins one denomination if one holds more than 20 coins.
  Result<> Join(const Context& ctx, const std::string& walletName);
};

Healther New(tasks::ProgressChan progress, tasks::TaskPtr task);

}  // namespace zm::health
