/*
 * Carries requests to Network::Handle over loopback TCP and HTTPS and acts on the Outcome it
 * returns: a delayed reply, a long silence or a close. Both transports pass on the header plus at
 * most the body length it declares, and count the delay from the request's arrival. Each server
 * set has one StopSignal that cuts its waits short. Stop() raises that signal first and then waits
 * for the threads, so no thread outlives the object whose members it uses.
 */
#include "testnet/transport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace zm::testnet {

namespace {

// How long a connection may take to deliver its request, and how long a silent server holds
// a connection open at most.
constexpr int kReadTimeoutSec = 30;
// The HTTPS handler uses this value; the TCP side takes the equal default argument of
// HoldSilently, so the two change together.
constexpr int64_t kSilentHoldMs = 120000;

// SO_REUSEADDR lets a restarted network bind ports whose old connections are still in TIME_WAIT.
// SO_REUSEPORT is left unset, so binding a port another socket listens on fails instead of sharing
// it.
void SetReuseAddrOnly(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}


}  // namespace

bool ReadFull(int fd, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the peer closed early; an expired receive timeout also ends here, as a negative
    // result.
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const uint8_t* p, size_t n) {
  size_t off = 0;
  while (off < n) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the whole process.
    ssize_t w = ::send(fd, p + off, n - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// Waits until the peer closes the connection, the network stops or the hold time ends.
void HoldSilently(int fd, const StopSignal& stop, int64_t holdMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(holdMs);
  uint8_t buf[512];
  while (!stop.Stopped() && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // The short timeout brings the loop back to the stop flag about every 100 ms.
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) return;
    if (r > 0) {
      // Extra bytes are read and dropped; left in the socket, they would make each poll return at
      // once and hide the peer's close.
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
    }
  }
}

void StopSignal::Stop() {
  {
    // The flag changes under the mutex so that a sleeper between its check and its wait cannot
    // miss the notification. Nothing clears it again.
    std::lock_guard g(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::Stopped() const {
  std::lock_guard g(mu_);
  return stopped_;
}

bool StopSignal::SleepFor(int64_t ms) const {
  std::unique_lock g(mu_);
  // Callers pass the delay minus the time already spent, which may be negative: 20 ms with 35
  // spent gives -15 and no wait.
  if (ms <= 0) return !stopped_;
  // wait_for returns the predicate's value, so a full sleep gives true and a stop gives false;
  // spurious wakeups just continue the wait.
  return !cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return stopped_; });
}

// The caller owns the returned descriptor. With listen false the port is held but connections to
// it are refused.
Result<int> ListenLoopback(int port, int& boundPort, bool listen) {
  if (port < 0 || port > 65535) return Fail(4100, "Invalid port " + std::to_string(port));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(4100, std::string("Failed to make a socket: ") + std::strerror(errno));
  SetReuseAddrOnly(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listen && ::listen(fd, 1024) != 0)) {
    int e = errno;
    ::close(fd);
    return Fail(4100, "Failed to listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(e));
  }
  // For port 0 the system chose the number, so the actual one is read back.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  boundPort = ntohs(a.sin_port);
  return fd;
}

Result<> TcpServers::Start(int portBase) {
  // Every index gets its port; the indexes without a server are bound but not listening, so a
  // client is refused there and no other program can take the port meanwhile.
  for (int i = 0; i < kMaxServers; i++) {
    int bound = 0;
    // With portBase 5000 and 12 servers, ports 5000 to 5011 listen and 5012 to 5024 are only
    // bound.
    auto fd = ListenLoopback(portBase == 0 ? 0 : portBase + i, bound, i < net_.Servers());
    if (!fd) {
      Stop();
      return Fail(fd.error());
    }
    fds_.push_back(*fd);
    ports_.push_back(bound);
  }
  // The threads start after the last push_back because each reads fds_[i] itself, which must not
  // happen while the vector grows.
  for (int i = 0; i < net_.Servers(); i++) acceptors_.emplace_back([this, i] { AcceptLoop(i, fds_[i]); });
  return {};
}

void TcpServers::AcceptLoop(int server, int lfd) {
  while (!stop_.Stopped()) {
    pollfd p{lfd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r <= 0) continue;
    int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) continue;
    {
      // Counted before the thread starts, so Stop() cannot see zero while a connection is about to
      // be served.
      std::lock_guard g(activeMu_);
      active_++;
    }
    std::thread([this, server, cfd] {
      Serve(server, cfd);
      ::close(cfd);
      // The notification is sent under the lock: Stop() cannot return, and the object cannot be
      // destroyed, until this thread is done with activeCv_.
      std::lock_guard g(activeMu_);
      if (--active_ == 0) activeCv_.notify_all();
    }).detach();
  }
}

void TcpServers::Serve(int server, int fd) {
  timeval tv{kReadTimeoutSec, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  Bytes req(kHeaderSize);
  if (!ReadFull(fd, req.data(), kHeaderSize)) return;
  // The length has 16 bits, so a request body is at most 65535 bytes.
  size_t bl = GetU16(&req[22]);
  req.resize(kHeaderSize + bl);
  if (bl > 0 && !ReadFull(fd, req.data() + kHeaderSize, bl)) return;
  auto arrived = std::chrono::steady_clock::now();

  Outcome o = net_.Handle(server, req, "tcp");
  if (o.kind == Outcome::Kind::Silent) {
    HoldSilently(fd, stop_);
    return;
  }
  if (o.kind == Outcome::Kind::Close) return;
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - arrived).count();
  // A stop during the delay closes the connection without a reply.
  if (!stop_.SleepFor(o.delayMs - spent)) return;
  WriteFull(fd, o.bytes.data(), o.bytes.size());
  ::shutdown(fd, SHUT_WR);
}

// The acceptors are joined before their listening sockets are closed, so none polls a descriptor
// that is gone or reused. Only then is the count final enough to wait for zero. A second call, as
// from the destructor, finds nothing left to do.
void TcpServers::Stop() {
  stop_.Stop();
  for (auto& t : acceptors_)
    if (t.joinable()) t.join();
  acceptors_.clear();
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  std::unique_lock g(activeMu_);
  activeCv_.wait(g, [&] { return active_ == 0; });
}

Result<> HttpsServers::Start(int portBase) {
  for (int i = 0; i < net_.Servers(); i++) {
    auto srv = std::make_unique<httplib::SSLServer>(ca_.ServerCert(), ca_.ServerKey());
    if (!srv->is_valid()) {
      // stop() only reaches a server that already runs: wait for the ones started so far.
      WaitRunning(servers_);
      Stop();
      return Fail(4100, "Failed to make the HTTPS server");
    }
    srv->set_socket_options([](socket_t s) { SetReuseAddrOnly(s); });
    srv->new_task_queue = [] { return new httplib::ThreadPool(16); };
    srv->Post("/service/novkax", [this, i](const httplib::Request& rq, httplib::Response& rs) {
      auto arrived = std::chrono::steady_clock::now();
      const auto* p = reinterpret_cast<const uint8_t*>(rq.body.data());
      // A request is its header and the body length the header declares; anything after is ignored.
      ByteView whole(p, rq.body.size());
      // With a declared length of 10 and 25 body bytes sent, 10 are kept; a body shorter than
      // declared is passed on as it came.
      if (whole.size() >= kHeaderSize) whole = whole.first(std::min<size_t>(whole.size(), kHeaderSize + GetU16(p + 22)));
      Outcome o = net_.Handle(i, whole, "https");
      if (o.kind == Outcome::Kind::Silent) {
        // The handler has to end in some HTTP response, so silence becomes a long wait and then
        // 504, and a close becomes 502.
        stop_.SleepFor(kSilentHoldMs);
        rs.status = 504;
        return;
      }
      if (o.kind == Outcome::Kind::Close) {
        rs.status = 502;
        return;
      }
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - arrived).count();
      stop_.SleepFor(o.delayMs - spent);
      rs.status = 200;
      rs.set_content(std::string(o.bytes.begin(), o.bytes.end()), "application/octet-stream");
    });
    const int port = BindAndServe(std::move(srv), portBase, i, servers_, threads_);
    if (port <= 0) {
      WaitRunning(servers_);  // as above: a server not yet running ignores stop()
      Stop();
      return Fail(4100, "Failed to listen on 127.0.0.1:" + std::to_string(portBase == 0 ? 0 : portBase + i) + " (HTTPS)");
    }
    ports_.push_back(port);
  }
  WaitRunning(servers_);
  return {};
}

