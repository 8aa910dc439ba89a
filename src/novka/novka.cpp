/*
 * Sends packets to the chosen servers and gathers the results in server order. Each exchange first
 * sets the timeout and command name on the agents, then runs one thread per agent, which hands its
 * result back through a shared queue. In serial mode each result is awaited before the next thread
 * starts. IsHealthy stands apart from this path and judges the shared server list under its mutex.
 */
#include "novka/novka.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include "config/config.hpp"
#include "novka/commands.hpp"

namespace zm::novka {

namespace {

// The numbers are separated by spaces: 1, 5 and 7 give "[1 5 7]".
std::string ListText(const std::vector<int>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) s += ' ';
    s += std::to_string(v[i]);
  }
  return s + "]";
}

}  // namespace

// Agents are created in server order, so an agent's place in the vector is its server number,
// which the sending code relies on. BaseTimeouts maps command codes to milliseconds.
NOVKA New(tasks::ProgressChan progress) {
  NOVKA n;
  n.DetectionAgents.reserve(TOTAL_NOVKAS);
  for (int i = 0; i < TOTAL_NOVKAS; i++) n.DetectionAgents.push_back(NewDetectionAgent(i, progress));
  n.BaseTimeouts = {{0, 4000}, {80, 60000}, {111, 32000}, {112, 32000}, {170, 40000}};
  return n;
}

void NOVKA::SetPrivateActiveNovkaList(std::shared_ptr<const std::vector<std::string>> list) {
  PrivateActiveNovkaList = list;
  if (!list) return;
  // A shorter list changes only the first agents, and entries beyond the last agent are ignored.
  for (size_t i = 0; i < list->size() && i < DetectionAgents.size(); i++) DetectionAgents[i].ActiveURL = (*list)[i];
}

double NOVKA::GetTimeoutMultiplier(uint16_t code) const {
  int64_t m = code == 0 ? config::ECHO_TIMEOUT_MULT.load() : config::DEFAULT_TIMEOUT_MULT.load();
  // A percentage of 0 or less would give every exchange no time at all: the smallest is 1.
  if (m < 1) m = 1;
  return static_cast<double>(m);
}

// Scales a command's base time by a percentage: 60000 ms with a multiplier of 50 gives 30000. A
// code without a name gets the default unscaled.
int64_t NOVKA::CalcTimeout(uint16_t code) const {
  if (!GetCommandName(code)) return DEFAULT_AGENT_TIMEOUT_MS;
  int64_t base = DEFAULT_AGENT_TIMEOUT_MS;
  if (auto it = BaseTimeouts.find(code); it != BaseTimeouts.end()) base = it->second;
  // Single precision throughout: a multiplier of 39 gives 3899 ms for a 10000 ms base.
  float m = static_cast<float>(GetTimeoutMultiplier(code));
  float limit = (m / 100.0f) * static_cast<float>(base);
  // The negated comparison sends everything from the 32-bit maximum upward, NaN included, to the
  // cap. A base of 60000 with 4000000 percent would be 2.4 billion ms and is cut to 2147483647.
  if (!(limit < static_cast<float>(std::numeric_limits<int32_t>::max()))) return std::numeric_limits<int32_t>::max();
  return static_cast<int64_t>(std::trunc(limit));
}

bool InRList(int idx, const std::vector<int>& list) {
  for (int v : list)
    if (v == idx) return true;
  return false;
}

std::pair<bool, std::string> IsHealthy(const Context& ctx) {
  std::string letters;
  int active = 0;
  {
    // The lock covers only the reading of the slots and is released before anything is logged.
    std::lock_guard g(NovkaList.Mutex);
    for (const auto& slot : NovkaList.ActiveNovkaList) {
      bool ok = slot.has_value();
      letters += ok ? 'p' : 'n';
      active += ok;
    }
  }
  const auto& L = logger::L(ctx);
  L.Debugf("NOVKA status: {}. {} active", letters, active);
  if (active > 12) return {true, letters};
  L.Errorf("Connection to the NOVKA is not healthy: {}", letters);
  return {false, letters};
}

std::vector<Result> NOVKA::SendRequest(const Context& ctx, const std::vector<packet::RequestPacket>& packets) {
  return SendRequestToSpecificNSCommon(ctx, packets, std::nullopt);
}

std::vector<Result> NOVKA::SendRequestToSpecificNS(const Context& ctx, const std::vector<packet::RequestPacket>& packets,
                                                   const std::vector<int>& targets) {
  return SendRequestToSpecificNSCommon(ctx, packets, targets);
}

std::vector<Result> NOVKA::SendRequestToSpecificNSCommon(const Context& ctx,
                                                         const std::vector<packet::RequestPacket>& packets,
                                                         const std::optional<std::vector<int>>& targets) {
  const auto& L = logger::L(ctx);
  if (targets) L.Debugf("Sending request to specific NOVKA servers {}", ListText(*targets));
  L.Debugf("Total Novka Servers: {}", TotalNumber);

  const int n = static_cast<int>(DetectionAgents.size());
  std::vector<int> chosen;
  for (int i = 0; i < n; i++) {
    // No target list means every server, while an empty one means none. Packets are indexed by
    // server number even for a partial send: to reach server 3 alone, there must be at least four
    // of them.
    if (targets && !InRList(i, *targets)) continue;
    // A target without a packet has nothing to send: it stays not contacted.
    if (static_cast<size_t>(i) >= packets.size()) continue;
    chosen.push_back(i);
  }
  for (int i : chosen) {
    uint16_t cm = packets[i].Header.CM;
    // Set before any thread starts, because the threads work on these same agents.
    DetectionAgents[i].Timeout = CalcTimeout(cm);
    DetectionAgents[i].CurrentContext = GetCommandName(cm).value_or("Unknown");
  }

  const bool serial = config::SERIAL_MODE.load();
  L.Debugf("Serial Mode {}", serial);

  std::vector<Result> out(n);
  // Every slot starts as not contacted, so a server that was left out still appears at its own
  // index.
  for (int i = 0; i < n; i++) {
    out[i].Index = i;
    out[i].ErrCode = ERR_NOT_CONTACTED;
  }

  ResultQueue queue(1);
  auto place = [&](Result r) {
    if (r.Index >= 0 && r.Index < n) out[r.Index] = std::move(r);
  };
  {
    // The threads refer to the queue, the packets and the agents. Leaving this block joins them,
    // so none is still running when the results are returned.
    std::vector<std::jthread> workers;
    workers.reserve(chosen.size());
    for (int i : chosen) {
      workers.emplace_back([this, &ctx, &packets, &queue, i] {
        DetectionAgents[i].SendRequest(ctx, packets[i], queue, true);
      });
      if (serial) {
        L.Debugf("Waiting for novka{} in serial mode", i);
        if (auto r = queue.Receive()) place(std::move(*r));
      }
    }
    if (!serial) {
      L.Debug("Requests to the NOVKA have been sent");
      // One receive per started thread. Results may arrive in any order, and place files them by
      // their Index.
      for (size_t k = 0; k < chosen.size(); k++)
        if (auto r = queue.Receive()) place(std::move(*r));
    }
  }  // every worker has delivered its one result and ends here
  L.Debug("Requests to the NOVKA completed");
  return out;
}

}  // namespace zm::novka
