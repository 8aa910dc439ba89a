#include "main/connpool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "logger/logger.hpp"

namespace zm::mainpkg {

namespace {
std::mutex g_spawnFaultMu;
std::function<bool()> g_spawnFault;  // guarded by g_spawnFaultMu

bool SpawnAllowed() {
  std::lock_guard g(g_spawnFaultMu);
  return !g_spawnFault || g_spawnFault();
}

bool NameIs(std::string_view name, std::string_view want) {
  return name.size() == want.size() && std::equal(name.begin(), name.end(), want.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a + ('a' - 'A') : a) == b;
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

void SetBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }
}  // namespace

Arrival RequestArrival(std::string_view bytes, const PoolLimits& limits) {
  const std::string_view scan = bytes.substr(0, std::min(bytes.size(), limits.maxHeader + 4));
  size_t end = std::string_view::npos;
  if (auto p = scan.find("\r\n\r\n"); p != std::string_view::npos) end = p + 4;
  if (auto p = scan.find("\n\n"); p != std::string_view::npos && (end == std::string_view::npos || p + 2 < end))
    end = p + 2;
  if (end == std::string_view::npos) return bytes.size() > limits.maxHeader ? Arrival::Whole : Arrival::Partial;
  // The header lines after the request line.
  std::string_view head = bytes.substr(0, end);
  head.remove_prefix(std::min(head.size(), head.find('\n') + 1));
  uint64_t length = 0;
  while (!head.empty()) {
    const size_t nl = head.find('\n');
    const std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    // A body of unstated length is refused on its header; an interim answer is the worker's.
    if (NameIs(name, "transfer-encoding") || NameIs(name, "expect")) return Arrival::HeaderOnly;
    if (NameIs(name, "content-length")) {
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec != std::errc() || p != value.data() + value.size()) return Arrival::HeaderOnly;
    }
  }
  if (length > limits.readAhead) return Arrival::HeaderOnly;
  return bytes.size() - end >= length ? Arrival::Whole : Arrival::Partial;
}

void ConnectionPool::SetSpawnFaultForTesting(std::function<bool()> allow) {
  std::lock_guard g(g_spawnFaultMu);
  g_spawnFault = std::move(allow);
}

ConnectionPool::ConnectionPool(PoolLimits limits, Serve serve) : limits_(limits), serve_(std::move(serve)) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

ConnectionPool::~ConnectionPool() {
  Stop();
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

bool ConnectionPool::Running() const {
  std::lock_guard g(mu_);
  return running_;
}

size_t ConnectionPool::Workers() const {
  std::lock_guard g(mu_);
  return workers_;
}

void ConnectionPool::Stop() {
  {
    std::lock_guard g(mu_);
    if (!running_ && stopping_) return;
    stopping_ = true;
  }
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  cv_.notify_all();
  std::unique_lock lk(mu_);
  // Run ends on its own thread; the workers end with the request they serve.
  done_.wait(lk, [&] { return !running_ && workers_ == 0; });
}

void ConnectionPool::Run(int listenFd) {
  {
    std::lock_guard g(mu_);
    if (stopping_) return;
    running_ = true;
  }
  ::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL) | O_NONBLOCK);
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard g(mu_);
      if (stopping_) break;
    }
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listenFd, POLLIN, 0});
    for (const auto& c : arriving_) fds.push_back({c.fd, POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), 200);
    if (n < 0 && errno != EINTR) {
      logger::L().Errorf("Failed to wait for connections: {}", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (n > 0 && (fds[0].revents & POLLIN)) {
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    // Read what came in; a request read whole goes to the workers.
    const auto now = std::chrono::steady_clock::now();
    std::vector<Arriving> still;
    still.reserve(arriving_.size());
    for (size_t i = 0; i < arriving_.size(); i++) {
      Arriving& c = arriving_[i];
      const short ev = n > 0 ? fds[i + 2].revents : 0;
      if (ev != 0 && !readSome(c)) {
        ::close(c.fd);  // went away, or failed, before its request was in
      } else if (RequestArrival(c.bytes, limits_) != Arrival::Partial) {
        hand(c);
      } else if (now - c.since >= limits_.headerTimeout) {
        ::close(c.fd);  // no whole request within the deadline
      } else {
        still.push_back(std::move(c));
      }
    }
    arriving_ = std::move(still);
    if (n > 0 && (fds[1].revents & POLLIN)) acceptAll(listenFd);
    ensureWorker();
  }
  for (const auto& c : arriving_) ::close(c.fd);
  arriving_.clear();
  std::lock_guard g(mu_);
  for (const auto& r : ready_) ::close(r.fd);
  ready_.clear();
  running_ = false;
  done_.notify_all();
}

bool ConnectionPool::readSome(Arriving& c) {
  char buf[16384];
  while (RequestArrival(c.bytes, limits_) == Arrival::Partial) {
    const ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
    if (got > 0) {
      c.bytes.append(buf, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // closed by the peer before its request was in, or failed
  }
  return true;
}

void ConnectionPool::acceptAll(int listenFd) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) && !arriving_.empty()) {
        // Out of descriptors: the connection waiting longest makes room for the newer ones.
        ::close(arriving_.front().fd);
        arriving_.erase(arriving_.begin());
        continue;
      }
      return;  // EAGAIN: nothing more to take now
    }
    // The worker's reads of a large body and its writes give up after a while, as the HTTP
    // library's own do.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (arriving_.size() >= limits_.pending) {
      ::close(arriving_.front().fd);  // too many wait: the oldest goes
      arriving_.erase(arriving_.begin());
    }
    arriving_.push_back({fd, std::chrono::steady_clock::now(), {}});
  }
}

void ConnectionPool::hand(Arriving& c) {
  std::unique_lock lk(mu_);
  if (ready_.size() >= limits_.queue) {
    lk.unlock();
    ::close(c.fd);  // the queue is full: the caller may try again
    return;
  }
  SetBlocking(c.fd);
  ready_.push_back({c.fd, std::move(c.bytes)});
  lk.unlock();
  cv_.notify_one();
}

void ConnectionPool::ensureWorker() {
  std::unique_lock lk(mu_);
  // One more worker for each request no waiting worker will take, up to the bound. A worker just
  // started takes one too: counted as waiting, so a single request never starts more than one.
  while (!stopping_ && ready_.size() > waiting_ + starting_ && workers_ < limits_.workers) {
    if (!SpawnAllowed()) {
      logger::L().Warnf("Failed to start a connection worker: {}", "thread limit reached");
      return;  // tried again at the next turn; the requests wait in the queue
    }
    workers_++;
    starting_++;
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error& e) {
      workers_--;
      starting_--;
      lk.unlock();
      logger::L().Warnf("Failed to start a connection worker: {}", e.what());
      return;
    }
  }
}

void ConnectionPool::work() {
  std::unique_lock lk(mu_);
  starting_--;
  for (;;) {
    waiting_++;
    cv_.wait(lk, [&] { return stopping_ || !ready_.empty(); });
    waiting_--;
    if (stopping_) break;
    Ready r = std::move(ready_.front());
    ready_.pop_front();
    lk.unlock();
    serve_(r.fd, std::move(r.head));
    lk.lock();
  }
  workers_--;
  done_.notify_all();
}

}  // namespace zm::mainpkg
