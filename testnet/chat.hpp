// The 25 chat servers on loopback: server i listens on TCP and on a TLS websocket, reads the
// chat frame from the servers' side (own parsing: index, code, length field, trailer, challenge
// CRC, checksum byte) and answers its index, the echo value and a status. Faults and scripted
// replies per server come from the control API; the request log never keeps bytes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "perror/perror.hpp"
#include "testnet/transport.hpp"

namespace httplib {
class Server;
}

namespace zm::testnet {

class TestCA;
class DnsServer;

namespace chat {

using Bytes = std::vector<uint8_t>;
inline constexpr int kChatServers = 25;
inline constexpr size_t kReqHeader = 22;
inline constexpr size_t kReplyHeader = 12;

// Statuses of the servers' checks.
inline constexpr uint8_t kStatusBadIndex = 18;   // wrong server index, unknown command
inline constexpr uint8_t kStatusBadFrame = 33;   // length field, trailer, challenge, checksum byte
inline constexpr uint8_t kStatusOk = 250;

enum class Mode { Ok, Silent, Slow, Error, Close, BadCert, WrongName };
std::optional<Mode> ParseMode(std::string_view s);
const char* ModeName(Mode m);

enum Transport : uint8_t { kTcp = 1, kWs = 2, kBoth = 3 };

struct Fault {
  Mode mode = Mode::Ok;
  int status = -1;       // forced status of "error" (-1: 252)
  int64_t delayMs = -1;  // -1: the base delay
};

// One scripted reply. raw: those bytes as they are; else a frame of status and body. cut >= 0:
// the frame's length field declares cut body bytes (raw: cut bytes are sent), the rest follows
// after tailMs (never when tailMs is negative).
struct ScriptReply {
  int status = kStatusOk;
  Bytes body;
  int64_t cut = -1;
  int64_t tailMs = 0;
  std::optional<Bytes> raw;
};

struct RequestLog {
  int server = 0;
  int command = -1;
  std::string transport;
  size_t length = 0;
  int status = -1;
  int64_t unixMs = 0;
  int checksumByte = 0;  // request byte 6, where the commands that carry one put the CRC byte
};

// What a server sends for one request.
struct Answer {
  Bytes head;            // sent at once (after the delay)
  Bytes tail;            // sent after tailMs
  int64_t tailMs = -1;   // negative: the tail is never sent, the connection held
  bool hold = false;     // after the head, hold the connection (a cut whose tail never comes)
  bool silent = false;   // hold the connection without a byte
  bool close = false;    // close without a byte
  int64_t delayMs = 0;
};

// A parsed request, as the servers' side reads it.
struct Request {
  int server = 0;
  uint16_t code = 0;
  uint16_t coinId = 0;
  Bytes raw;    // the whole request
  Bytes body;   // between the challenge (or the header, in the echo) and the trailer
};

// The identity-coin side of the servers: each server's table (serial number -> its number), the
// per-server verdicts, and one ticket registry shared by all 25.
enum class Verdict { Ok, Fail, Error };
struct TicketEntry {
  int server = 0;
  std::vector<uint32_t> sns;
};
struct StoredMessage {
  uint32_t to = 0, from = 0, id = 0, time = 0;
  Bytes chunk;
  bool fetched = false;  // the recipient got it: polls list it no more, gets still answer it
};
// A server's fault of the message commands: posts answered 250 and nothing kept, or every chunk
// it gives with bit 0 of its last byte inverted.
enum class MessageFault { None, NoChunk, FlipBit };
enum class Records { Ok, Dup, ExtraId };
// The AI side: a prompt left with one server, the answer's stage a get returns next (0 the
// first part, 1 the whole, 2 fetched whole), and the payments each server took.
struct AIPrompt {
  uint32_t from = 0, to = 0, id = 0, time = 0;
  uint16_t conversation = 0;
  Bytes prompt;
  int stage = 0;
};
struct AIPayment {
  uint32_t from = 0;
  int type = 0;
  Bytes data;
};
struct AITables {
  std::array<std::vector<AIPrompt>, kChatServers> prompts;
  std::array<std::vector<AIPayment>, kChatServers> payments;
  std::set<std::pair<int, int>> refused;  // (server, coin type) whose payments answer 251
};
struct CoinTables {
  std::array<std::map<uint32_t, std::array<uint8_t, 16>>, kChatServers> coins;
  std::array<std::vector<StoredMessage>, kChatServers> messages;
  std::array<Records, kChatServers> records{};
  std::array<MessageFault, kChatServers> messageFaults{};
  std::map<std::pair<int, uint32_t>, Verdict> verdicts;
  std::map<uint32_t, TicketEntry> tickets;
  AITables ai;
};

class ChatNet;
// A command's server side: the reply's status and body.
using Handler = std::function<std::pair<int, Bytes>(ChatNet&, const Request&)>;

struct ChatOptions {
  int servers = kChatServers;
  int portBase = 0;    // 0: free ports
  int wsPortBase = 0;  // 0: free ports
  int64_t delayMs = 20;
};

class ChatNet {
 public:
  ChatNet(ChatOptions opt, const TestCA& ca);
  ~ChatNet();
  Result<> Start();
  void Stop();

