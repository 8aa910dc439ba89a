// The exchange with the 25 chat servers: one agent per server carries one request over TCP (or
// a TLS websocket) and brings back one Result; the collector waits for the replies with a first
// and a next timeout and sends a request once more when its server reports it lost (31). The
// agents' TCP connections stay open after their replies, for parsers that read more bytes of a
// reply, until the command closes them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chatnovka/commands.hpp"
#include "chatnovka/lists.hpp"
#include "logger/logger.hpp"
#include "tasks/channel.hpp"
#include "tasks/tasks.hpp"

namespace zm::novka {
class TcpConn;
}

namespace zm::chatnovka {

inline constexpr int ERR_NONE = 0;           // a reply was received
inline constexpr int ERR_TIMEOUT = 1;        // no reply in time
inline constexpr int ERR_FAILED = 2;         // write or read failed, bad reply
inline constexpr int ERR_NOT_CONTACTED = 3;  // unavailable, dial failed, not targeted, or refused

inline constexpr int64_t DEFAULT_AGENT_TIMEOUT_MS = 10000;
inline constexpr int64_t kNoEntryFirstTimeoutMs = 8000;
inline constexpr int64_t kNextTimeoutMs = 3000;
// Extra reads of one reply stop at this many bytes.
inline constexpr size_t kMaxExtraBytes = 3145680;

struct Result {
  int ErrCode = ERR_TIMEOUT;
  std::string Message;
  int Index = 0;
  Bytes Data;               // the whole reply, header included (ErrCode 0)
  int64_t RequestTime = 0;  // milliseconds from before dialling to the complete reply
  bool OverWebsocket = false;
};

using ResultQueue = tasks::Channel<Result>;

// The connection of one agent's exchange, shared by the agent's task and its command, so a late
// agent never touches a command that has gone. Closed once: when the last holder lets go.
struct ConnSlot {
  std::mutex mu;
  std::shared_ptr<novka::TcpConn> conn;
  std::chrono::steady_clock::time_point deadline;
};

class DetectionAgent {
 public:
  int index = 0;
  std::shared_ptr<ConnSlot> conn;
  tasks::ProgressChan progressChannel;
  std::string ActiveURL;
  int64_t Timeout = DEFAULT_AGENT_TIMEOUT_MS;
  std::string CurrentContext;

  // Delivers exactly one Result on the queue. Runs on a task of its own, on a copy of the agent.
  void SendTCPRequest(const Context& ctx, std::shared_ptr<const Bytes> request, std::shared_ptr<ResultQueue> results,
                      bool sendProgress, bool overWebsocket) const;
  // Further bytes of the reply from the open connection, under the exchange's deadline.
  Result ReadBytes(const Context& ctx, size_t n) const;

  std::string Prefix() const;

 private:
  Result SendOverWebsocket(const Context& ctx, const Bytes& request, int64_t startNs) const;
  void SendProgress() const;
};

class NOVKA {
 public:
  int TotalNumber = TOTAL_NOVKAS;
  std::vector<DetectionAgent> DetectionAgents;
  std::shared_ptr<const std::array<std::string, TOTAL_NOVKAS>> PrivateActiveNovkaList;
  std::map<uint16_t, int64_t> BaseTimeouts;

  NOVKA() = default;
  NOVKA(NOVKA&&) = default;
  NOVKA& operator=(NOVKA&&) = default;
  NOVKA(const NOVKA&) = delete;
  NOVKA& operator=(const NOVKA&) = delete;
  ~NOVKA() { CloseConnections(); }

  // Points agent i at entry i of the list.
  void SetPrivateActiveNovkaList(std::shared_ptr<const std::array<std::string, TOTAL_NOVKAS>> list);

  // Result i is server i's. Never fails as a whole.
  std::vector<Result> SendRequestToSpecificNSCommon(const Context& ctx, const std::vector<Bytes>& requests,
                                                    const std::optional<std::vector<int>>& targets, bool overWebsocket);
  std::vector<Result> SendRequestToSpecificNS(const Context& ctx, const std::vector<Bytes>& requests,
                                              const std::vector<int>& targets) {
    return SendRequestToSpecificNSCommon(ctx, requests, targets, false);
  }
  std::vector<Result> SendRequest(const Context& ctx, const std::vector<Bytes>& requests) {
    return SendRequestToSpecificNSCommon(ctx, requests, std::nullopt, false);
  }

  int64_t CalcTimeout(uint16_t code) const;
  Result ReadBytesFromDA(const Context& ctx, int index, size_t n) const;
  // Closes every connection the agents opened (each once).
  void CloseConnections();
};

// A new set of 25 agents pointed at the active list as it stands, with the progress queue.
NOVKA New(tasks::ProgressChan progress);

int64_t NowNs();

}  // namespace zm::chatnovka
