// A Default wallet in a temporary data root and the test network, with the coins of a test put
// both into the wallet's folders and on the 25 servers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "../worker/fixture.hpp"
#include "../worker/testnet.hpp"
#include "config/config.hpp"
#include "novka/serverlist.hpp"
#include "tasks/tasks.hpp"

namespace zm::health::testing {

using zelmark::Zelmark;
namespace fs = std::filesystem;
using nlohmann::json;

class OnTestnet : public worker::testing::WalletFixture {
 protected:
  static void SetUpTestSuite() {
    tasks::InitTasks();
    started_ = net_.Start();
  }
  static void TearDownTestSuite() { net_.Stop(); }
  void SetUp() override {
    if (!fs::exists(testnet_child::kTestnet)) GTEST_SKIP() << "test network not built";
    ASSERT_TRUE(started_) << "the test network did not start";
    WalletFixture::SetUp();
    net_.Reset();
    net_.UseIt();
    savedNotes_ = config::MAX_NOTES_TO_SEND.load();
    savedMult_ = config::DEFAULT_TIMEOUT_MULT.load();
  }
  void TearDown() override {
    if (!started_) return;
    config::MAX_NOTES_TO_SEND.store(savedNotes_);
    config::DEFAULT_TIMEOUT_MULT.store(savedMult_);
    novka::InitNOVKAList();
    WalletFixture::TearDown();
  }

  // An empty Default wallet and the servers without coins or faults, for the next row of a table.
  void FreshWallet() {
    net_.Reset();
    fs::remove_all(Folder(""));
    ASSERT_TRUE(wallets::Init(ctx_));
    Reload();
  }

  // count coins of code den from serial number first on, in the folder and on every server.
  std::vector<Zelmark> Coins(uint8_t den, int count, uint32_t first, const std::string& folder = wallets::FOLDER_BANK) {
    std::vector<Zelmark> out;
    json list = json::array();
    for (int i = 0; i < count; i++) {
      auto c = AddCoin(den, first + static_cast<uint32_t>(i), folder);
      list.push_back({{"den", c.Denomination}, {"sn", c.Sn}, {"ans", zelmark::AnHexes(c.Ans)}, {"shard", 3}});
      out.push_back(std::move(c));
    }
    if (count > 0) net_.Post("/coins", {{"coins", list}});
    return out;
  }

  // Servers 0..n-1 as a list for the control API.
  static json First(int n) {
    json v = json::array();
    for (int i = 0; i < n; i++) v.push_back(i);
    return v;
  }

  // The coins' files in a folder of the Default wallet.
  std::vector<std::string> In(const std::string& folder) { return worker::testing::Names(Folder(folder)); }

  // Every coin of the folder holds the numbers the servers hold for it.
  void ExpectHeld(const std::string& folder) { net_.ExpectFolderHeld(ctx_, w_, folder); }

  // Waits for a task's end; its last state.
  static tasks::TaskState WaitTask(const tasks::TaskPtr& t) {
    for (int i = 0; i < 6000 && t->Status() == "running"; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return t->State();
  }

  static inline testnet_child::Testnet net_;
  static inline bool started_ = false;
  int64_t savedNotes_ = 0;
  int64_t savedMult_ = 0;
};

}  // namespace zm::health::testing
