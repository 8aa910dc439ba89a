// Joining coins: when a wallet holds more than 20 coins of one denomination, ten of them are
// exchanged on the servers for one new coin of the next larger denomination.
//
// The new coin never exists only in memory: it is written with its proposed numbers into Limbo
// before the join is sent, and the ten coins are moved into Limbo too, so that a crash leaves no
// coin the servers retired in Bank (the fix asks the servers about each). Once the servers
// answered, the new coin is filed by its grade and the ten renamed into Sent. A join the servers
// did not agree on puts the ten back and leaves the new coin in Limbo for repair, unless no server
// can have taken it.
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
  OldInLimbo,     // the ten in Limbo as well, nothing sent yet
  ServersJoined,  // the servers answered with quorum; nothing filed yet
  NewRewritten,   // the Limbo copy holds the graded contents; not moved yet
  NewFiled,       // the new coin filed by grade; the ten still in their folders
  OldMoved,       // the ten in Sent
};

class Joiner : public worker::Worker {
 public:
  Joiner() = default;
  Joiner(tasks::ProgressChan ch, wallets::Wallet w) : Worker(std::move(ch)), Wallet(std::move(w)) {}

  // The wallet to join in; the caller holds its lock. What the join reads of it: the count of
  // its Bank and Fracked coins per denomination (Denominations) and, per denomination, at least
  // its first ten coins in list order (CoinsByDenomination): a full listing (UpdateContents) or
  // ListForJoin.
  wallets::Wallet Wallet;
  tasks::TaskPtr Task;
  // Test seam: called at each step; an error ends the join there as a crash would.
  std::function<Result<>(JoinStep)> joinFault;

  // Lists the wallet for the join by its file names alone: the count of each denomination in
  // Bank and Fracked (a coin under two names counted once) and its first ten coins in list
  // order (Bank before Fracked, each by name). 4096 when a wallet folder is missing.
  Result<> ListForJoin(const Context& ctx);
  // Joins the first denomination, smallest first, that holds more than 20 coins (the largest
  // denomination has none to join into); succeeds without asking any server when none does.
  Result<> CheckJoin(const Context& ctx);
  // Exchanges the first ten coins of code den (Bank before Fracked) for one of the next code.
  Result<> Join(const Context& ctx, uint8_t den);

 private:
  Result<> fault(JoinStep s) const { return joinFault ? joinFault(s) : Result<>{}; }
  // Moves each coin not in the folder of was[i] back there, with the statuses of was[i].
  void putBack(const Context& ctx, std::vector<Zelmark>& coins, const std::vector<Zelmark>& was);
};

}  // namespace zm::join
