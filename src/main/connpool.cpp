#include "main/connpool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
}  // namespace

void ConnectionPool::SetSpawnFaultForTesting(std::function<bool()> allow) {
  std::lock_guard g(g_spawnFaultMu);
  g_spawnFault = std::move(allow);
}

ConnectionPool::ConnectionPool(PoolLimits limits, std::function<void(int)> serve)
    : limits_(limits), serve_(std::move(serve)) {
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
  // Run ends on its own thread; the workers end with the connection they serve.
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
    for (const auto& c : idle_) fds.push_back({c.fd, POLLIN, 0});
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
    // The connections that sent something (or went away) go to the workers.
    const auto now = std::chrono::steady_clock::now();
    std::vector<Idle> still;
    still.reserve(idle_.size());
    for (size_t i = 0; i < idle_.size(); i++) {
      const short ev = n > 0 ? fds[i + 2].revents : 0;
      if (ev != 0) {
        hand(idle_[i].fd);
      } else if (now - idle_[i].since >= limits_.idleTimeout) {
        ::close(idle_[i].fd);  // sent nothing within the idle timeout
      } else {
        still.push_back(idle_[i]);
      }
    }
    idle_ = std::move(still);
    if (n > 0 && (fds[1].revents & POLLIN)) acceptAll(listenFd);
    ensureWorker();
  }
  for (const auto& c : idle_) ::close(c.fd);
  idle_.clear();
  std::lock_guard g(mu_);
  for (int fd : ready_) ::close(fd);
  ready_.clear();
  running_ = false;
  done_.notify_all();
}

void ConnectionPool::acceptAll(int listenFd) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) && !idle_.empty()) {
        // Out of descriptors: the connection waiting longest makes room for the newer ones.
        ::close(idle_.front().fd);
        idle_.erase(idle_.begin());
        continue;
      }
      return;  // EAGAIN: nothing more to take now
    }
    // The connection's reads and writes give up after a while, as the HTTP library's own do.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (idle_.size() >= limits_.idle) {
      ::close(idle_.front().fd);  // too many wait: the oldest goes
      idle_.erase(idle_.begin());
    }
    idle_.push_back({fd, std::chrono::steady_clock::now()});
  }
}

void ConnectionPool::hand(int fd) {
  std::unique_lock lk(mu_);
  if (ready_.size() >= limits_.queue) {
    lk.unlock();
    ::close(fd);  // the queue is full: the caller may try again
    return;
  }
  ready_.push_back(fd);
  lk.unlock();
  cv_.notify_one();
}

void ConnectionPool::ensureWorker() {
  std::unique_lock lk(mu_);
  // One more worker for each connection no waiting worker will take, up to the bound.
  while (!stopping_ && ready_.size() > waiting_ && workers_ < limits_.workers) {
    if (!SpawnAllowed()) {
      logger::L().Warnf("Failed to start a connection worker: {}", "thread limit reached");
      return;  // tried again at the next turn; the connections wait in the queue
    }
    workers_++;
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error& e) {
      workers_--;
      lk.unlock();
      logger::L().Warnf("Failed to start a connection worker: {}", e.what());
      return;
    }
  }
}

void ConnectionPool::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    waiting_++;
    // A worker with nothing to do for a while ends; new ones start when connections come.
    const bool got = cv_.wait_for(lk, std::chrono::seconds(30), [&] { return stopping_ || !ready_.empty(); });
    waiting_--;
    if (stopping_ || !got) break;
    int fd = ready_.front();
    ready_.pop_front();
    lk.unlock();
    serve_(fd);
    lk.lock();
  }
  workers_--;
  done_.notify_all();
}

}  // namespace zm::mainpkg
