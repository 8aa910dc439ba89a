#include "chatnovka/novka.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "chatnovka/websocket.hpp"
#include "config/config.hpp"
#include "novka/socket.hpp"

namespace zm::chatnovka {

namespace {

using novka::TcpConn;

std::string ListText(const std::vector<int>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); i++) s += (i ? " " : "") + std::to_string(v[i]);
  return s + "]";
}

uint16_t CodeOf(const Bytes& r) { return static_cast<uint16_t>(r[4] << 8 | r[5]); }

int StatusByte(const Result& r) { return r.Data.size() > 2 ? r.Data[2] : -1; }

// Statuses that do not count as a good first answer for the timing rule.
bool IsPoorFirstAnswer(int status) {
  switch (status) {
    case 15: case 18: case 24: case 31: case 32: case 33: case 34: return true;
    default: return false;
  }
}

}  // namespace

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

NOVKA New(tasks::ProgressChan progress) {
  NOVKA n;
  n.DetectionAgents.reserve(TOTAL_NOVKAS);
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    DetectionAgent a;
    a.index = i;
    a.progressChannel = progress;
    a.ActiveURL = ActiveAddress(i);
    n.DetectionAgents.push_back(std::move(a));
  }
  n.BaseTimeouts = DefaultBaseTimeouts();
  return n;
}

void NOVKA::SetPrivateActiveNovkaList(std::shared_ptr<const std::array<std::string, TOTAL_NOVKAS>> list) {
  PrivateActiveNovkaList = list;
  if (!list) return;
  for (size_t i = 0; i < list->size() && i < DetectionAgents.size(); i++) DetectionAgents[i].ActiveURL = (*list)[i];
}

int64_t NOVKA::CalcTimeout(uint16_t code) const {
  if (!GetCommandName(code)) return DEFAULT_AGENT_TIMEOUT_MS;
  int64_t base = DEFAULT_AGENT_TIMEOUT_MS;
  if (auto it = BaseTimeouts.find(code); it != BaseTimeouts.end()) base = it->second;
  int64_t m = code == CmdEcho ? config::ECHO_TIMEOUT_MULT.load() : config::DEFAULT_TIMEOUT_MULT.load();
  // A percentage of 0 or less would give every exchange no time at all, as on the coin servers.
  if (m < 1) m = 1;
  float limit = (static_cast<float>(m) / 100.0f) * static_cast<float>(base);
  if (!(limit < static_cast<float>(std::numeric_limits<int32_t>::max()))) return std::numeric_limits<int32_t>::max();
  return static_cast<int64_t>(std::trunc(limit));
}

void NOVKA::CloseConnections() {
  for (auto& a : DetectionAgents) {
    if (!a.conn) continue;
    std::lock_guard g(a.conn->mu);
    a.conn->conn.reset();
  }
}

Result NOVKA::ReadBytesFromDA(const Context& ctx, int index, size_t n) const {
  if (index < 0 || static_cast<size_t>(index) >= DetectionAgents.size()) {
    Result r;
    r.Index = index;
    r.ErrCode = ERR_FAILED;
    return r;
  }
  return DetectionAgents[static_cast<size_t>(index)].ReadBytes(ctx, n);
}

