// A data root in a temporary folder with the Default wallet, and coins put straight into its
// folders.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "locations/locations.hpp"
#include "wallets/wallets.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::worker::testing {

namespace fs = std::filesystem;

// The error_code overload makes a folder that can't be opened give an empty list instead of an
// exception, so an empty result also covers a folder that doesn't exist. Directory order is
// unspecified, hence the sort.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> v;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

class WalletFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time in separate folders.
    root_ = fs::temp_directory_path() / fs::path("zm-worker-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // These settings are global to the process, so the old values are kept for TearDown to put
    // back.
    savedRoot_ = config::ROOT_PATH.load();
    savedCoin_ = config::COIN_ID.load();
    config::ROOT_PATH.store(root_.string());
    config::COIN_ID.store(6);
    ASSERT_TRUE(wallets::Init({}));
    Reload();
  }
  void TearDown() override {
    config::ROOT_PATH.store(savedRoot_);
    config::COIN_ID.store(savedCoin_);
    fs::remove_all(root_);
  }

  // The wallet afresh from disk, with its coin files read.
  void Reload() {
    // Replaces w_ with what is on disk, so tests call this after adding coins and before picking.
    // A failed ASSERT leaves just this function, not the calling test.
    auto w = wallets::Load(ctx_, "Default", true);
    ASSERT_TRUE(w) << w.error().Message;
    w_ = *w;
    auto r = w_.ReadAllCoinContents(ctx_);
    ASSERT_TRUE(r) << r.error().Message;
  }

  // A coin every server passes, saved into the folder.
  zelmark::Zelmark AddCoin(uint8_t den, uint32_t sn, const std::string& folder = wallets::FOLDER_BANK) {
    auto c = zelmark::NewFromData(6, den, sn, std::string(25, 'p'));
    auto r = w_.SaveCoin(ctx_, c, folder);
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_TRUE(r) << r.error().Message;
    return c;
  }
  void AddCoins(uint8_t den, int n, uint32_t firstSn) {
    // Serial numbers run upwards without gaps: ten coins from 300 take 300 to 309.
    for (int i = 0; i < n; i++) AddCoin(den, firstSn + static_cast<uint32_t>(i));
  }

  std::string Folder(const std::string& f) { return locations::DefaultLocation() + "/Default/" + f; }

  Context ctx_;
  fs::path root_;
  std::string savedRoot_;
  uint16_t savedCoin_ = 0;
  wallets::Wallet w_;
};

}  // namespace zm::worker::testing
