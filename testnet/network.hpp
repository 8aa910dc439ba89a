// The simulated coin network: 25 coin servers, each with its own coin table, fault switches and
// counters, one shared ticket registry, and the request log that tests read back. Handle() is
// the whole server side of one exchange, independent of the transport (TCP or HTTPS) that
// carried the request. Each command is one handler in a table keyed by group and command code,
// so a new command is one Register() call (see handlers.cpp).
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testnet/wire.hpp"

namespace zm::testnet {

inline constexpr int kMaxServers = 25;

struct CoinKey {
  uint8_t den = 0;
  uint32_t sn = 0;
  auto operator<=>(const CoinKey&) const = default;
};

// One server's record of a coin: its authenticity number there and the shard it belongs to.
struct StoredCoin {
  An an{};
  uint8_t shard = 3;
};

// A locker on one server: its 16-byte key and the coins stored under it, with their numbers.
struct Locker {
  An key{};
  std::map<CoinKey, StoredCoin> coins;
};
inline CoinKey LockerSlot(const An& key) {
  return CoinKey{key[0], static_cast<uint32_t>(key[1]) << 24 | static_cast<uint32_t>(key[2]) << 16 |
                             static_cast<uint32_t>(key[3]) << 8 | key[4]};
}

// How a server behaves, whatever it is asked.
enum class Mode { Ok, Silent, Slow, Error, Garbage, BadHash, Close };
std::optional<Mode> ParseMode(std::string_view s);
std::string_view ModeName(Mode m);

// A scripted answer for one coin on one server.
enum class Verdict { Normal, Fail, Error };
std::optional<Verdict> ParseVerdict(std::string_view s);
std::string_view VerdictName(Verdict v);

// A fault scoped to one command (group, code) on one server: for requests of that command it
// replaces the server's own mode, forced status and (when given) delay. A forced status, an
// error mode or a scripted body answer without running the command, unless `run` asks the
// command to run first (the server did the work, then answered otherwise); silent and close
// with `run` model a reply lost after the work was done.
struct CommandFault {
  Mode mode = Mode::Ok;
  std::optional<int64_t> delayMs;
  int forcedStatus = -1;      // -1: none
  std::optional<Bytes> body;  // clear reply body, enciphered and given its trailer as usual
  bool raw = false;           // send body exactly as given: no encipherment, no trailer
  bool run = false;
  int64_t remaining = -1;     // requests it still applies to; -1: until cleared
};

inline constexpr uint16_t CommandId(uint8_t group, uint8_t command) {
  return static_cast<uint16_t>(group << 8 | command);
}

struct Stats {
  uint64_t echo = 0;
  uint64_t pown = 0;
  uint64_t pownValue = 0;
  uint64_t requests = 0;
};

// One server's whole state; handlers get it locked for the length of their run.
struct ServerState {
  std::map<CoinKey, StoredCoin> coins;
  std::map<CoinKey, Verdict> verdicts;
  // Lockers by their key's first five bytes (read as denomination code and serial number, as an
  // EN 2 header names them), each with its whole key and the coins it holds.
  std::map<CoinKey, Locker> lockers;
  Mode mode = Mode::Ok;
  int64_t delayMs = 20;
  int forcedStatus = -1;  // -1: none
  std::map<uint16_t, CommandFault> commandFaults;  // by CommandId
  // Codes the Audit answer lists besides the real ones (each with one coin).
  std::vector<uint8_t> auditCodes;
  Stats stats;
};

struct FaultView {
  Mode mode = Mode::Ok;
  int64_t delayMs = 0;
  int forcedStatus = -1;
  std::vector<std::pair<CoinKey, Verdict>> verdicts;
  std::vector<std::pair<uint16_t, CommandFault>> commands;
};

struct RequestRecord {
  int server = 0;
  int group = 0;
  int command = 0;
  int coins = 0;
  int en = 0;
  int shard = 0;
  int status = -1;  // -1: no reply sent (silent, closed)
  std::string transport;
  int64_t unixMs = 0;
};

struct Options {
  int servers = kMaxServers;  // servers 0 .. servers-1 exist
  uint16_t coinId = 6;
  int64_t delayMs = 20;
  std::string versionText = "TN-1.0.0";  // 8 bytes are sent
  An adminKey{};
  size_t requestLogCap = 100000;
};

// What the transport does with one request.
struct Outcome {
  enum class Kind { Reply, Silent, Close };
  Kind kind = Kind::Reply;
  Bytes bytes;          // the whole reply, for Kind::Reply
  int64_t delayMs = 0;  // send it this long after the request arrived
};

class Network;

struct Call {
  Network& net;
  int server;
  const RequestHeader& hdr;
  ByteView payload;  // clear, challenge and trailer removed
  ServerState& state;
};

struct HandlerReply {
  uint8_t status = 0;
  Bytes body;     // clear; enciphered and given its trailer by the server
  int coins = 0;  // for the request log
};
using Handler = std::function<HandlerReply(Call&)>;

// Result of checking a coin's number on one server.
enum class Check { Pass, Fail, Error };

class Network {
 public:
  explicit Network(Options opt);
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  const Options& Opts() const { return opt_; }
  int Servers() const { return opt_.servers; }