std::vector<Result> NOVKA::SendRequestToSpecificNSCommon(const Context& ctx, const std::vector<Bytes>& requests,
                                                         const std::optional<std::vector<int>>& targets,
                                                         bool overWebsocket) {
  const auto& L = logger::L(ctx);
  if (targets) L.Debugf("Sending request to specific NOVKA servers {}", ListText(*targets));
  L.Debugf("Total Novka Servers: {}", TotalNumber);

  const int n = static_cast<int>(DetectionAgents.size());
  std::vector<Result> out(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    out[static_cast<size_t>(i)].Index = i;
    out[static_cast<size_t>(i)].ErrCode = ERR_NOT_CONTACTED;
  }
  auto refuse = [&](const std::string& message) {
    for (int i = 0; i < n; i++) {
      out[static_cast<size_t>(i)] = Result{};
      out[static_cast<size_t>(i)].Index = i;
      out[static_cast<size_t>(i)].ErrCode = ERR_NOT_CONTACTED;
      out[static_cast<size_t>(i)].Message = message;
    }
    return out;
  };

  std::vector<int> chosen;
  for (int i = 0; i < n; i++) {
    if (targets && std::find(targets->begin(), targets->end(), i) == targets->end()) continue;
    chosen.push_back(i);
  }

  bool waitAll = false;
  int64_t firstTimeout = kNoEntryFirstTimeoutMs;
  std::vector<std::shared_ptr<const Bytes>> shared(static_cast<size_t>(n));
  for (int i : chosen) {
    if (static_cast<size_t>(i) >= requests.size() || requests[static_cast<size_t>(i)].size() < kRequestHeaderSize)
      return refuse(fmt::format("Data is less that a header size for Novka{}", i));
    const Bytes& rq = requests[static_cast<size_t>(i)];
    // The body-length field cannot hold more: such a request is never framed with a wrapped length.
    if (rq.size() > kMaxRequestSize) return refuse(fmt::format("Data is longer than the maximum size for Novka{}", i));
    uint16_t code = CodeOf(rq);
    auto name = GetCommandName(code);
    if (!name) return refuse(fmt::format("Command {} is not supported for Novka{}", code, i));
    auto& a = DetectionAgents[static_cast<size_t>(i)];
    a.Timeout = CalcTimeout(code);
    a.CurrentContext = *name;
    waitAll = code == CmdEcho || code == CmdEchoExt;
    auto it = BaseTimeouts.find(code);
    firstTimeout = it == BaseTimeouts.end() ? kNoEntryFirstTimeoutMs : it->second;
    shared[static_cast<size_t>(i)] = std::make_shared<const Bytes>(rq);
  }
  if (firstTimeout < 2000) firstTimeout = 5000;

  // Room for every agent task this exchange can start, so no agent ever waits for the collector.
  auto queue = std::make_shared<ResultQueue>(chosen.size() * 2 + 1);
  auto start = [&](int i, bool progress) {
    auto& a = DetectionAgents[static_cast<size_t>(i)];
    // A fresh connection slot for each attempt; the previous one closes when its holders let go.
    a.conn = std::make_shared<ConnSlot>();
    DetectionAgent copy = a;
    std::thread([copy = std::move(copy), ctx, rq = shared[static_cast<size_t>(i)], queue, progress, overWebsocket] {
      copy.SendTCPRequest(ctx, rq, queue, progress, overWebsocket);
    }).detach();
  };
  for (int i : chosen) {
    out[static_cast<size_t>(i)].ErrCode = ERR_TIMEOUT;
    start(i, true);
  }

  auto place = [&](Result r) {
    if (r.Index >= 0 && r.Index < n) out[static_cast<size_t>(r.Index)] = std::move(r);
  };

  int64_t current = firstTimeout;
  if (waitAll) {
    for (size_t k = 0; k < chosen.size(); k++)
      if (auto r = queue->Receive()) place(std::move(*r));
  } else {
    bool gotFirst = false, gotAny = false;
    for (size_t k = 0; k < chosen.size(); k++) {
      Result r;
      if (queue->ReceiveFor(r, std::chrono::milliseconds(current)) != tasks::RecvStatus::Value) {
        L.Errorf("{} Wait timeout expired ({} ms). We no longer wait for other responses from NOVKA servers, {} "
                 "response(s) discarded",
                 gotAny ? "Next" : "First", current, chosen.size() - k);
        break;
      }
      gotAny = true;
      if (!gotFirst && r.ErrCode == ERR_NONE && !IsPoorFirstAnswer(StatusByte(r))) {
        gotFirst = true;
        current = kNextTimeoutMs;
        L.Debugf("Received first response from NOVKA {}. Setting next timeout to 2nd deviation {}ms", r.Index, current);
      }
      place(std::move(r));
    }
  }

  // One more try for each request its server reports lost.
  std::vector<int> resent;
  for (int i : chosen) {
    const auto& r = out[static_cast<size_t>(i)];
    if (r.ErrCode != ERR_NONE || StatusByte(r) != 31) continue;
    L.Debugf("Packet lost or reordered for novka {}, we are going to retransmit it", i);
    resent.push_back(i);
    start(i, false);
  }
  size_t counted = 0;
  while (counted < resent.size()) {
    Result r;
    if (queue->ReceiveFor(r, std::chrono::milliseconds(current)) != tasks::RecvStatus::Value) {
      L.Errorf("Timeout {}ms expired while waiting for the response for a retransmitted packets. Giving up", current);
      break;
    }
    if (std::find(resent.begin(), resent.end(), r.Index) == resent.end()) continue;
    counted++;
    if (r.ErrCode != ERR_NONE) {
      L.Debugf("NOVKA{} Retransmitting packet error: #{}", r.Index, r.ErrCode);
      continue;
    }
    if (StatusByte(r) == 31) {
      L.Debugf("The packet has been retransmitted for novka {} but it returned 'packet loss' again", r.Index);
      continue;
    }
    place(std::move(r));
  }
  return out;
}

