// The guardian hosts: HTTPS servers that publish the directory of the 25 coin servers at
// "/coin<coin id>.txt", one line per server: "127.0.0.1:<port> <index>-0-0-P". Each guardian
// can be made to serve another directory, a broken one, a text of the test's own, to stall past
// the client's limit, or to answer 404.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "perror/perror.hpp"
#include "testnet/tls.hpp"
#include "testnet/transport.hpp"

namespace httplib {
class SSLServer;
}

namespace zm::testnet {

enum class GuardianMode { Ok, Different, Broken, Stall, NotFound, Body };
std::optional<GuardianMode> ParseGuardianMode(std::string_view s);
std::string_view GuardianModeName(GuardianMode m);

// The directory text for these 25 addresses.
std::string DirectoryText(const std::vector<std::string>& addresses);

class Guardians {
 public:
  Guardians(const TestCA& ca, uint16_t coinId, std::vector<std::string> addresses)
      : ca_(ca), coinId_(coinId), addresses_(std::move(addresses)) {}
  ~Guardians() { Stop(); }
  Result<> Start(int count, int portBase);
  void Stop();
  const std::vector<int>& Ports() const { return ports_; }
  // False when there is no such guardian.
  bool Set(int guardian, GuardianMode mode, std::string body = {});
  void ResetAll();
  std::vector<std::string> Modes() const;

 private:
  struct State {
    GuardianMode mode = GuardianMode::Ok;
    std::string body;
  };
  const TestCA& ca_;
  uint16_t coinId_;
  std::vector<std::string> addresses_;
  StopSignal stop_;
  mutable std::mutex mu_;
  std::vector<State> states_;
  std::vector<std::unique_ptr<httplib::SSLServer>> servers_;
  std::vector<std::thread> threads_;
  std::vector<int> ports_;
};

}  // namespace zm::testnet
