// The set of 25 server agents one command uses: per-command time limits, the fan-out of one
// request per server (all at once, one after another in serial mode, or to a target list) and
// the availability check.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "novka/agent.hpp"
#include "novka/serverlist.hpp"

namespace zm::novka {

class NOVKA {
 public:
  int TotalNumber = TOTAL_NOVKAS;
  int SideSize = 5;
  std::vector<DetectionAgent> DetectionAgents;
  std::shared_ptr<const std::vector<std::string>> PrivateActiveNovkaList;
  std::map<uint16_t, int64_t> BaseTimeouts;

  int TotalServers() const { return TotalNumber; }
  // Points agent i at entry i of the list, for the first 25 entries.
  void SetPrivateActiveNovkaList(std::shared_ptr<const std::vector<std::string>> list);

  std::vector<Result> SendRequest(const Context& ctx, const std::vector<packet::RequestPacket>& packets);
  std::vector<Result> SendRequestToSpecificNS(const Context& ctx, const std::vector<packet::RequestPacket>& packets,
                                              const std::vector<int>& targets);
  // Entry i of the answer is server i's result; servers outside the targets carry kind 3.
  std::vector<Result> SendRequestToSpecificNSCommon(const Context& ctx, const std::vector<packet::RequestPacket>& packets,
                                                    const std::optional<std::vector<int>>& targets);

  // The command's time limit in milliseconds.
  int64_t CalcTimeout(uint16_t code) const;
  double GetTimeoutMultiplier(uint16_t code) const;
};

NOVKA New(tasks::ProgressChan progress);

// True (and the 25 letters p/n) when 13 or more active slots hold an address.
std::pair<bool, std::string> IsHealthy(const Context& ctx);

bool InRList(int idx, const std::vector<int>& list);

}  // namespace zm::novka
