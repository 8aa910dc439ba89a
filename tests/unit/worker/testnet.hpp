// The test network (testnet/) as a child process for one test suite: free ports chosen by the
// network itself and read from its ready file, the wallet's server list pointed at it, and the
// control API at hand. Tests skip when the binary has not been built.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "novka/serverlist.hpp"

extern char** environ;

namespace zm::testnet_child {

inline const std::string kTestnet = std::string(ZM_BINARY_DIR) + "/testnet/testnet";

class Testnet {
 public:
  // Starts the network with extra flags; false when it could not start.
  bool Start(const std::vector<std::string>& extra = {}) {
    if (!std::filesystem::exists(kTestnet)) return false;
    ready_ = (std::filesystem::temp_directory_path() / ("zm-l-ready-" + std::to_string(::getpid()) + "-" +
                                                        std::to_string(++starts_) + ".json"))
                 .string();
    std::filesystem::remove(ready_);
    std::vector<std::string> args = {kTestnet, "--port-base", "0", "--control", "0", "--delay-ms", "2",
                                     "--ready-file", ready_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, kTestnet.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = 0;
      return false;
    }
    for (int i = 0; i < 200; i++) {
      std::ifstream in(ready_);
      std::stringstream ss;
      ss << in.rdbuf();
      auto j = nlohmann::json::parse(ss.str(), nullptr, false);
      if (!j.is_discarded() && j.contains("control_port")) {
        status_ = j;
        control_ = j["control_port"].get<int>();
        return true;
      }
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    Stop();
    return false;
  }
  void Stop() {
    if (pid_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    if (!ready_.empty()) std::filesystem::remove(ready_);
  }
  bool Running() const { return pid_ != 0; }

  // The wallet's 25 servers become the network's, all available.
  void UseIt() const {
    std::vector<std::string> local;
    for (const auto& a : status_["addresses"]) local.push_back(a.get<std::string>());
    config::LocalNovkas.store(local);
    config::HTTP_MODE.store(false);
    config::SERIAL_MODE.store(false);
    novka::InitNOVKAList();
    for (int i = 0; i < novka::TOTAL_NOVKAS; i++) novka::NovkaList.SetActivePrimary(i);
  }

  nlohmann::json Post(const std::string& path, const nlohmann::json& body) const {
    httplib::Client c("127.0.0.1", control_);
    auto r = c.Post(path.c_str(), body.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << path << " " << body.dump() << " " << (r ? r->body : "");
    if (!r) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  nlohmann::json Get(const std::string& path) const {
    httplib::Client c("127.0.0.1", control_);
    auto r = c.Get(path.c_str());
    EXPECT_TRUE(r && r->status == 200) << path;
    if (!r) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  // Puts a coin on all 25 servers with the coin's own numbers.
  template <class Coin>
  void Register(const Coin& c) const {
    nlohmann::json ans = nlohmann::json::array();
    for (const auto& a : c.Ans) ans.push_back(a);
    Post("/coins", {{"coins", {{{"den", c.Denomination}, {"sn", c.Sn}, {"ans", ans}, {"shard", 3}}}}});
  }
  // The 25 numbers the servers hold for a coin ("" where a server lacks it).
  std::vector<std::string> Ans(int den, uint32_t sn) const {
    httplib::Client c("127.0.0.1", control_);
    auto r = c.Get(("/coins/" + std::to_string(den) + "/" + std::to_string(sn)).c_str());
    std::vector<std::string> v;
    if (!r || r->status != 200) return v;
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_object() && j.contains("ans"))
      for (const auto& a : j["ans"]) v.push_back(a.get<std::string>());
    return v;
  }
  void Reset() const { Post("/reset", {{"coins", true}}); }

 private:
  pid_t pid_ = 0;
  int control_ = 0;
  std::string ready_;
  int starts_ = 0;
  nlohmann::json status_;
};

}  // namespace zm::testnet_child
