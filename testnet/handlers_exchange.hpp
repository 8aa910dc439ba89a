// The servers' side of the crypto depository: ReserveLocker keeps a reservation by locker code,
// CheckDepository matches a registered deposit transaction and, once it is confirmed, fills the
// code's locker with the deposit's coins, WithdrawFromDepository pays a locker's coins out, and
// GetRate answers a ticker's rate. With the control routes that register deposits, set rates and
// show the depository, and the rate host's stand-in (the coin's dollar rate over HTTPS).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "perror/perror.hpp"
#include "testnet/network.hpp"
#include "testnet/tls.hpp"
#include "testnet/transport.hpp"

namespace httplib {
class Server;
class SSLServer;
}  // namespace httplib

namespace zm::testnet {

// The rate of a ticker every server answers unless set: 65432.1 in hundred-millionths.
inline constexpr uint64_t kDefaultBtcRate = 6'543'210'000'000ull;

void RegisterExchangeHandlers(Network& net);
// Forgets reservations, deposits, payouts and set rates.
void ResetExchange(Network& net);

// POST /deposits, POST /rates, GET /depository.
void ApplyExchangeRoutes(httplib::Server& s, Network& net);

// HTTPS under the test CA: GET /zm_to_usd.txt answers the set body ("0.25\n" unless set) with the
// set status (200).
class RateHost {
 public:
  explicit RateHost(const TestCA& ca);
  ~RateHost();
  Result<> Start(int port);
  void Stop();
  int Port() const { return port_; }
  void Set(std::string body, int status);
  void Reset() { Set("0.25\n", 200); }

 private:
  const TestCA& ca_;
  std::mutex mu_;
  std::string body_ = "0.25\n";
  int status_ = 200;
  std::vector<std::unique_ptr<httplib::SSLServer>> servers_;
  std::vector<std::thread> threads_;
  int port_ = 0;
};

// POST /ratefile {"body","status"}.
void ApplyRateFileRoute(httplib::Server& s, RateHost* host);

}  // namespace zm::testnet
