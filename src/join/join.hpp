// Joining coins: when a wallet holds more than 20 coins of one denomination, ten of them are
// exchanged on the servers for one new coin of the next larger denomination.
//
// The new coin never exists only in memory: it is written with its proposed numbers into Limbo
// before the join is sent, filed by its grade from there once the servers answered, and only
// then are the ten coins renamed into Sent. A join the servers did not agree on leaves the new
// coin in Limbo (unless no server can have taken it) and the ten where they are, for repair.
#pragma once

#include <cstdint>
#include <functional>

#include "tasks/tasks.hpp"
#include "wallets/wallets.hpp"
#include "worker/worker.hpp"

namespace zm::join {

using zelmark::Zelmark;

// A denomination is joined once the wallet holds more than this many of its coins.
inline constexpr size_t kJoinThreshold = 20;
// The coins given up for one new coin.
inline constexpr size_t kCoinsPerJoin = 10;

// The points of a join at which the test seam can stop it.
enum class JoinStep {
  LimboWritten,   // the new coin in Limbo with its proposed numbers, nothing sent yet
  ServersJoined,  // the servers answered with quorum; nothing filed yet
  NewRewritten,   // the Limbo copy holds the graded contents; not moved yet
  NewFiled,       // the new coin filed by grade; the ten still in their folders
  OldMoved,       // the ten in Sent
};

class Joiner : public worker::Worker {
 public:
  Joiner() = default;
  Joiner(tasks::ProgressChan ch, wallets::Wallet w) : Worker(std::move(ch)), Wallet(std::move(w)) {}

  // The wallet to join in, loaded with its contents and its coin files read. The caller holds
  // its lock.
  wallets::Wallet Wallet;
  tasks::TaskPtr Task;
  // Test seam: called at each step; an error ends the join there as a crash would.
  std::function<Result<>(JoinStep)> joinFault;

  // Joins the first denomination, smallest first, that holds more than 20 coins (the largest
  // denomination has none to join into); succeeds without asking any server when none does.
  Result<> CheckJoin(const Context& ctx);
  // Exchanges the first ten coins of code den (Bank before Fracked) for one of the next code.
  Result<> Join(const Context& ctx, uint8_t den);

 private:
  Result<> fault(JoinStep s) const { return joinFault ? joinFault(s) : Result<>{}; }
};

}  // namespace zm::join
