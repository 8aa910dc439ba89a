// The connections of the local API: one thread accepts them and watches those that have sent
// nothing yet, and a bounded set of workers serves each connection once its first bytes arrive.
// An idle connection costs a descriptor and a few bytes, never a thread, and is closed after the
// idle timeout or when too many wait; a connection that finds the queue full is closed. Workers are
// started as they are needed: a failure to start one is logged and tried again later, never an end
// of the process. The bound is wide enough that requests held for long (a file dialog, a chat
// exchange) leave workers to the short ones of the web page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zm::mainpkg {

struct PoolLimits {
  size_t workers = 64;   // threads serving connections at once
  size_t queue = 512;    // connections with bytes waiting for a worker
  size_t idle = 2048;    // connections that have sent nothing yet
  std::chrono::milliseconds idleTimeout{10000};
};

class ConnectionPool {
 public:
  // serve processes one accepted connection and closes it.
  ConnectionPool(PoolLimits limits, std::function<void(int fd)> serve);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Accepts on the listening socket (made non-blocking here) until Stop.
  void Run(int listenFd);
  // Ends Run, closes the waiting connections and waits for the workers' connections to end.
  void Stop();
  bool Running() const;

  size_t Workers() const;

  // Test seam: when set and returning false, starting a worker thread fails as it would at the
  // system's thread limit.
  static void SetSpawnFaultForTesting(std::function<bool()> allow);

 private:
  struct Idle {
    int fd;
    std::chrono::steady_clock::time_point since;
  };
  void acceptAll(int listenFd);
  void hand(int fd);
  void ensureWorker();
  void work();

  const PoolLimits limits_;
  const std::function<void(int)> serve_;
  int wake_[2] = {-1, -1};
  std::vector<Idle> idle_;  // accept thread only

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_;
  std::deque<int> ready_;      // guarded by mu_
  size_t workers_ = 0;         // guarded by mu_
  size_t waiting_ = 0;         // workers waiting for a connection; guarded by mu_
  bool stopping_ = false;      // guarded by mu_
  bool running_ = false;       // guarded by mu_
};

}  // namespace zm::mainpkg