  const std::vector<int>& TcpPorts() const { return tcpPorts_; }
  const std::vector<int>& WsPorts() const { return wsPorts_; }
  int Servers() const { return opt_.servers; }

  // ---- the seeds ----
  // Publishes the chat directory in dns as the TXT records of the seed names ("i ip:port wsport"
  // per server); every reset publishes it again, each seed answering as it should.
  void SetDns(DnsServer* dns);
  enum class SeedMode { Ok, Different, Incomplete, Silent, NxDomain };
  // Seed k (0..2): ok, every port moved by shift (different), server 24 left out (incomplete),
  // no answer (silent), or no such name (nxdomain).
  void SetSeedMode(int k, SeedMode mode, int shift);
  nlohmann::ordered_json SeedsJson() const;

  // ---- control ----
  void SetFault(int server, uint8_t transports, const Fault& f);
  Fault GetFault(int server, Transport t) const;
  void SetScript(int server, int command, std::vector<ScriptReply> replies);
  std::vector<RequestLog> Requests() const;
  void Reset();
  nlohmann::ordered_json StatusJson() const;
  void Register(uint16_t code, Handler h);

  // The answer to one request's bytes (the request log written).
  Answer Handle(int server, const Bytes& request, Transport t);

  // The certificate a websocket server presents under its fault: 0 valid, 1 another CA, 2 a
  // wrong name.
  int CertKind(int server) const;
  const StopSignal& Stopping() const { return stop_; }
  // Connections in service, shut down by Stop so no server thread outlives it.
  void Track(int fd);
  void Untrack(int fd);

  // More fault kinds of later commands: nothing when the body has none of theirs, "" when taken,
  // else the error's text.
  std::function<std::optional<std::string>(const nlohmann::json&, const std::vector<int>&)> ExtraFaults;

  std::mutex mu;  // guards tables
  CoinTables tables;
  // {"coins":[{"sn","ans":[25 hex, "" where a server lacks it]}]}, and back.
  nlohmann::ordered_json CoinsJson();
  Result<> LoadCoins(const nlohmann::json& coins);

 private:
  void AcceptTcp(int server, int fd);
  void ServeTcp(int server, int fd);

  ChatOptions opt_;
  const TestCA& ca_;
  StopSignal stop_;
  std::vector<int> tcpFds_;
  std::vector<int> tcpPorts_;
  std::vector<int> wsPorts_;
  std::vector<std::thread> threads_;

  mutable std::mutex stateMu_;
  std::array<std::array<Fault, 2>, kChatServers> faults_{};
  std::map<std::pair<int, int>, std::pair<std::vector<ScriptReply>, size_t>> scripts_;
  std::vector<RequestLog> log_;
  std::map<uint16_t, Handler> handlers_;

  void PublishSeeds();
  DnsServer* dns_ = nullptr;
  std::array<std::pair<SeedMode, int>, 3> seedModes_{};  // guarded by stateMu_

  std::mutex activeMu_;
  std::condition_variable activeCv_;
  int active_ = 0;
  std::vector<int> activeFds_;
};

// The websocket side (chat_ws.cpp): listens on wsPortBase + i (or free ports) for each server.
Result<std::vector<int>> StartWs(ChatNet& net, const TestCA& ca, int wsPortBase, int servers,
                                 std::vector<std::thread>& threads, std::vector<int>& fds);

// The server side of freeid, detect, getticket and fix2 (chat_idcoin.cpp).
void RegisterIdCoinCommands(ChatNet& net);
// The server side of post, poll and get (chat_messages.cpp).
void RegisterMessageCommands(ChatNet& net);
// "mode":"nochunk"|"flipbit" of /chat/faults for the servers (taken: "", else nothing); "ok"
// clears them and leaves the mode to the other faults (nothing).
std::optional<std::string> SetMessageFault(ChatNet& net, const nlohmann::json& j, const std::vector<int>& servers);

// The server side of the AI commands, poll (182), get (184), pay (185) and post (186)
// (chat_ai.cpp), and their control routes under /chat/ai/.
void RegisterAICommands(ChatNet& net);
void AddAIControlRoutes(httplib::Server& s, ChatNet& net);
// The caller's serial number when the number the request carries holds on this server (under mu).
std::optional<uint32_t> CheckedCaller(ChatNet& net, const Request& rq);

// Frames a reply: index, status, echo value, total length, body.
Bytes Frame(int server, uint8_t status, uint8_t echo, const Bytes& body);

// Control routes under /chat/.
void AddControlRoutes(httplib::Server& s, ChatNet& net);
std::optional<ChatNet::SeedMode> ParseSeedMode(std::string_view s);

}  // namespace chat
}  // namespace zm::testnet
