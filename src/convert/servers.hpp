// The coin-server exchanges that a conversion and an import make, behind one small seam: the pown
// walk, Find, SwitchShard and PickupCoins, each on the caller's progress queue. The default set
// runs the server commands; tests wrap a member to inject a fault after the real exchange ran.
#pragma once

#include <functional>
#include <vector>

#include "logger/logger.hpp"
#include "novka/find.hpp"
#include "novka/pown.hpp"
#include "novka/servant.hpp"
#include "novka/shard.hpp"
#include "perror/perror.hpp"
#include "tasks/tasks.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::convert {

using zelmark::Zelmark;

struct Servers {
  // Sends every coin's AN and PAN, grades the coins and runs the batch function after each batch.
  std::function<Result<novka::PownOutput>(const Context&, const tasks::ProgressChan&, std::vector<Zelmark>&,
                                          novka::BatchFunc)>
      Pown;
  // Old number against the proposed one; where a server holds the PAN it becomes the AN.
  std::function<Result<novka::FindResult>(const Context&, const tasks::ProgressChan&, std::vector<Zelmark>&)> Find;
  std::function<Result<novka::GetAvailableSNsOutput>(const Context&, const tasks::ProgressChan&,
                                                     const std::vector<Zelmark>&)>
      SwitchShard;
  // Grades the new coins; at every server that passed one its AN is the one derived from that
  // server's seed. On a missed quorum the coins still carry what the servers did.
  std::function<Result<novka::PickupCoinsOutput>(const Context&, const tasks::ProgressChan&,
                                                 const packet::Bytes& session, std::vector<Zelmark>&,
                                                 const novka::PickupSeeds&)>
      PickupCoins;
};

// The coin servers.
Servers DefaultServers();

}  // namespace zm::convert
