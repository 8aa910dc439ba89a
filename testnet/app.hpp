// The whole test network as one object: the coin servers over TCP (and HTTPS when asked), the
// guardian hosts, the control API, seeding of coins into coin files, and the state file.
// main.cpp parses the flags into AppOptions; tests can build an App in process.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "perror/perror.hpp"
#include "testnet/network.hpp"

namespace httplib {
class Server;
}

namespace zm::testnet {

class TcpServers;
class HttpsServers;
class Guardians;
class TestCA;
class DnsServer;
class LatestVersionService;
namespace chat {
class ChatNet;
}
class RateHost;

struct AppOptions {
  Options net;
  int portBase = 41000;      // server i on portBase + i; 0: free ports
  int controlPort = 40999;   // 0: a free port; -1: no control API
  int httpsPortBase = -1;    // -1: no HTTPS mode endpoints; 0: free ports
  int guardians = 0;
  int guardianPortBase = 0;  // 0: free ports
  int ratePort = -1;         // -1: no rate host; 0: a free port
  std::string caFile;        // where the test CA's certificate is written (needed for HTTPS)
  std::vector<std::string> tlsNames;
  std::string stateFile;     // coins loaded at start and saved at stop
  std::string mintRoot;      // when set, coin files are written only inside it
  std::vector<std::pair<uint8_t, int>> seeds;  // denomination code, count
  std::string seedDir;
  int dnsPort = -1;            // -1: no DNS server; 0: a free port
  int latestVersionPort = -1;  // -1: no latest-version service; 0: a free port
  int chatServers = 0;        // chat servers 0..N-1 answer; 0: no chat servers
  int chatPortBase = 0;       // chat server i on TCP chatPortBase + i; 0: free ports
  int chatWsPortBase = 0;     // and on the TLS websocket chatWsPortBase + i; 0: free ports
};

struct MintedCoin {
  uint8_t den = 0;
  uint32_t sn = 0;
  std::string file;
};

class App {
 public:
  explicit App(AppOptions opt);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Result<> Start();
  void Stop();

  Network& Net() { return *net_; }
  const AppOptions& Opts() const { return opt_; }
  // The 25 server addresses "127.0.0.1:port" by server index.
  std::vector<std::string> Addresses() const;
  const std::vector<int>& TcpPorts() const;
  std::vector<int> HttpsPorts() const;
  std::vector<int> GuardianPorts() const;
  int RatePort() const;
  int ControlPort() const { return controlPort_; }
  DnsServer* Dns() { return dns_.get(); }
  LatestVersionService* LatestVersion() { return latest_.get(); }
  // The chat servers, when started.
  chat::ChatNet* Chat() { return chat_.get(); }

  // The config.toml lines that point a wallet at this network.
  std::string ConfigToml() const;
  nlohmann::ordered_json StatusJson() const;

  // Makes count new coins of one denomination known to every server and writes them as coin
  // files into dir (one file per coin, or one file of all of them).
  Result<std::vector<MintedCoin>> Mint(uint8_t den, int count, const std::string& dir, bool oneFile);
  Result<> SaveState() const;
  Result<> LoadState();
  // Writes the state file when the tables may have changed since it was last written.
  void SaveIfChanged() const;

 private:
  Result<> StartControl();
  // Without --ca-file the CA file lies beside the state file, else in a private temporary
  // folder that Stop() removes.
  Result<> PickCaFile();
  void ApplyRoutes(httplib::Server& s);

  AppOptions opt_;
  std::unique_ptr<Network> net_;
  std::unique_ptr<TcpServers> tcp_;
  std::unique_ptr<TestCA> ca_;
  std::unique_ptr<HttpsServers> https_;
  std::unique_ptr<Guardians> guardians_;
  std::unique_ptr<DnsServer> dns_;
  std::unique_ptr<LatestVersionService> latest_;
  std::unique_ptr<chat::ChatNet> chat_;
  std::unique_ptr<RateHost> rateHost_;
  std::unique_ptr<httplib::Server> control_;
  std::thread controlThread_;
  int controlPort_ = -1;
  std::mutex mintMu_;
  bool started_ = false;
  // The state file as read at start: its tables of services that this run does not start are
  // written back unchanged.
  nlohmann::json loaded_ = nlohmann::json::object();
  std::string caDir_;
  // The state file is written by one writer at a time, and only when the tables changed.
  mutable std::mutex saveMu_;
  mutable uint64_t savedChanges_ = 0;
  // Writes the state file at least once a second while the tables change.
  std::jthread saver_;
};

// Parses "D:N,D:N" into (denomination code, count) pairs; false on a malformed list.
bool ParseSeedList(std::string_view s, std::vector<std::pair<uint8_t, int>>& out);

}  // namespace zm::testnet
