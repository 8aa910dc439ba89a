// The connections of the local API. One thread accepts them and reads each request's header (and
// a body of modest size) as it arrives, under a deadline; only a request read whole goes to one of
// a bounded set of long-lived workers. So an idle connection, or one that sends its request slowly
// or never finishes it, costs a descriptor and a small buffer, never a worker; one that has not
// sent a whole header within the deadline is closed, as are the oldest when too many wait, and a
// request that finds the queue full. Workers start as they are needed and then stay for the life of
// the pool, so their memory is reused rather than set up anew: a failure to start one is logged
// and tried again later, never an end of the process. The bound is wide enough that requests held
// for long (a file dialog, a chat exchange) leave workers to the short ones of the web page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zm::mainpkg {

struct PoolLimits {
  size_t workers = 64;    // threads serving requests at once
  size_t queue = 512;     // requests read whole, waiting for a worker
  size_t pending = 2048;  // connections whose request is still arriving
  // A connection whose header (and body, when it is read here) is not in by then is closed.
  std::chrono::milliseconds headerTimeout{10000};
  // A body up to this size is read here with its header; a larger one (or one the client sends
  // only after an interim answer) is read by the worker, from a request whose header is whole.
  size_t readAhead = 1u << 20;
  // A header longer than this goes to a worker as it stands, which answers it.
  size_t maxHeader = 64u << 10;
};

// What the reader makes of the bytes a connection has sent so far.
enum class Arrival {
  Partial,     // more is needed before a worker takes it
  HeaderOnly,  // the header is whole; the worker reads the body
  Whole,       // the request is whole (or too long to wait for): hand it over
};
// Whether the bytes hold a whole request head ("\r\n\r\n", or "\n\n"), and with its body when that
// is announced by Content-Length and no larger than limits.readAhead.
Arrival RequestArrival(std::string_view bytes, const PoolLimits& limits);

class ConnectionPool {
 public:
  // serve answers the request on one connection, given the bytes already read from it, and
  // closes it.
  using Serve = std::function<void(int fd, std::string head)>;
  ConnectionPool(PoolLimits limits, Serve serve);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Accepts on the listening socket (made non-blocking here) until Stop.
  void Run(int listenFd);
  // Ends Run, closes the waiting connections and waits for the workers to end.
  void Stop();
  bool Running() const;

  size_t Workers() const;

  // Test seam: when set and returning false, starting a worker thread fails as it would at the
  // system's thread limit.
  static void SetSpawnFaultForTesting(std::function<bool()> allow);

 private:
  struct Arriving {
    int fd;
    std::chrono::steady_clock::time_point since;
    std::string bytes;
  };
  struct Ready {
    int fd;
    std::string head;
  };
  void acceptAll(int listenFd);
  // Reads what the connection has sent; false when it is to be closed.
  bool readSome(Arriving& c);
  void hand(Arriving& c);
  void ensureWorker();
  void work();

  const PoolLimits limits_;
  const Serve serve_;
  int wake_[2] = {-1, -1};
  std::vector<Arriving> arriving_;  // accept thread only

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_;
  std::deque<Ready> ready_;    // guarded by mu_
  size_t workers_ = 0;         // guarded by mu_
  size_t waiting_ = 0;         // workers waiting for a request; guarded by mu_
  size_t starting_ = 0;        // workers started that have not begun to wait yet; guarded by mu_
  bool stopping_ = false;      // guarded by mu_
  bool running_ = false;       // guarded by mu_
};

}  // namespace zm::mainpkg
