// The test network program (testnet/) run as a child process for a test suite: started with an
// argument vector, its ports read from the file it writes once everything listens, stopped
// with SIGTERM. Tests skip themselves when the program has not been built.
#pragma once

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

extern char** environ;

namespace zm::testing {

inline const std::string kTestnetBinary = std::string(ZM_BINARY_DIR) + "/testnet/testnet";

inline bool TestnetBuilt() { return std::filesystem::exists(kTestnetBinary); }

class TestnetChild {
 public:
  TestnetChild() = default;
  TestnetChild(const TestnetChild&) = delete;
  TestnetChild& operator=(const TestnetChild&) = delete;
  ~TestnetChild() { Stop(); }

  // Starts the program with args (plus --ready-file) and waits until it listens. False, with
  // the reason, when it cannot be started or exits first (a port taken, a bad flag).
  bool Start(std::vector<std::string> args, const std::filesystem::path& workDir, std::string& why) {
    Stop();
    ready_ = workDir / ("testnet-ready-" + std::to_string(::getpid()) + "-" + std::to_string(++starts_) + ".json");
    std::filesystem::remove(ready_);
    args.insert(args.begin(), kTestnetBinary);
    args.push_back("--ready-file");
    args.push_back(ready_.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (int rc = posix_spawnp(&pid, kTestnetBinary.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0) {
      why = "posix_spawnp failed: " + std::to_string(rc);
      return false;
    }
    pid_ = pid;
    for (int i = 0; i < 1200; i++) {  // up to 30 s on a loaded machine
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        why = "the test network exited at start";
        return false;
      }
      std::ifstream in(ready_);
      if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        auto j = nlohmann::json::parse(ss.str(), nullptr, false);
        if (!j.is_discarded() && j.contains("control_port")) {
          status_ = j;
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    why = "the test network did not become ready";
    Stop();
    return false;
  }

  void Stop() {
    if (pid_) {
      // A child that does not end on SIGTERM within a few seconds is killed.
      ::kill(pid_, SIGTERM);
      bool ended = false;
      for (int i = 0; i < 200 && !ended; i++) {
        ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
      pid_ = 0;
    }
    if (!ready_.empty()) std::filesystem::remove(ready_);
  }

  bool Running() const { return pid_ != 0; }
  const nlohmann::json& Status() const { return status_; }
  int ControlPort() const { return status_.value("control_port", 0); }

  std::vector<std::string> Addresses() const { return status_.value("addresses", std::vector<std::string>{}); }
  std::vector<int> GuardianPorts() const { return status_.value("guardian_ports", std::vector<int>{}); }

  // The control API; null when the request failed or did not answer 200.
  nlohmann::json Post(const std::string& path, const nlohmann::json& body) const {
    httplib::Client c("127.0.0.1", ControlPort());
    auto r = c.Post(path.c_str(), body.dump(), "application/json");
    if (!r || r->status != 200) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  nlohmann::json Get(const std::string& path) const {
    httplib::Client c("127.0.0.1", ControlPort());
    auto r = c.Get(path.c_str());
    if (!r || r->status != 200) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
  }

 private:
  pid_t pid_ = 0;
  int starts_ = 0;
  std::filesystem::path ready_;
  nlohmann::json status_;
};

}  // namespace zm::testing
