// One TCP connection to a coin server: dialled with a time limit, every write and read bounded
// by one deadline. Closed when the object goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "perror/perror.hpp"

namespace zm::novka {

class TcpConn {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Io { Ok, Timeout, Eof, Error };
  struct IoResult {
    size_t n = 0;  // bytes moved before the call stopped
    Io status = Io::Ok;
    std::string error;  // the error's text for Timeout and Error
  };

  TcpConn() = default;
  ~TcpConn();
  TcpConn(TcpConn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TcpConn& operator=(TcpConn&& o) noexcept;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // "host:port" or "[v6]:port". The error's text tells what failed ("i/o timeout" on time-out).
  static zm::Result<TcpConn> Dial(const std::string& address, std::chrono::milliseconds limit);

  // Writes every byte or stops at the deadline or an error.
  IoResult WriteAll(std::span<const uint8_t> data, Clock::time_point deadline);
  // Reads until the buffer is full, the peer closes (Eof), the deadline passes or an error.
  IoResult ReadFull(std::span<uint8_t> buf, Clock::time_point deadline);

  void Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  explicit TcpConn(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Splits "host:port" / "[v6]:port"; false when there is no port.
bool SplitHostPort(const std::string& address, std::string& host, std::string& port);

}  // namespace zm::novka
