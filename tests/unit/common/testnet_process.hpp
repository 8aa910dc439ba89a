// The test network program (testnet/) run as a child process for a test suite: started with an
// argument vector through posix_spawnp, its ports read from the file it writes once everything
// listens (--ready-file), its control API at hand, and stopped with SIGTERM (SIGKILL when it has
// not ended a few seconds later). Tests skip themselves when the program has not been built.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace zm::testnet_process {

inline const std::string kTestnetBinary = std::string(ZM_BINARY_DIR) + "/testnet/testnet";

inline bool TestnetBuilt() { return std::filesystem::exists(kTestnetBinary); }

// Whether a listener could take a TCP port on 127.0.0.1 at this moment: SO_REUSEADDR, as every
// listener of the project sets it, so a port that only connections in TIME_WAIT hold counts as free.
inline bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Claims a port for this process, as the end-to-end tests claim theirs (tests/e2e/zmtest.py): a
// lock file per port in one folder of the temporary folder, locked until the process ends, so
// that no other test takes the port meanwhile. False when another test holds it.
inline bool ClaimPort(int port) {
  const auto dir = std::filesystem::temp_directory_path() / "zm-test-ports";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  int fd = ::open((dir / (std::to_string(port) + ".lock")).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and the port claimed, for the life of the process
}

// One answer of the control API: Status 0 when there was none.
struct ControlReply {
  int Status = 0;
  std::string Body;

  bool Ok() const { return Status == 200; }
  // The body as JSON (discarded when it is not JSON); null when there was no answer.
  nlohmann::json Json() const { return Status ? nlohmann::json::parse(Body, nullptr, false) : nlohmann::json(nullptr); }
};

class TestnetProcess {
 public:
  TestnetProcess() = default;
  TestnetProcess(const TestnetProcess&) = delete;
  TestnetProcess& operator=(const TestnetProcess&) = delete;
  ~TestnetProcess() { Stop(); }

  // Starts the program with args (plus --ready-file, written in workDir) and waits until it
  // listens. False, with the reason, when it cannot be started or exits first (a port taken, a
  // bad flag).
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
    // The test network ends with this process, even when a test aborts (a sanitizer report): a child
    // left running would hold the test's output open and stall the whole run.
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.push_back("ZM_TESTNET_EXIT_WITH_PARENT=" + std::to_string(::getpid()));
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (int rc = posix_spawnp(&pid, kTestnetBinary.c_str(), nullptr, nullptr, argv.data(), envp.data()); rc != 0) {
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
  bool Start(std::vector<std::string> args, std::string& why) {
    return Start(std::move(args), std::filesystem::temp_directory_path(), why);
  }

  // For flags that need a fixed block of ports (the HTTPS test seam reaches server i on base + i):
  // starts with the flags makeArgs(base) gives, base chosen at random among blocks of count ports
  // that this process could claim and that were free at the time, and tries another block when
  // the program cannot start (a port taken since by a process outside the claims).
  bool StartOnPortBlock(int count, const std::function<std::vector<std::string>(int base)>& makeArgs,
                        const std::filesystem::path& workDir, std::string& why, int attempts = 30) {
    std::mt19937 rng(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(starts_ * 7919));
    why = "no free block of " + std::to_string(count) + " ports";
    for (int attempt = 0; attempt < attempts; attempt++) {
      int base = 20000 + static_cast<int>(rng() % 35000);
      bool free = true;
      for (int p = base; p < base + count && free; p++) free = ClaimPort(p) && PortFree(p);
      if (free && Start(makeArgs(base), workDir, why)) return true;
    }
    return false;
  }

  // SIGTERM, and SIGKILL when the program has not ended within 5 s.
  void Stop() {
    if (pid_) {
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
  // The ready file's JSON (the same as GET /status at start).
  const nlohmann::json& Status() const { return status_; }
  int ControlPort() const { return status_.value("control_port", 0); }
  std::vector<std::string> Addresses() const { return status_.value("addresses", std::vector<std::string>{}); }
  std::vector<int> HttpsPorts() const { return status_.value("https_ports", std::vector<int>{}); }
  std::vector<int> GuardianPorts() const { return status_.value("guardian_ports", std::vector<int>{}); }

  // One request of the control API: method GET, POST (body as JSON) or DELETE.
  ControlReply Request(const std::string& method, const std::string& path, const std::string& body = {}) const {
    httplib::Client c("127.0.0.1", ControlPort());
    // Minting thousands of coins takes a while in a sanitizer build.
    c.set_read_timeout(120, 0);
    c.set_write_timeout(120, 0);
    httplib::Result r = method == "POST"     ? c.Post(path.c_str(), body, "application/json")
                        : method == "DELETE" ? c.Delete(path.c_str())
                                             : c.Get(path.c_str());
    if (!r) return {};
    return {r->status, r->body};
  }

  // The control API; null when the request failed or did not answer 200.
  nlohmann::json Post(const std::string& path, const nlohmann::json& body) const {
    auto r = Request("POST", path, body.dump());
    return r.Ok() ? r.Json() : nullptr;
  }
  nlohmann::json Get(const std::string& path) const {
    auto r = Request("GET", path);
    return r.Ok() ? r.Json() : nullptr;
  }

  // The control API with the answer checked: a (non-fatal) test failure unless it answers 200;
  // the reply's JSON whenever there is a reply, null when there is none.
  nlohmann::json CheckedPost(const std::string& path, const std::string& body) const {
    auto r = Request("POST", path, body);
    EXPECT_TRUE(r.Ok()) << path << " " << body << " " << r.Body;
    return r.Json();
  }
  nlohmann::json CheckedGet(const std::string& path) const {
    auto r = Request("GET", path);
    EXPECT_TRUE(r.Ok()) << path << " " << r.Body;
    return r.Json();
  }

 private:
  pid_t pid_ = 0;
  int starts_ = 0;
  std::filesystem::path ready_;
  nlohmann::json status_;
};

}  // namespace zm::testnet_process