// ---- the agent ------------------------------------------------------------------------------

std::string DetectionAgent::Prefix() const {
  if (CurrentContext.empty()) return fmt::format("NOVKA{}, ", index);
  return fmt::format("NOVKA{} command {}, ", index, CurrentContext);
}

void DetectionAgent::SendProgress() const {
  if (!progressChannel) return;
  tasks::ProgressBatch b;
  b.Status = "running";
  b.Message = fmt::format("Last received response was from Novka {}", index);
  b.Code = 0;
  b.Data = index;
  b.Progress = 1;
  tasks::SendProgress(progressChannel, std::move(b));
}

void DetectionAgent::SendTCPRequest(const Context& ctx, std::shared_ptr<const Bytes> request,
                                    std::shared_ptr<ResultQueue> results, bool sendProgress, bool overWebsocket) const {
  const auto& L = logger::L(ctx);
  const std::string pfx = Prefix();
  const int64_t start = NowNs();
  Bytes rq = *request;
  size_t bodyLen = rq.size() - kRequestHeaderSize;
  rq[14] = static_cast<uint8_t>(bodyLen >> 8);
  rq[15] = static_cast<uint8_t>(bodyLen);

  if (overWebsocket) {
    results->Send(SendOverWebsocket(ctx, rq, start));
    return;
  }

  Result res;
  res.Index = index;
  auto deliver = [&] {
    if (sendProgress) SendProgress();
    results->Send(std::move(res));
  };

  if (ActiveURL.empty()) {
    L.Errorf("{}This NOVKA is not available. It will not be contacted: {}", pfx, "NOVKA is Marked as Unavailable");
    res.ErrCode = ERR_NOT_CONTACTED;
    return deliver();
  }
  auto dialed = TcpConn::Dial(ActiveURL, std::chrono::milliseconds(Timeout));
  if (!dialed) {
    std::string reason = "Failed to Dial: " + dialed.error().Message;
    L.Errorf("{}Failed to init TCP DA {}: {}", pfx, ActiveURL, reason);
    L.Errorf("{}This NOVKA is not available. It will not be contacted: {}", pfx, reason);
    res.ErrCode = ERR_NOT_CONTACTED;
    return deliver();
  }
  auto conn = std::make_shared<TcpConn>(std::move(*dialed));
  // One deadline for the whole exchange: the write, the reply and any extra reads.
  const auto deadline = TcpConn::Clock::now() + std::chrono::milliseconds(Timeout);
  {
    std::lock_guard g(this->conn->mu);
    this->conn->deadline = deadline;
  }

  auto w = conn->WriteAll(rq, deadline);
  L.Debugf("{}Sent {} bytes, timeout {} ms", pfx, w.n, Timeout);
  if (w.status != TcpConn::Io::Ok) {
    // A write that did not go through, for whatever reason (its deadline included), is an error.
    L.Errorf("{}Failed to write to UDP socket: {}", pfx, w.error);
    res.ErrCode = ERR_FAILED;
    return deliver();
  }

  Bytes reply(kReplyHeaderSize);
  auto readFailed = [&](const TcpConn::IoResult& r) {
    if (r.status == TcpConn::Io::Timeout) {
      L.Errorf("{}Timeout", pfx);
      res.ErrCode = ERR_TIMEOUT;
    } else {
      L.Errorf("{}Error {}", pfx, r.status == TcpConn::Io::Eof ? std::string("EOF") : r.error);
      res.ErrCode = ERR_FAILED;
    }
  };
  auto h = conn->ReadFull(reply, deadline);
  L.Debugf("{}Read {} bytes", pfx, h.n);
  if (h.status != TcpConn::Io::Ok) {
    readFailed(h);
    return deliver();
  }
  size_t expected = size_t{reply[9]} << 16 | size_t{reply[10]} << 8 | reply[11];
  if (expected > kReplyHeaderSize) {
    reply.resize(expected);
    auto b = conn->ReadFull(std::span<uint8_t>(reply).subspan(kReplyHeaderSize), deadline);
    L.Debugf("{}Read {} bytes", pfx, b.n);
    if (b.status != TcpConn::Io::Ok) {
      readFailed(b);
      return deliver();
    }
  }
  if (reply[0] != index) {
    L.Debugf("{}Invalid rIdx returned {} for us", pfx, reply[0]);
    res.ErrCode = ERR_FAILED;
    return deliver();
  }
  if (reply[6] != rq[12] || reply[6] != rq[13]) {
    L.Errorf("{}Invalid echo byte returned {}", pfx, reply[6]);
    res.ErrCode = ERR_FAILED;
    return deliver();
  }
  res.ErrCode = ERR_NONE;
  res.Message = "OK";
  res.RequestTime = (NowNs() - start) / 1'000'000;
  L.Debugf("{}Read {} bytes, Request Took {} ms", pfx, reply.size(), res.RequestTime);
  res.Data = std::move(reply);
  {
    // Kept open for parsers that read more of this reply; the command closes it.
    std::lock_guard g(this->conn->mu);
    this->conn->conn = conn;
  }
  deliver();
}

