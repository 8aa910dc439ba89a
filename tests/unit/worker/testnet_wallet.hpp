// The Default wallet of a temporary data root beside the suite's own test network: the network
// starts once per suite, is reset before each test and its faults cleared after it; the wallet's
// server list points at it, and a silent server costs 1 s instead of 10.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "fixture.hpp"
#include "novka/change.hpp"
#include "novka/serverlist.hpp"
#include "testnet.hpp"

namespace zm::worker::testing {

// The Default wallet beside the suite's test network, for tests of change making: a test skips
// itself when the network lacks the change commands.
class ChangeWalletOnTestnet : public WalletFixture {
 protected:
  static void SetUpTestSuite() { started_ = net_.Start(); }
  static void TearDownTestSuite() { net_.Stop(); }

  void SetUp() override {
    if (!std::filesystem::exists(testnet_child::kTestnet)) GTEST_SKIP() << "test network not built";
    ASSERT_TRUE(started_) << "the test network did not start";
    WalletFixture::SetUp();
    net_.Reset();
    net_.UseIt();
    auto probe = novka::NewShowChange(nullptr).Run(ctx_, 1, 1);
    if (!probe) GTEST_SKIP() << "the test network has no change commands: " << probe.error().Message;
  }
  void TearDown() override {
    if (!started_) return;
    novka::InitNOVKAList();
    WalletFixture::TearDown();
  }

  static inline testnet_child::Testnet net_;
  static inline bool started_ = false;
};

class WalletOnTestnet : public WalletFixture {
 protected:
  static void SetUpTestSuite() { started_ = net_.Start(); }
  static void TearDownTestSuite() { net_.Stop(); }

  void SetUp() override {
    if (!std::filesystem::exists(testnet_child::kTestnet)) GTEST_SKIP() << "test network not built";
    ASSERT_TRUE(started_) << "the test network did not start";
    WalletFixture::SetUp();
    net_.Reset();
    net_.UseIt();
    savedMult_ = config::DEFAULT_TIMEOUT_MULT.load();
    config::DEFAULT_TIMEOUT_MULT.store(10);
  }
  void TearDown() override {
    if (!started_) return;
    net_.Post("/faults", {{"server", "all"}, {"mode", "ok"}});
    config::MAX_NOTES_TO_SEND.store(1000);
    config::DEFAULT_TIMEOUT_MULT.store(savedMult_);
    novka::InitNOVKAList();
    WalletFixture::TearDown();
  }

  // Requests of one command the servers saw since the last reset.
  std::vector<nlohmann::json> Requests(int group, int command) {
    std::vector<nlohmann::json> out;
    const auto all = net_.Get("/requests");
    for (const auto& r : all["requests"])
      if (r["group"] == group && r["command"] == command) out.push_back(r);
    return out;
  }
  // Every coin of the folder holds the numbers the servers hold for it (where they hold one).
  void ExpectFolderMatchesServers(const std::string& folder) {
    auto coins = w_.ReadCoinsInFolder(ctx_, folder);
    ASSERT_TRUE(coins) << coins.error().Message;
    for (const auto& c : coins->first) {
      auto ans = net_.Ans(c.Denomination, c.Sn);
      ASSERT_EQ(ans.size(), 25u);
      for (int i = 0; i < 25; i++)
        if (!ans[i].empty()) {
          EXPECT_EQ(zelmark::AnHex(c.Ans[i]), ans[i]) << folder << " " << c.String() << " server " << i;
        }
    }
  }

  int64_t savedMult_ = 0;
  static inline testnet_child::Testnet net_;
  static inline bool started_ = false;
};

}  // namespace zm::worker::testing
