/*
 * Simulates the chat servers on loopback, with faults and scripted replies that can be set per
 * server. An accept thread per answering server hands each TCP connection to its own thread, which
 * reads one request, gets an Answer from Handle() and plays it out with its delays and cuts.
 * Handle() takes the transport as an argument and sends nothing itself. stateMu_ guards handlers,
 * faults, scripts and the log, mu guards the tables, and activeMu_ guards the open connections
 * that Stop() has to wait for.
 */
#include <httplib.h>  // transport.hpp destroys its HTTPS servers inline

#include "testnet/chat.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "testnet/tls.hpp"
#include "utils/constants.hpp"
#include "utils/utils.hpp"

namespace zm::testnet::chat {

namespace {

int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The chat servers' own check of a challenge: the 12 agreed bytes and their CRC-32, big-endian.
bool ChallengeHolds(const Bytes& r) {
  // Comes first so that the reads below stay inside the request: 12 pattern bytes and 4 checksum
  // bytes follow the header.
  if (r.size() < kReqHeader + 16) return false;
  const auto& p = utils::CHAT_CHALLENGE_PATTERN;
  if (!std::equal(p.begin(), p.end(), r.begin() + kReqHeader)) return false;
  uint32_t crc = utils::CalcCrc32(std::span<const uint8_t>(r.data() + kReqHeader, 12));
  // These offsets are fixed numbers, while the pattern is found through kReqHeader. They must stay
  // equal to kReqHeader + 12 and the three bytes after it if the header size ever changes.
  uint32_t got = uint32_t{r[34]} << 24 | uint32_t{r[35]} << 16 | uint32_t{r[36]} << 8 | r[37];
  return crc == got;
}

// Only detect (1), getticket (11) and fix2 (50) carry the checksum byte, and only over 1024 bytes;
// every other command leaves byte 6 at 0.
bool CarriesChecksum(uint16_t code) { return code == 1 || code == 11 || code == 50; }

}  // namespace

// Names are matched exactly, in lower case. A new mode needs an entry here and in ModeName(),
// which does the reverse.
std::optional<Mode> ParseMode(std::string_view s) {
  if (s == "ok") return Mode::Ok;
  if (s == "silent") return Mode::Silent;
  if (s == "slow") return Mode::Slow;
  if (s == "error") return Mode::Error;
  if (s == "close") return Mode::Close;
  if (s == "badcert") return Mode::BadCert;
  if (s == "wrongname") return Mode::WrongName;
  return std::nullopt;
}

const char* ModeName(Mode m) {
  switch (m) {
    case Mode::Ok: return "ok";
    case Mode::Silent: return "silent";
    case Mode::Slow: return "slow";
    case Mode::Error: return "error";
    case Mode::Close: return "close";
    case Mode::BadCert: return "badcert";
    case Mode::WrongName: return "wrongname";
  }
  return "ok";
}

// Bytes 9 to 11 hold the length of the whole reply, header included, high byte first. A total of
// 70000 is 0x011170 and is stored as 1, 17, 112. Three bytes hold at most 16777215.
Bytes Frame(int server, uint8_t status, uint8_t echo, const Bytes& body) {
  Bytes r(kReplyHeader, 0);
  r.reserve(kReplyHeader + body.size());
  r[0] = static_cast<uint8_t>(server);
  r[2] = status;
  r[6] = echo;
  size_t total = kReplyHeader + body.size();
  r[9] = static_cast<uint8_t>(total >> 16);
  r[10] = static_cast<uint8_t>(total >> 8);
  r[11] = static_cast<uint8_t>(total);
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

ChatNet::ChatNet(ChatOptions opt, const TestCA& ca) : opt_(opt), ca_(ca) {
  // The echo: 250 after the base delay.
  Register(4, [](ChatNet&, const Request&) { return std::pair<int, Bytes>{kStatusOk, {}}; });
  RegisterIdCoinCommands(*this);
  RegisterMessageCommands(*this);
  RegisterAICommands(*this);
}

ChatNet::~ChatNet() { Stop(); }

// A second registration for the same code replaces the first.
void ChatNet::Register(uint16_t code, Handler h) {
  std::lock_guard g(stateMu_);
  handlers_[code] = std::move(h);
}

// Opens all sockets before it starts the TCP accept threads. Every one of the kChatServers gets a
// socket and a port entry, so ports can be looked up by server index, but only the first
// opt_.servers get an accept thread.
Result<> ChatNet::Start() {
  for (int i = 0; i < kChatServers; i++) {
    int bound = 0;
    auto fd = ListenLoopback(opt_.portBase == 0 ? 0 : opt_.portBase + i, bound, i < opt_.servers);
    if (!fd) return Fail(fd.error());
    tcpFds_.push_back(*fd);
    tcpPorts_.push_back(bound);
  }
  std::vector<int> wsFds;
  auto ws = StartWs(*this, ca_, opt_.wsPortBase, opt_.servers, threads_, wsFds);
  if (!ws) return Fail(ws.error());
  wsPorts_ = *ws;
  // Appended after the TCP sockets, so index i below still means the TCP socket of server i.
  // Keeping them in the same list lets Stop() close both kinds.
  for (int fd : wsFds) tcpFds_.push_back(fd);
  for (int i = 0; i < opt_.servers; i++) {
    int fd = tcpFds_[static_cast<size_t>(i)];
    threads_.emplace_back([this, i, fd] { AcceptTcp(i, fd); });
  }
  return {};
}

// The flag is set first, then the sockets are shut down to wake threads blocked on them. The
// listening sockets are closed only after the accept threads have ended, since a closed descriptor
// number can be reused while a thread still polls it. The early return makes the destructor's call
// harmless after an explicit one.
void ChatNet::Stop() {
  if (stop_.Stopped()) return;
  stop_.Stop();
  for (int fd : tcpFds_) ::shutdown(fd, SHUT_RDWR);
  {
    std::lock_guard g(activeMu_);
    for (int fd : activeFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  {
    std::unique_lock g(activeMu_);
    // Connection threads are detached and cannot be joined, so active_ counts them. The limit
    // keeps one stuck connection from blocking the stop forever.
    activeCv_.wait_for(g, std::chrono::seconds(10), [&] { return active_ == 0; });
  }
  for (int fd : tcpFds_) ::close(fd);
  tcpFds_.clear();
}

void ChatNet::Track(int fd) {
  std::lock_guard g(activeMu_);
  active_++;
  activeFds_.push_back(fd);
}

void ChatNet::Untrack(int fd) {
  std::lock_guard g(activeMu_);
  active_--;
  std::erase(activeFds_, fd);
  // Notified with the lock still held, so Stop() cannot go on, and the object cannot be destroyed,
  // before this call is done.
  activeCv_.notify_all();
}

void ChatNet::AcceptTcp(int server, int lfd) {
  while (!stop_.Stopped()) {
    pollfd p{lfd, POLLIN, 0};
    // The 200 ms limit makes the loop look at the stop flag even when no client connects.
    int r = ::poll(&p, 1, 200);
    if (r <= 0) continue;
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    // Counted before the thread starts; otherwise Stop() could see no active connections while one
    // is about to run.
    Track(fd);
    std::thread([this, server, fd] {
      ServeTcp(server, fd);
      ::close(fd);
      Untrack(fd);
    }).detach();
  }
}

void ChatNet::ServeTcp(int server, int fd) {
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Bytes rq(kReqHeader);
  if (!ReadFull(fd, rq.data(), rq.size())) return;
  // The header gives the length of the rest, high byte first: 1, 44 means 300 more bytes.
  size_t len = size_t{rq[14]} << 8 | rq[15];
  rq.resize(kReqHeader + len);
  if (len > 0 && !ReadFull(fd, rq.data() + kReqHeader, len)) return;
  Answer a = Handle(server, rq, kTcp);
  if (a.close) return;
  if (a.silent) return HoldSilently(fd, stop_);
  if (a.delayMs > 0 && !stop_.SleepFor(a.delayMs)) return;
  if (!a.head.empty() && !WriteFull(fd, a.head.data(), a.head.size())) return;
  // Checked before the tail, so a held reply stops at its cut and the rest is never sent.
  if (a.hold) return HoldSilently(fd, stop_);
  if (a.tail.empty()) return;
  if (!stop_.SleepFor(a.tailMs)) return;
  WriteFull(fd, a.tail.data(), a.tail.size());
  // Let the client read what it asked for before the connection goes.
  HoldSilently(fd, stop_, 2000);
}

// transports is a set of bits, so one call can set both. A server index out of range is ignored,
// and GetFault() answers it with a default fault.
void ChatNet::SetFault(int server, uint8_t transports, const Fault& f) {
  if (server < 0 || server >= kChatServers) return;
  std::lock_guard g(stateMu_);
  if (transports & kTcp) faults_[static_cast<size_t>(server)][0] = f;
  if (transports & kWs) faults_[static_cast<size_t>(server)][1] = f;
}

Fault ChatNet::GetFault(int server, Transport t) const {
  if (server < 0 || server >= kChatServers) return {};
  std::lock_guard g(stateMu_);
  return faults_[static_cast<size_t>(server)][t == kWs ? 1 : 0];
}

// Looks at the websocket fault only, since just that transport uses a certificate.
int ChatNet::CertKind(int server) const {
  Fault f = GetFault(server, kWs);
  if (f.mode == Mode::BadCert) return 1;
  if (f.mode == Mode::WrongName) return 2;
  return 0;
}

void ChatNet::SetScript(int server, int command, std::vector<ScriptReply> replies) {
  std::lock_guard g(stateMu_);
  // An empty list removes the script instead of being stored. Handle() relies on this: it takes
  // replies.size() - 1, which would wrap for an empty list.
  if (replies.empty()) {
    scripts_.erase({server, command});
  } else {
    scripts_[{server, command}] = {std::move(replies), 0};
  }
}

std::vector<RequestLog> ChatNet::Requests() const {
  std::lock_guard g(stateMu_);
  return log_;
}

// stateMu_ is released before PublishSeeds() and before mu is taken, so the two locks are never
// held together here. Registered handlers stay.
void ChatNet::Reset() {
  {
    std::lock_guard g(stateMu_);
    for (auto& f : faults_) f = {};
    scripts_.clear();
    log_.clear();
  }
  {
    std::lock_guard g(stateMu_);
    seedModes_.fill({SeedMode::Ok, 0});
  }
  PublishSeeds();
  std::lock_guard g(mu);
  tables.verdicts.clear();
  tables.tickets.clear();
  tables.records.fill(Records::Ok);
  tables.messageFaults.fill(MessageFault::None);
  for (auto& m : tables.messages) m.clear();
  tables.ai = {};
}

nlohmann::ordered_json ChatNet::StatusJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  std::lock_guard g(stateMu_);
  for (int i = 0; i < kChatServers; i++) {
    const auto& f = faults_[static_cast<size_t>(i)];
    j.push_back({{"server", i},
                 {"tcp", {{"mode", ModeName(f[0].mode)}, {"status", f[0].status}, {"delay_ms", f[0].delayMs}}},
                 {"ws", {{"mode", ModeName(f[1].mode)}, {"status", f[1].status}, {"delay_ms", f[1].delayMs}}}});
  }
  return j;
}

// Silent and Close win over everything else. After them a scripted reply comes first, then the
// Error mode, then a failed check, and only then the command's handler. A script therefore also
// answers requests that fail the checks, and uses up a reply for them.
Answer ChatNet::Handle(int server, const Bytes& rq, Transport t) {
  Answer a;
  RequestLog entry;
  entry.server = server;
  entry.transport = t == kWs ? "ws" : "tcp";
  entry.length = rq.size();
  entry.unixMs = UnixMs();
  Fault f = GetFault(server, t);
  // A negative delay in the fault means the base delay of the options; 0 means none.
  a.delayMs = f.delayMs >= 0 ? f.delayMs : opt_.delayMs;
  auto logIt = [&](int status) {
    entry.status = status;
    std::lock_guard g(stateMu_);
    log_.push_back(entry);
  };
  // The header fields are read right after this, so a shorter request must end here. The log shows
  // -1 where no status was sent.
  if (rq.size() < kReqHeader) {
    a.close = true;
    logIt(-1);
    return a;
  }
  const uint8_t echo = rq[12];
  const uint16_t code = static_cast<uint16_t>(rq[4] << 8 | rq[5]);
  entry.command = code;
  entry.checksumByte = rq[6];
  if (f.mode == Mode::Silent) {
    a.silent = true;
    logIt(-1);
    return a;
  }
  if (f.mode == Mode::Close) {
    a.close = true;
    logIt(-1);
    return a;
  }

  // The servers' checks, in order.
  int status = -1;
  size_t len = size_t{rq[14]} << 8 | rq[15];
  const bool isEcho = code == 4 || code == 51;
  Handler h;
  {
    std::lock_guard g(stateMu_);
    // The handler is copied out so that it runs without stateMu_. It receives this object, and
    // calling a method that takes the lock would otherwise block forever.
    if (auto it = handlers_.find(code); it != handlers_.end()) h = it->second;
  }
  // The first check that fails decides the status; -1 after the chain means that all passed.
  if (rq[2] != server) {
    status = kStatusBadIndex;
  } else if (len + kReqHeader != rq.size() || rq.size() < kReqHeader + 2 || rq[rq.size() - 1] != 0x3E ||
             rq[rq.size() - 2] != 0x3E) {
    status = kStatusBadFrame;
  } else if (!isEcho && !ChallengeHolds(rq)) {
    status = kStatusBadFrame;
  } else if (CarriesChecksum(code) && rq.size() > 1024 &&
             rq[6] != static_cast<uint8_t>(utils::CalcCrc32(std::span<const uint8_t>(rq).subspan(kReqHeader)))) {
    status = kStatusBadFrame;
  } else if (!h) {
    status = kStatusBadIndex;
  }

  // A scripted reply takes the place of the command's own.
  std::optional<ScriptReply> scripted;
  {
    std::lock_guard g(stateMu_);
    if (auto it = scripts_.find({server, code}); it != scripts_.end()) {
      auto& [replies, next] = it->second;
      // The last reply repeats: a script of three answers five requests with replies 0, 1, 2, 2,
      // 2. The position belongs to server and command, so TCP and websocket requests advance it
      // together.
      scripted = replies[std::min(next, replies.size() - 1)];
      if (next < replies.size()) next++;
    }
  }
  Bytes reply;
  if (scripted) {
    if (scripted->raw) {
      reply = *scripted->raw;
      // Splits the reply: 100 bytes cut at 40 send 40 at once and 60 after tailMs. A negative
      // tailMs holds the connection instead. A cut that is negative or past the end leaves the
      // reply whole.
      if (scripted->cut >= 0 && static_cast<size_t>(scripted->cut) <= reply.size()) {
        a.tail.assign(reply.begin() + scripted->cut, reply.end());
        reply.resize(static_cast<size_t>(scripted->cut));
        a.tailMs = scripted->tailMs;
        a.hold = scripted->tailMs < 0;
      }
      // Byte 2 is where Frame() puts the status. A raw reply cut to two bytes or fewer has none
      // and is logged as -1.
      status = reply.size() > 2 ? reply[2] : -1;
    } else {
      status = scripted->status;
      Bytes body = scripted->body;
      if (scripted->cut >= 0 && static_cast<size_t>(scripted->cut) <= body.size()) {
        a.tail.assign(body.begin() + scripted->cut, body.end());
        body.resize(static_cast<size_t>(scripted->cut));
        a.tailMs = scripted->tailMs;
        a.hold = scripted->tailMs < 0;
      }
      reply = Frame(server, static_cast<uint8_t>(status), echo, body);
    }
  } else if (f.mode == Mode::Error) {
    status = f.status >= 0 ? f.status : 252;
    reply = Frame(server, static_cast<uint8_t>(status), echo, {});
  } else if (status >= 0) {
    reply = Frame(server, static_cast<uint8_t>(status), echo, {});
  } else {
    Request parsed;
    parsed.server = server;
    parsed.code = code;
    parsed.coinId = static_cast<uint16_t>(rq[7] << 8 | rq[8]);
    parsed.raw = rq;
    // The body starts after the 16 challenge bytes, which echo requests do not need to carry.
    size_t from = isEcho ? kReqHeader : kReqHeader + 16;
    // The two closing 0x3E bytes are left out. Without the size test, a request too short for a
    // challenge would give a range that ends before it begins; its body stays empty instead.
    if (rq.size() >= from + 2) parsed.body.assign(rq.begin() + static_cast<std::ptrdiff_t>(from), rq.end() - 2);
    auto [st, body] = h(*this, parsed);
    status = st;
    reply = Frame(server, static_cast<uint8_t>(st), echo, body);
  }
  logIt(status);
  a.head = std::move(reply);
  return a;
}

}  // namespace zm::testnet::chat
