/*
 * Gives each wallet test a root folder of its own holding a freshly made "Default" wallet, with
 * helpers to read, write and list files there. SetUp points the process-wide config at that folder
 * before Init and Load, which work under it. TearDown puts the old config values back and deletes
 * the folder.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.hpp"
#include "locations/durable.hpp"
#include "locations/locations.hpp"
#include "wallets/wallets.hpp"

namespace zm::wallets::testing {

namespace fs = std::filesystem;

inline std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Sorted because directory iteration has no fixed order; a folder that does not exist makes the
// iterator throw.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

class WalletTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes running side by side out of each
    // other's folders.
    root_ = fs::temp_directory_path() / fs::path("zm-wal-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    savedRoot_ = config::ROOT_PATH.load();
    savedCoin_ = config::COIN_ID.load();
    config::ROOT_PATH.store(root_.string());
    config::COIN_ID.store(6);
    ASSERT_TRUE(Init({}));
    auto w = Load({}, "Default", true);
    ASSERT_TRUE(w) << w.error().Message;
    w_ = *w;
  }
  void TearDown() override {
    // Clears a fault left set when a failed assertion ended the test early, so it cannot reach the
    // next one.
    durable::SetWriteFaultForTesting(nullptr);
    config::ROOT_PATH.store(savedRoot_);
    config::COIN_ID.store(savedCoin_);
    fs::remove_all(root_);
  }
  std::string WalletDir(const std::string& name = "Default") { return locations::DefaultLocation() + "/" + name; }
  std::string Folder(const std::string& f) { return WalletDir() + "/" + f; }

  fs::path root_;
  std::string savedRoot_;
  uint16_t savedCoin_ = 0;
  Wallet w_;
};

}  // namespace zm::wallets::testing