  // ---- coin tables ----
  void PutCoin(int server, CoinKey k, StoredCoin c);
  std::optional<StoredCoin> GetCoin(int server, CoinKey k) const;
  void RemoveCoin(int server, CoinKey k);
  // Every coin known to any server, with the number of each server (none where it lacks it).
  std::map<CoinKey, std::array<std::optional<StoredCoin>, kMaxServers>> AllCoins() const;
  // True when some server holds a coin with this serial number (any denomination).
  bool SnInUse(uint32_t sn) const;
  // An empty locker under key (kept when it exists).
  void PutLocker(int server, const An& key);
  // Puts a coin into the locker under key (made when missing).
  void PutInLocker(int server, const An& key, CoinKey k, StoredCoin c);
  // The locker under exactly this key, or none.
  std::optional<Locker> GetLocker(int server, const An& key) const;
  // Every server's lockers.
  std::vector<std::pair<int, Locker>> AllLockers() const;

  // ---- faults ----
  void SetMode(int server, Mode m);
  void SetDelay(int server, int64_t ms);
  void SetForcedStatus(int server, int status);  // -1 clears
  void SetVerdict(int server, CoinKey k, Verdict v);
  void SetCommandFault(int server, uint8_t group, uint8_t command, CommandFault f);
  void ClearCommandFault(int server, uint8_t group, uint8_t command);
  void ClearCommandFaults(int server);
  // The server's Audit also lists code, until ClearAuditCodes or a reset.
  void AddAuditCode(int server, uint8_t code);
  void ClearAuditCodes(int server);
  FaultView Faults(int server) const;
  Stats StatsOf(int server) const;
  // Faults, verdicts, delays, tickets and the request log back to their start; coins too when asked.
  void Reset(bool coins);

  // ---- tickets (shared by the servers) ----
  uint32_t IssueTicket(int server, std::vector<CoinKey> coins);
  bool TicketCovers(uint32_t ticket, int server, CoinKey k) const;

  // ---- requests ----
  std::vector<RequestRecord> Requests() const;
  void Register(uint8_t group, uint8_t command, Handler h);
  // The server side of one exchange: request bytes in, what to answer out.
  Outcome Handle(int server, ByteView request, std::string_view transport);

  // Grows with every change that may touch a coin table (a command run, a coin put or removed, a
  // reset), so the state file is rewritten only when something may have changed.
  uint64_t Changes() const { return changes_.load(); }

 private:
  struct Server {
    mutable std::mutex mu;
    ServerState st;
  };
  void Log(RequestRecord r);

  Options opt_;
  std::array<std::unique_ptr<Server>, kMaxServers> servers_;
  std::map<uint16_t, Handler> handlers_;
  std::set<uint8_t> groups_;

  struct Ticket {
    int server;
    std::set<CoinKey> coins;
  };
  mutable std::mutex ticketMu_;
  std::map<uint32_t, Ticket> tickets_;

  mutable std::mutex logMu_;
  std::deque<RequestRecord> log_;
  std::atomic<uint64_t> changes_{0};
};

// The commands of the protocol core (echo, version, statistics, audit, detect, detect-sum, pown,
// find, ticket, fix). Later groups add a Register...Handlers function of their own.
void RegisterCoreHandlers(Network& net);

// ---- helpers for handlers ----
// The coin's number on this server compared with an, with its scripted verdict applied; a
// shard of -1 accepts any shard.
Check CheckAn(const ServerState& st, CoinKey k, const An& an, int shard = -1);
// 241 when every coin passed, 242 when none did, else 243 with the per-coin bitmap (coin k at
// bit k mod 8 of byte k div 8, least significant bit first).
HandlerReply MixedReply(const std::vector<bool>& passed);
// 10^(8 + code) base units; 0 for an invalid code.
uint64_t DenominationValue(uint8_t den);
bool IsValidDenomination(uint8_t den);

}  // namespace zm::testnet
