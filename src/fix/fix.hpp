// Repair of a wallet's coins that not every server accepts. One run has two passes, always in
// this order:
//  1. limbo recovery (FixLost): the coins in Limbo are offered to the 25 servers with Find, which
//     asks each whether it holds the coin's number or its proposed one; each coin is filed by its
//     new grade and one "RecoveredFromLimbo" transaction is written;
//  2. fracked repair (Fixer): the wallet is loaded again, its Fracked coins are put into batches
//     per failing server; each batch gets one ticket from every server (GetTicket), then each
//     failing server in turn is asked for new numbers (Fix), and the coins are filed by grade.
// A run holds the process-wide async flag (shared with the health check) and the wallet's lock
// from start to end. Coins move between folders by renaming their own files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "perror/perror.hpp"
#include "tasks/tasks.hpp"
#include "wallets/wallets.hpp"
#include "worker/worker.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::fix {

using zelmark::Zelmark;

// The run's totals, in base units.
struct FixResult {
  uint64_t TotalFracked = 0;         // every coin graded Fracked when the fracked pass began
  uint64_t TotalFixed = 0;           // Fracked coins graded Authentic after their batch
  uint64_t TotalErrors = 0;          // Fracked coins not Authentic after their batch, or whose batch failed
  uint64_t TotalSkipped = 0;         // Fracked coins whose file could not be read
  uint64_t TotalLimboRecovered = 0;  // what the limbo recovery reports fixed
  uint64_t TotalLimbo = 0;           // Limbo coins offered to the limbo recovery

  // total_fracked, total_fixed, total_errors, total_skipped, total_limbo_recovered, total_limbo.
  nlohmann::ordered_json ToJson() const;
};

struct FixLostResult {
  uint64_t TotalLimbo = 0;    // coins graded Limbo
  uint64_t TotalFixed = 0;    // what Find reports fixed
  uint64_t TotalSkipped = 0;  // Limbo coins whose file could not be read

  nlohmann::ordered_json ToJson() const;  // total_limbo, total_fixed, total_skipped
};

// A coin inside a batch: denomination * 2^32 + serial number.
uint64_t CoinKey(const Zelmark& c);

// One batch of the fracked repair: its coins, read from their files in walk order, and per server
// index the coins of the batch (pointers into Coins, never copies) that this server failed. A
// coin may stand under several servers of one batch. A batch is moved, never copied, so that the
// pointers keep pointing into its own coins.
struct FixBatch {
  std::vector<Zelmark> Coins;
  std::map<int, std::vector<Zelmark*>> CoinsPerNovka;

  FixBatch() = default;
  FixBatch(FixBatch&&) = default;
  FixBatch& operator=(FixBatch&&) = default;
  FixBatch(const FixBatch&) = delete;
  FixBatch& operator=(const FixBatch&) = delete;
};

class FixLost : public worker::Worker {
 public:
  FixLost() = default;
  FixLost(tasks::ProgressChan ch, tasks::TaskPtr task) : worker::Worker(std::move(ch)), Task(std::move(task)) {}

  std::optional<wallets::Wallet> Wallet;
  tasks::TaskPtr Task;  // handed on, not read
  // About how many Limbo coins are read and offered at a time (whole batches of the exchange).
  size_t ChunkCoins = 4000;

  // The limbo recovery of the wallet, under its lock. (C++ gives no member the name of its own
  // class: the recovery's run is Run.)
  Result<FixLostResult> Run(const Context& ctx, const std::string& name);
  // Files coins by grade, a Limbo coin into Limbo with its proposed numbers; always succeeds.
  Result<> BatchFunction(const Context& ctx, std::vector<Zelmark>& coins);

 private:
  friend class Fixer;
  // The recovery in a given storage location, by a caller that holds the wallet's lock.
  Result<FixLostResult> recover(const Context& ctx, const std::string& location, const std::string& name);
};

class Fixer : public worker::Worker {
 public:
  Fixer() = default;
  Fixer(tasks::ProgressChan ch, tasks::TaskPtr task) : worker::Worker(std::move(ch)), Task(std::move(task)) {}

  std::optional<wallets::Wallet> Wallet;
  tasks::TaskPtr Task;  // handed on to the limbo recovery, not read

  // The whole run: 1122 "Fixer is already running" while a fix or health check runs.
  Result<FixResult> Fix(const Context& ctx, const std::string& name);
  // Repairs one batch; only TotalFixed and TotalErrors are set. An error when its tickets could
  // not be obtained (nothing of the batch changed then).
  Result<FixResult> ProcessBatchFix(const Context& ctx, wallets::Wallet& wallet, FixBatch& batch);
  // The 25 tickets for the coins, 8 hex digits each, "00000000" for a server that gave none.
  Result<std::vector<std::string>> UpdateTickets(const Context& ctx, std::vector<Zelmark>& coins);
  // The Fix exchange with server r, with a generator of its own; changes the coins in place.
  Result<> FixOnNovka(const Context& ctx, int r, const std::vector<Zelmark*>& coins,
                      const std::vector<std::string>& tickets);
  // Files coins by grade; a Limbo coin stays where it lies. Always succeeds.
  Result<> BatchFunction(const Context& ctx, std::vector<Zelmark>& coins);
  // The value of the batch's distinct coins.
  uint64_t CalcTotalBatch(const FixBatch& batch) const;

  // Walks the wallet's Fracked coins (denominations from the smallest, the listing's order within
  // one), reading each coin's file, and hands each batch to fn as soon as it is full (the last
  // one when the walk ends), so that only one batch of records is held at a time. The totals of
  // the walk go into res.
  void ForEachBatch(const Context& ctx, const wallets::Wallet& wallet, FixResult& res,
                    const std::function<void(FixBatch&)>& fn);
  // Every batch of the walk at once.
  std::vector<FixBatch> BuildBatches(const Context& ctx, const wallets::Wallet& wallet, FixResult& res);

 private:
  // Files a repaired batch by grade: on the run's filing thread while Fix runs, else at once.
  void fileBatch(const Context& ctx, const wallets::Wallet& wallet, std::vector<Zelmark> coins);
  std::jthread* filing_ = nullptr;
};

Fixer New(tasks::ProgressChan ch, tasks::TaskPtr task);
FixLost NewFixLost(tasks::ProgressChan ch, tasks::TaskPtr task);

// Coins filed by grade out of the folders they lie in (the batch functions' common step): a coin
// whose own file already bears its name stays as it is, the others move by rename, all together;
// a failing group is retried coin by coin so that one bad file holds no other back.
void FileByGrade(const Context& ctx, const wallets::Wallet& wallet, std::vector<Zelmark>& coins, bool keepLimbo);

}  // namespace zm::fix
