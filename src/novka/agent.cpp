/*
 * Carries one request to one server over TCP and turns whatever happens into a single Result.
 * SendRequest picks the transport from the process-wide mode; the TCP path then connects,
 * serializes, writes, reads the header and reads the body, leaving at the first step that fails.
 * OpenBody and TakeReply finish the exchange for both transports. OpenBody has to run first,
 * because TakeReply moves the reply into the Result. An exchange only reads the agent's fields and
 * keeps its changing state in locals.
 */
#include "novka/agent.hpp"

#include <chrono>

#include "config/config.hpp"
#include "novka/serverlist.hpp"
#include "novka/socket.hpp"

namespace zm::novka {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

DetectionAgent NewDetectionAgent(int index, tasks::ProgressChan progress) {
  DetectionAgent a;
  a.index = index;
  a.progressChannel = std::move(progress);
  // The agent keeps its own copy of the address, so a later change of the active slot does not
  // reach an agent already built. HTTP mode does not look at this field; it derives the host name
  // from the index.
  a.ActiveURL = NovkaList.ActiveAddress(index);
  a.Timeout = DEFAULT_AGENT_TIMEOUT_MS;
  return a;
}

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

int64_t DetectionAgent::RecordTimeBytes(const Context& ctx, int64_t startNs, size_t bytes) const {
  // The division drops the fraction: 1,999,999 ns is recorded as 1 ms. The start must come from
  // NowNs too, since a steady clock's readings mean nothing next to wall-clock time.
  int64_t ms = (NowNs() - startNs) / 1'000'000;
  log(ctx, "Read {} bytes, Request Took {} ms", bytes, ms);
  return ms;
}

zm::Result<packet::Bytes> DetectionAgent::SerializePacket(const Context& ctx, const packet::RequestPacket& p) const {
  return packet::SerializePacket(ctx, p, Lines());
}

zm::Result<packet::Response> DetectionAgent::ParseResponse(
    const Context& ctx, const packet::RequestPacket& p, std::span<const uint8_t, packet::kResponseHeaderSize> h) const {
  return packet::ParseResponse(ctx, index, p, h, Lines());
}

zm::Result<> DetectionAgent::ValidateChallenge(const Context& ctx, const packet::RequestPacket& p,
                                               std::span<const uint8_t> hash) const {
  return packet::ValidateChallenge(ctx, index, p, hash, Lines());
}

void DetectionAgent::SendRequest(const Context& ctx, const packet::RequestPacket& p, ResultQueue& results,
                                 bool sendProgress) {
  if (config::HTTP_MODE.load()) {
    SendRequestHTTP(ctx, p, results, sendProgress);
  } else {
    SendRequestCommon(ctx, p, results, sendProgress);
  }
}

void DetectionAgent::SendRequestCommon(const Context& ctx, const packet::RequestPacket& p, ResultQueue& results,
                                       bool sendProgress) {
  const int64_t start = NowNs();
  Result res;
  res.Index = index;
  // Both lambdas move res away, so every exit calls one of them once, as its last act, after all
  // fields of res are set. This one reports progress before the Result is queued.
  auto deliverWithProgress = [&] {
    if (sendProgress) SendProgress();
    results.Send(std::move(res));
  };
  auto deliver = [&] { results.Send(std::move(res)); };

  log(ctx, "Sending TCP Request");
  TcpConn conn;
  {
    // Opening the connection.
    if (ActiveURL.empty()) {
      auto e = perror::New(4167, "NOVKA is Marked as Unavailable");
      logError(ctx, "This NOVKA is not available. It will not be contacted: {}", e.Message);
      res.ErrCode = ERR_NOT_CONTACTED;
      return deliverWithProgress();
    }
    log(ctx, "Init TCP {}", ActiveURL);
    // Connecting has a time allowance of its own. The deadline for writing and reading is set only
    // afterwards, so with the default 10000 ms a slow server can hold the exchange for about 20
    // seconds.
    auto c = TcpConn::Dial(ActiveURL, std::chrono::milliseconds(Timeout));
    if (!c) {
      logError(ctx, "Failed to init TCP DA {}", ActiveURL);
      auto e = perror::New(4160, "Failed to Dial: " + c.error().Message);
      logError(ctx, "Failed to connect to the NOVKA: {}", e.Message);
      res.ErrCode = ERR_NO_REPLY;
      return deliverWithProgress();
    }
    conn = std::move(*c);
  }

  // One deadline covers the write and every read of this exchange.
  const auto deadline = TcpConn::Clock::now() + std::chrono::milliseconds(Timeout);

  auto bytes = SerializePacket(ctx, p);
  if (!bytes) {
    logError(ctx, "Failed to serialize packet: {}", bytes.error().Message);
    // The connection is already open here, but no byte of the request has been sent, hence the
    // kind for a server that was not contacted.
    res.ErrCode = ERR_NOT_CONTACTED;
    return deliverWithProgress();
  }

  auto w = conn.WriteAll(*bytes, deadline);
  log(ctx, "Command {}: wrote {} bytes of {}, timeout {} ms", CurrentContext, w.n, bytes->size(), Timeout);
  if (w.status != TcpConn::Io::Ok) {
    logError(ctx, "Failed to write to socket: {}", w.error);
    // A write that cannot finish in time is a server that does not take our request.
    res.ErrCode = w.status == TcpConn::Io::Timeout ? ERR_NO_REPLY : ERR_FAILED;
    return deliverWithProgress();
  }

  std::array<uint8_t, packet::kResponseHeaderSize> hdr{};
  auto r = conn.ReadFull(hdr, deadline);
  // A server that closes the connection before sending a byte gives a read error like any other
  // (only a header cut short part-way is a short read).
  const bool closedAtOnce = r.status == TcpConn::Io::Eof && r.n == 0;
  if (r.status == TcpConn::Io::Timeout || r.status == TcpConn::Io::Error || closedAtOnce) {
    if (r.status == TcpConn::Io::Timeout) {
      logError(ctx, "Timeout");
      res.ErrCode = ERR_NO_REPLY;
    } else {
      logError(ctx, "Error {}", closedAtOnce ? std::string("EOF") : r.error);
      res.ErrCode = ERR_FAILED;
    }
    // The time is kept for failed reads too, counted from before the connect. Failures before this
    // point leave RequestTime at 0.
    res.RequestTime = RecordTimeBytes(ctx, start, r.n);
    return deliverWithProgress();
  }
  // What is left here is a connection closed part-way through the header. It is delivered without
  // progress and without a request time.
  if (r.n < packet::kResponseHeaderSize) {
    logError(ctx, "Read only {} bytes from the NOVKA. It is less than a header size", r.n);
    res.ErrCode = ERR_FAILED;
    return deliver();
  }

  auto parsed = ParseResponse(ctx, p, hdr);
  if (!parsed) {
    logError(ctx, "Invalid response returned for us");
    res.ErrCode = ERR_FAILED;
    return deliver();
  }
  packet::Response resp = std::move(*parsed);
  size_t bodyRead = 0;

  if (resp.Header.BodySize == 0) {
    log(ctx, "Read header only and no body. Internal exec time {} ns", resp.Header.ExecutionTime);
  } else {
    log(ctx, "Reading body {} bytes", resp.Header.BodySize);
    // ReadFull fills resp.Data at the size it has after ParseResponse, and the same size decides
    // below whether the body was cut short. The deadline is the one the write and the header read
    // have already used up in part.
    auto b = conn.ReadFull(resp.Data, deadline);
    bodyRead = b.n;
    if (b.status == TcpConn::Io::Timeout || b.status == TcpConn::Io::Error) {
      if (b.status == TcpConn::Io::Timeout) {
        logError(ctx, "Timeout");
        res.ErrCode = ERR_NO_REPLY;
      } else {
        logError(ctx, "Error {}", b.error);
        res.ErrCode = ERR_FAILED;
      }
      res.RequestTime = RecordTimeBytes(ctx, start, packet::kResponseHeaderSize + b.n);
      return deliverWithProgress();
    }
    if (b.n < resp.Data.size()) {
      logError(ctx, "Read only {} bytes from the NOVKA. It is less than declared in the header size ({})", b.n,
               resp.Header.BodySize);
      res.ErrCode = ERR_FAILED;
      return deliver();
    }
    log(ctx, "Read done");
    if (!OpenBody(ctx, p, resp)) {
      res.ErrCode = ERR_FAILED;
      return deliver();
    }
  }
  conn.Close();

  // Measured after the body has been deciphered but before the challenge is checked, so the check
  // does not count towards the server's latency.
  int64_t elapsed = RecordTimeBytes(ctx, start, packet::kResponseHeaderSize + bodyRead);
  if (sendProgress) SendProgress();

  // Only a reply whose challenge held carries the exchange's time.
  if (TakeReply(ctx, p, resp, res)) res.RequestTime = elapsed;
  results.Send(std::move(res));
}

bool DetectionAgent::OpenBody(const Context& ctx, const packet::RequestPacket& p, packet::Response& resp) const {
  log(ctx, "Body length {}, internal exec time {} ns", resp.Data.size(), resp.Header.ExecutionTime);
  size_t n = resp.Data.size();
  // The length test must stay first: it keeps n - 1 and n - 2 from wrapping round on a body of 0
  // or 1 bytes. A body of exactly two trailer bytes passes and leaves empty data.
  if (n < packet::kTrailerSize || resp.Data[n - 1] != packet::kTrailerByte || resp.Data[n - 2] != packet::kTrailerByte) {
    logError(ctx, "Two trailer bytes are missing in the returned response");
    return false;
  }
  // The trailer is not part of the ciphertext, so it has to go before Decrypt sees the data.
  resp.Data.resize(n - packet::kTrailerSize);
  if (p.Header.EN == packet::kEncryptionCoin || p.Header.EN == packet::kEncryptionLocker) {
    // An enciphered request that carries no saved coin counts as a decryption failure, because
    // there is no key to open the reply with.
    bool ok = p.SavedEncryptionCoin && resp.Decrypt(ctx, *p.SavedEncryptionCoin).has_value();
    if (!ok) {
      logError(ctx, "Failed to decrypt body using locker key");
      return false;
    }
  }
  return true;
}

bool DetectionAgent::TakeReply(const Context& ctx, const packet::RequestPacket& p, packet::Response& resp,
                               Result& res) const {
  // Noted before the challenge check, so the Result names the coin even when the reply is then
  // refused. Requests under the locker encryption leave the field empty.
  if (p.Header.EN == packet::kEncryptionCoin && p.SavedEncryptionCoin)
    res.EncryptedWith = std::pair{p.SavedEncryptionCoin->Denomination, p.SavedEncryptionCoin->Sn};
  if (ValidateChallenge(ctx, p, resp.Header.Hash)) {
    res.Message = "OK";
    res.ErrCode = ERR_NONE;
    res.Data = std::move(resp);
    log(ctx, "Sending..");
    return true;
  }
  logError(ctx, "Failed to validate challenge. Checking if it is due to encryption {}", resp.Header.Status);
  // The reply is handed over with ERR_NONE although the challenge failed, so a command must look
  // at the header status as well as ErrCode. The return value is still false, which tells the
  // caller that the challenge did not hold.
  if (resp.Header.Status == 34) {
    logError(ctx, "Yes, encryption error. Returning it to the server for examination");
    res.Message = "Encryption Error";
    res.ErrCode = ERR_NONE;
    res.Data = std::move(resp);
  } else {
    res.ErrCode = ERR_FAILED;
  }
  return false;
}

}  // namespace zm::novka
