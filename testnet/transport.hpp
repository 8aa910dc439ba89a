// The coin servers on loopback: one TCP listener per server (one request per connection, one
// thread per connection, so a server takes many exchanges at once), and the same protocol over
// HTTPS as POST /service/novkax on a port of its own per server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "perror/perror.hpp"
#include "testnet/network.hpp"
#include "testnet/tls.hpp"

namespace httplib {
class SSLServer;
}

namespace zm::testnet {

// A stop flag that sleepers can wait on.
class StopSignal {
 public:
  void Stop();
  bool Stopped() const;
  // Sleeps ms milliseconds; false when stopped before that.
  bool SleepFor(int64_t ms) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
};

// Socket helpers of the servers: every byte or false (the peer gone or an error).
bool ReadFull(int fd, uint8_t* p, size_t n);
bool WriteFull(int fd, const uint8_t* p, size_t n);
// Waits until the peer closes the connection, the network stops or the hold time ends.
void HoldSilently(int fd, const StopSignal& stop, int64_t holdMs = 120000);

class TcpServers {
 public:
  explicit TcpServers(Network& net) : net_(net) {}
  ~TcpServers() { Stop(); }
  // Listens on 127.0.0.1:portBase+i for every server i, or on free ports when portBase is 0.
  // Ports() has all 25 indexes.
  Result<> Start(int portBase);
  const std::vector<int>& Ports() const { return ports_; }
  void Stop();

 private:
  void AcceptLoop(int server, int fd);
  void Serve(int server, int fd);

  Network& net_;
  StopSignal stop_;
  std::vector<int> fds_;
  std::vector<int> ports_;
  std::vector<std::thread> acceptors_;
  std::mutex activeMu_;
  std::condition_variable activeCv_;
  int active_ = 0;
};

class HttpsServers {
 public:
  HttpsServers(Network& net, const TestCA& ca) : net_(net), ca_(ca) {}
  ~HttpsServers() { Stop(); }
  Result<> Start(int portBase);
  const std::vector<int>& Ports() const { return ports_; }
  void Stop();

 private:
  Network& net_;
  const TestCA& ca_;
  StopSignal stop_;
  std::vector<std::unique_ptr<httplib::SSLServer>> servers_;
  std::vector<std::thread> threads_;
  std::vector<int> ports_;
};

// An httplib server stopped before its listening loop began would never stop: wait for the loops.
template <class S>
void WaitRunning(const std::vector<std::unique_ptr<S>>& servers) {
  for (const auto& s : servers)
    for (int i = 0; i < 5000 && !s->is_running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Binds srv on 127.0.0.1 at portBase + index (a free port when portBase is 0) and serves it on a
// thread of its own, both kept in servers and threads; the port, or 0 when it cannot be taken.
int BindAndServe(std::unique_ptr<httplib::SSLServer> srv, int portBase, int index,
                 std::vector<std::unique_ptr<httplib::SSLServer>>& servers, std::vector<std::thread>& threads);

// Stops every server of the set and joins their threads.
void StopAll(std::vector<std::unique_ptr<httplib::SSLServer>>& servers, std::vector<std::thread>& threads);

// Binds a socket on 127.0.0.1 (SO_REUSEADDR only) and listens on it when asked; port 0 takes a
// free one.
Result<int> ListenLoopback(int port, int& boundPort, bool listen = true);

}  // namespace zm::testnet