// Binding happens on the calling thread, so a taken port is reported at once. On failure srv is
// destroyed here and neither vector changes.
int BindAndServe(std::unique_ptr<httplib::SSLServer> srv, int portBase, int index,
                 std::vector<std::unique_ptr<httplib::SSLServer>>& servers, std::vector<std::thread>& threads) {
  int port = 0;
  if (portBase == 0) {
    port = srv->bind_to_any_port("127.0.0.1");
  } else if (srv->bind_to_port("127.0.0.1", portBase + index)) {
    port = portBase + index;
  }
  if (port <= 0) return 0;
  httplib::SSLServer* raw = srv.get();
  servers.push_back(std::move(srv));
  // raw stays valid when servers grows, as only the unique_ptr moves; StopAll joins the thread
  // before it destroys the server.
  threads.emplace_back([raw] { raw->listen_after_bind(); });
  return port;
}

void StopAll(std::vector<std::unique_ptr<httplib::SSLServer>>& servers, std::vector<std::thread>& threads) {
  for (auto& s : servers) s->stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  threads.clear();
  servers.clear();
}

void HttpsServers::Stop() {
  // Wakes handlers asleep in SleepFor first; otherwise joining the server threads could wait out a
  // whole silent hold.
  stop_.Stop();
  StopAll(servers_, threads_);
}

}  // namespace zm::testnet
