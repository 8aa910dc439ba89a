// The identity coin's repair: tickets from the 25 chat servers, then one fix2 request to each
// server that fails the coin.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "chatnovka/idcoin.hpp"
#include "worker/worker.hpp"

namespace zm::chat::fix {

using chatnovka::TOTAL_NOVKAS;
using Tickets = std::array<std::string, TOTAL_NOVKAS>;

struct LoftraFixResult {
  bool AllFixed = false;
  int NumberFixes = 0;
  int NumberFailures = 0;
};

class Fixer : public worker::Worker {
 public:
  Fixer() = default;
  explicit Fixer(tasks::ProgressChan ch) : worker::Worker(std::move(ch)) {}

  Result<LoftraFixResult> LoftraFix(const Context& ctx, chatcoin::Zelmark& coin, const std::vector<int>& servers,
                                    int coinType);
  Result<> FixLoftraZMOnNovka(const Context& ctx, int r, chatcoin::Zelmark& coin, const Tickets& tickets,
                              int coinType);
  // The given tickets when there are 25 and none is empty; else a new batch from the servers.
  Result<Tickets> UpdateTickets(const Context& ctx, const std::optional<std::vector<std::string>>& tickets,
                                std::vector<chatcoin::Zelmark>& coins);
};

}  // namespace zm::chat::fix
