/*
 * Moves bytes over one non-blocking TCP socket, with each wait for readiness bounded by an
 * absolute deadline. Dial tries the resolved addresses in turn; WriteAll and ReadFull move what
 * the socket takes at once and leave the waiting to WaitFor. The descriptor belongs to one TcpConn
 * at a time, which closes it on Close, on destruction or before taking over another.
 */
#include "novka/socket.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zm::novka {

namespace {

int RemainingMs(TcpConn::Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TcpConn::Clock::now()).count();
  // poll treats a negative timeout as endless, so a deadline already passed must give 0.
  if (left <= 0) return 0;
  if (left > 0x7FFFFFFF) return 0x7FFFFFFF;
  // Round up so a poll never returns just before the deadline and spins.
  return static_cast<int>(left) + 1;
}

// Waits for the event; 1 ready, 0 deadline passed, -1 error (errno set).
int WaitFor(int fd, short events, TcpConn::Clock::time_point deadline) {
  for (;;) {
    if (TcpConn::Clock::now() >= deadline) return 0;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, RemainingMs(deadline));
    if (r < 0) {
      // The next round computes the timeout afresh, so repeated signals cannot stretch the wait
      // beyond the deadline.
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) continue;  // re-check the clock
    // POLLERR and POLLHUP also count as ready; the caller's next getsockopt, send or recv then
    // brings out the actual error.
    return 1;
  }
}

}  // namespace

bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  if (!address.empty() && address[0] == '[') {
    auto close = address.find(']');
    // For "[::1]:80" the bracket closes at index 4, the host is the 3 characters from index 1 and
    // the port starts at index 6.
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string::npos) return false;  // a bare v6 address needs brackets
  }
  return !port.empty();
}

TcpConn::~TcpConn() { Close(); }

TcpConn& TcpConn::operator=(TcpConn&& o) noexcept {
  // Without this test a self-assignment would close the very descriptor it is meant to keep.
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void TcpConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  // The reset makes a second Close, or the destructor after it, do nothing; otherwise it could
  // close a descriptor number reused elsewhere.
  fd_ = -1;
}

zm::Result<TcpConn> TcpConn::Dial(const std::string& address, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return Fail(4160, fmt::format("dial tcp {}: missing port in address", address));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return Fail(4160, fmt::format("dial tcp {}: {}", address, gai_strerror(gai)));

  std::string lastError = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    // From here c owns the socket, so every continue or break below closes it before the loop goes
    // on or ends.
    TcpConn c(fd);
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno != EINPROGRESS) {
      lastError = std::strerror(errno);
      continue;
    }
    if (r != 0) {
      int w = WaitFor(fd, POLLOUT, deadline);
      // All addresses share one deadline, so once it has passed there is no time left to try
      // another.
      if (w == 0) {
        lastError = "i/o timeout";
        break;
      }
      if (w < 0) {
        lastError = std::strerror(errno);
        continue;
      }
      // Writability only says that the connection attempt has ended; SO_ERROR tells whether it
      // succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        lastError = std::strerror(err);
        continue;
      }
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(res);
    return c;
  }
  ::freeaddrinfo(res);
  return Fail(4160, fmt::format("dial tcp {}: {}", address, lastError));
}

TcpConn::IoResult TcpConn::WriteAll(std::span<const uint8_t> data, Clock::time_point deadline) {
  IoResult r;
  while (r.n < data.size()) {
    // With MSG_NOSIGNAL, writing to a closed connection returns an error instead of raising
    // SIGPIPE, which by default ends the process.
    ssize_t k = ::send(fd_, data.data() + r.n, data.size() - r.n, MSG_NOSIGNAL);
    if (k > 0) {
      r.n += static_cast<size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int w = WaitFor(fd_, POLLOUT, deadline);
      if (w == 0) return {r.n, Io::Timeout, "i/o timeout"};
      if (w < 0) return {r.n, Io::Error, std::strerror(errno)};
      continue;
    }
    return {r.n, Io::Error, k < 0 ? std::strerror(errno) : "short write"};
  }
  return r;
}

TcpConn::IoResult TcpConn::ReadFull(std::span<uint8_t> buf, Clock::time_point deadline) {
  IoResult r;
  while (r.n < buf.size()) {
    ssize_t k = ::recv(fd_, buf.data() + r.n, buf.size() - r.n, 0);
    if (k > 0) {
      r.n += static_cast<size_t>(k);
      continue;
    }
    // Zero with room left in the buffer means that the peer closed its side. The count separates a
    // cut-off reply, say 10 of 32 bytes, from a close before any data.
    if (k == 0) return {r.n, Io::Eof, "EOF"};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int w = WaitFor(fd_, POLLIN, deadline);
      if (w == 0) return {r.n, Io::Timeout, "i/o timeout"};
      if (w < 0) return {r.n, Io::Error, std::strerror(errno)};
      continue;
    }
    return {r.n, Io::Error, std::strerror(errno)};
  }
  return r;
}

}  // namespace zm::novka