Result DetectionAgent::SendOverWebsocket(const Context& ctx, const Bytes& request, int64_t startNs) const {
  const auto& L = logger::L(ctx);
  const std::string pfx = Prefix();
  Result res;
  res.Index = index;
  res.OverWebsocket = true;
  std::string entry = chatnovka::ActiveAddress(index);
  if (entry.empty()) {
    L.Errorf("{}This NOVKA is not available. Websocket connection is impossible", pfx);
    res.ErrCode = ERR_NOT_CONTACTED;
    return res;
  }
  std::string host = entry.substr(0, entry.find(':'));
  int port = WSPort(index);
  L.Debugf("{}Dialing wss://{}:{}/", pfx, host, port);
  auto o = WsExchange(host, port, request, std::chrono::milliseconds(Timeout));
  using K = WsOutcome::Kind;
  switch (o.kind) {
    case K::DialFailed:
      L.Errorf("{}Failed to dial websocket proxy: {}", pfx, o.error);
      res.ErrCode = ERR_FAILED;
      return res;
    case K::SendFailed:
      L.Errorf("{}Failed to send data to the websocket proxy: {}", pfx, o.error);
      res.ErrCode = ERR_FAILED;
      return res;
    case K::ReadFailed:
      L.Errorf("{}Failed to read message from websocket: {}", pfx, o.error);
      res.ErrCode = ERR_FAILED;
      return res;
    case K::Timeout:
      L.Errorf("{}Timeout", pfx);
      res.ErrCode = ERR_TIMEOUT;
      return res;
    case K::Ok: break;
  }
  if (o.message.empty()) {
    L.Errorf("{}Empty response from the websocket", pfx);
    res.ErrCode = ERR_FAILED;
    return res;
  }
  // A reply without its whole header has no status to read.
  if (o.message.size() < kReplyHeaderSize) {
    L.Errorf("{}Short response from the websocket: {} bytes", pfx, o.message.size());
    res.ErrCode = ERR_FAILED;
    return res;
  }
  res.ErrCode = ERR_NONE;
  res.Message = "OK";
  res.RequestTime = (NowNs() - startNs) / 1'000'000;
  L.Debugf("{}Read {} bytes, Request Took {} ms", pfx, o.message.size(), res.RequestTime);
  res.Data = std::move(o.message);
  return res;
}

Result DetectionAgent::ReadBytes(const Context& ctx, size_t n) const {
  const auto& L = logger::L(ctx);
  Result res;
  res.Index = index;
  std::shared_ptr<TcpConn> c;
  TcpConn::Clock::time_point deadline;
  if (conn) {
    std::lock_guard g(conn->mu);
    c = conn->conn;
    deadline = conn->deadline;
  }
  if (!c || !c->IsOpen()) {
    L.Errorf("{}Error: {}", Prefix(), "no open connection");
    res.ErrCode = ERR_FAILED;
    return res;
  }
  Bytes buf(std::min(n, kMaxExtraBytes));
  auto r = c->ReadFull(buf, deadline);
  if (r.status == TcpConn::Io::Timeout) {
    L.Errorf("{}Timeout", Prefix());
    res.ErrCode = ERR_TIMEOUT;
    return res;
  }
  if (r.status == TcpConn::Io::Error) {
    L.Errorf("{}Error: {}", Prefix(), r.error);
    res.ErrCode = ERR_FAILED;
    return res;
  }
  buf.resize(r.n);
  res.ErrCode = ERR_NONE;
  res.Message = "OK";
  res.Data = std::move(buf);
  return res;
}

}  // namespace zm::chatnovka
