// The test network with its 25 chat servers, run once per test suite, and the chat-server lists
// pointed at it (TCP addresses and websocket ports, every server available).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "chatnovka/lists.hpp"
#include "testnet_process.hpp"

namespace zm::testnet_process {

class ChatTestnet {
 public:
  // Starts the network (delayMs: the servers' base answer delay) and trusts its CA for the
  // websocket; false, with a test failure, when it cannot start.
  bool Start(const std::string& tag, int delayMs) {
    if (!TestnetBuilt()) return false;
    ca_ = std::filesystem::temp_directory_path() / ("zm-" + tag + "-ca-" + std::to_string(::getpid()) + ".pem");
    std::string why;
    if (!net_.Start({"--port-base", "0", "--control", "0", "--chat-servers", "25", "--delay-ms", std::to_string(delayMs),
                     "--ca-file", ca_.string()},
                    why)) {
      ADD_FAILURE() << why;
      return false;
    }
    ::setenv("CURL_CA_BUNDLE", ca_.c_str(), 1);
    return true;
  }
  ~ChatTestnet() {
    net_.Stop();
    if (!ca_.empty()) std::filesystem::remove(ca_);
  }
  // The network's faults and scripts reset, the chat lists on its servers, all available.
  void Reset() {
    net_.CheckedPost("/reset", "{}");
    std::array<std::string, chatnovka::TOTAL_NOVKAS> primary;
    std::array<int, chatnovka::TOTAL_NOVKAS> ws{};
    const auto& s = net_.Status();
    for (size_t i = 0; i < primary.size(); i++) {
      primary[i] = "127.0.0.1:" + std::to_string(s["chat_ports"][i].get<int>());
      ws[i] = s["chat_ws_ports"][i].get<int>();
    }
    chatnovka::SetPrimary(primary, ws);
    chatnovka::ActivateAll();
  }
  TestnetProcess& Net() { return net_; }

 private:
  TestnetProcess net_;
  std::filesystem::path ca_;
};

// The base of a test suite that shares one network: started before the suite's first test
// (Derived::kTag names its files, Derived::kDelayMs its servers' delay), stopped after its last.
// A test skips itself when the network was not built.
template <class Derived>
class ChatSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    chat_ = new ChatTestnet();
    if (!chat_->Start(Derived::kTag, Derived::kDelayMs)) {
      delete chat_;
      chat_ = nullptr;
      return;
    }
    net_ = &chat_->Net();
  }
  static void TearDownTestSuite() {
    delete chat_;
    chat_ = nullptr;
    net_ = nullptr;
  }

 protected:
  // False (the test skipped) without a network; else the network reset.
  bool ResetNet() {
    if (!net_) return false;
    chat_->Reset();
    return true;
  }
  inline static ChatTestnet* chat_ = nullptr;
  inline static TestnetProcess* net_ = nullptr;
};

}  // namespace zm::testnet_process
