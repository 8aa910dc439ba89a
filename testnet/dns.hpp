// The test network's DNS server: UDP on 127.0.0.1, answering A, AAAA, MX and TXT queries from a
// table of names (NXDOMAIN for a name not in it, an empty answer for a type the name lacks). The
// whole server can be made silent or answer SERVFAIL. "zelmark.test" has a mail exchanger from
// the start. Answer() builds the reply to one query message, so that another listener (TCP) can
// serve the same table.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <condition_variable>
#include <mutex>
#include <set>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "perror/perror.hpp"

namespace httplib {
class Server;
}

namespace zm::testnet {

enum class DnsMode { Ok, Silent, ServFail };
std::optional<DnsMode> ParseDnsMode(std::string_view s);
std::string_view DnsModeName(DnsMode m);

struct MxEntry {
  uint16_t preference = 10;
  std::string host;
};

struct DnsRecords {
  std::vector<std::string> a;     // dotted IPv4
  std::vector<std::string> aaaa;  // IPv6 text
  std::vector<MxEntry> mx;
  std::vector<std::string> txt;   // one text per record (split into 255-byte strings on the wire)
};

// The largest UDP answer; a longer one goes out truncated (TC set, no records).
inline constexpr size_t kDnsUdpMax = 512;

// Lower case, without a trailing dot.
std::string NormalizeDnsName(std::string_view name);

class DnsServer {
 public:
  DnsServer();
  ~DnsServer() { Stop(); }
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // Listens on 127.0.0.1:port over UDP and TCP (0: a free port, the same for both).
  Result<> Start(int port);
  void Stop();
  int Port() const { return port_; }

  // Replaces the records of a name (added when new).
  void SetRecords(const std::string& name, DnsRecords records);
  // False when the name is not in the table.
  bool Remove(const std::string& name);
  void SetMode(DnsMode m);
  // One name left unanswered (over UDP and TCP), or answered again.
  void SetSilent(const std::string& name, bool silent);
  DnsMode Mode() const;
  // The table and mode of the start.
  void Reset();

  // The reply to one query message, at most maxSize bytes; none when nothing is to be sent back
  // (silent mode, a message that is no query).
  std::optional<std::vector<uint8_t>> Answer(std::span<const uint8_t> query, size_t maxSize);

  // {"port","mode","queries","names":{name:{"a","aaaa","mx","txt"}}}
  nlohmann::ordered_json StatusJson() const;

 private:
  void Loop();
  void TcpLoop();
  void ServeTcp(int fd);

  mutable std::mutex mu_;
  std::map<std::string, DnsRecords> table_;
  std::set<std::string> silent_;
  DnsMode mode_ = DnsMode::Ok;
  uint64_t queries_ = 0;
  std::atomic<bool> stopped_{false};
  int fd_ = -1;
  int tcpFd_ = -1;
  std::thread tcpThread_;
  std::mutex connMu_;
  std::condition_variable connCv_;
  int conns_ = 0;
  int port_ = -1;
  std::thread thread_;
};

// POST /dns {"name":N,"a":[],"aaaa":[],"mx":[],"txt":[]} and/or {"mode":"ok|silent|servfail"};
// DELETE /dns/N. dns may be null (no --dns-port): the routes then answer 400.
void ApplyDnsRoutes(httplib::Server& s, DnsServer* dns);

// The records of a POST /dns body; mx entries are "host", "PREF host" or {"preference","host"}.
Result<DnsRecords> ParseDnsRecords(const nlohmann::json& j);

}  // namespace zm::testnet
