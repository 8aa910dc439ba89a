// The latest-version service of the test network: plain HTTP on 127.0.0.1, every GET answered
// with the set body ("24.11.19" at start). It can hold connections without answering (silent) or
// close them without a byte (close).
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "perror/perror.hpp"

namespace httplib {
class Server;
}

namespace zm::testnet {

enum class LatestVersionMode { Ok, Silent, Close };
std::optional<LatestVersionMode> ParseLatestVersionMode(std::string_view s);

inline constexpr const char* kLatestVersionStart = "24.11.19";

class LatestVersionService {
 public:
  LatestVersionService() = default;
  ~LatestVersionService() { Stop(); }
  LatestVersionService(const LatestVersionService&) = delete;
  LatestVersionService& operator=(const LatestVersionService&) = delete;

  // Listens on 127.0.0.1:port (0: a free port).
  Result<> Start(int port);
  void Stop();
  int Port() const { return port_; }

  void Set(std::optional<std::string> body, std::optional<LatestVersionMode> mode);
  void Reset();
  // {"port","mode","body","requests"}
  nlohmann::ordered_json StatusJson() const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  mutable std::mutex mu_;
  std::string body_ = kLatestVersionStart;
  LatestVersionMode mode_ = LatestVersionMode::Ok;
  uint64_t requests_ = 0;
  // The stop: the accept loop and held connections end when it is set.
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
  bool Stopped();
  void SleepUnlessStopped(int ms);
  int fd_ = -1;
  int port_ = -1;
  std::thread thread_;
  std::mutex activeMu_;
  std::condition_variable activeCv_;
  int active_ = 0;
};

// POST /latest-version {"body":"24.11.20\n","mode":"ok|silent|close"}; svc may be null (no
// --latest-version-port): the route then answers 400.
void ApplyLatestVersionRoutes(httplib::Server& s, LatestVersionService* svc);

}  // namespace zm::testnet
