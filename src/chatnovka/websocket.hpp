// One request and its one reply over a TLS websocket ("wss://host:port/"), the server's
// certificate verified (for an IP address, against its IP entries; CURL_CA_BUNDLE names the CA
// file when set, else the system's store). One time limit covers dialling, the TLS and websocket
// handshakes, the send and the read. The websocket library stays inside websocket.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zm::chatnovka {

// The largest reply message taken: the reply's length field is 24 bits wide.
inline constexpr size_t kMaxWsMessage = 0xFFFFFF;

struct WsOutcome {
  enum class Kind { Ok, DialFailed, SendFailed, ReadFailed, Timeout };
  Kind kind = Kind::Ok;
  std::string error;             // the failure's text
  std::vector<uint8_t> message;  // the reply message (Ok)
};

WsOutcome WsExchange(const std::string& host, int port, const std::vector<uint8_t>& request,
                     std::chrono::milliseconds limit);

}  // namespace zm::chatnovka
