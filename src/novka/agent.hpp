// The server agent: carries one request to one coin server (over TCP, or one HTTPS POST in
// HTTP mode) and brings back one Result, classified into an error kind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "logger/logger.hpp"
#include "packet/packet.hpp"
#include "tasks/channel.hpp"
#include "tasks/tasks.hpp"

namespace zm::novka {

// Error kinds of an exchange.
inline constexpr int ERR_NONE = 0;           // a reply arrived and was accepted (or an encryption-error reply)
inline constexpr int ERR_NO_REPLY = 1;       // no reply in time, or no connection could be made
inline constexpr int ERR_FAILED = 2;         // write or read error, bad reply, wrong challenge answer
inline constexpr int ERR_NOT_CONTACTED = 3;  // the server was not contacted

inline constexpr int64_t DEFAULT_AGENT_TIMEOUT_MS = 10000;

struct Result {
  int ErrCode = 0;
  std::string Message;
  int Index = 0;
  std::optional<packet::Response> Data;
  int64_t RequestTime = 0;  // milliseconds
  // The coin whose numbers enciphered the request (denomination, serial number), when one did.
  std::optional<std::pair<uint8_t, uint32_t>> EncryptedWith;
};

using ResultQueue = tasks::Channel<Result>;

class DetectionAgent {
 public:
  int index = 0;
  tasks::ProgressChan progressChannel;
  std::string ActiveURL;
  int64_t Timeout = DEFAULT_AGENT_TIMEOUT_MS;
  std::string CurrentContext;

  // Puts exactly one Result on the queue. HTTP_MODE is read when the exchange starts.
  void SendRequest(const Context& ctx, const packet::RequestPacket& p, ResultQueue& results, bool sendProgress);
  // The TCP exchange and the HTTPS exchange; both deliver exactly one Result.
  void SendRequestCommon(const Context& ctx, const packet::RequestPacket& p, ResultQueue& results, bool sendProgress);
  void SendRequestHTTP(const Context& ctx, const packet::RequestPacket& p, ResultQueue& results, bool sendProgress);

  void SendProgress() const;
  int64_t RecordTimeBytes(const Context& ctx, int64_t startNs, size_t bytes) const;

  // Operations of the exchange on the packet, with this agent's prefixed log lines.
  zm::Result<packet::Bytes> SerializePacket(const Context& ctx, const packet::RequestPacket& p) const;
  zm::Result<packet::Response> ParseResponse(const Context& ctx, const packet::RequestPacket& p,
                                             std::span<const uint8_t, packet::kResponseHeaderSize> header) const;
  zm::Result<> ValidateChallenge(const Context& ctx, const packet::RequestPacket& p, std::span<const uint8_t> hash) const;
  // A reply body read whole, made ready for its command: the two trailer bytes checked and cut
  // off, and the rest deciphered when the request was enciphered. False, with the log line, when
  // the trailer is missing (a body shorter than it included) or the body cannot be deciphered.
  bool OpenBody(const Context& ctx, const packet::RequestPacket& p, packet::Response& resp) const;
  // The reply put into res: "OK" when the challenge's answer holds; a status 34 (encryption
  // error) passed on for the command to examine; anything else ERR_FAILED. True when the
  // challenge held.
  bool TakeReply(const Context& ctx, const packet::RequestPacket& p, packet::Response& resp, Result& res) const;

  // "NOVKA<i> command <name>, " (the command part only when CurrentContext is set).
  std::string Prefix() const;

  template <class... A>
  void log(const Context& ctx, logger::Fmt<std::type_identity_t<A>...> f, A&&... a) const {
    const auto& L = logger::L(ctx);
    if (!L.Enabled(logger::Level::Debug)) return;
    L.Write(logger::Level::Debug, f.loc, Prefix() + fmt::format(f.str, std::forward<A>(a)...));
  }
  template <class... A>
  void logError(const Context& ctx, logger::Fmt<std::type_identity_t<A>...> f, A&&... a) const {
    const auto& L = logger::L(ctx);
    if (!L.Enabled(logger::Level::Error)) return;
    L.Write(logger::Level::Error, f.loc, Prefix() + fmt::format(f.str, std::forward<A>(a)...));
  }

 private:
  packet::LineWriter Lines() const { return packet::LineWriter{Prefix()}; }
};

// An agent for server index, whose address is read from the active list under its lock (empty
// for an unavailable slot or an index outside the list).
DetectionAgent NewDetectionAgent(int index, tasks::ProgressChan progress);

// The host name of server index in HTTP mode.
std::string HttpHostName(int index);

int64_t NowNs();

}  // namespace zm::novka
