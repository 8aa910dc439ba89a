// The test network for the worker, import, conversion and crash tests: the shared harness
// (common/testnet_process.hpp) started with free ports and a short server delay, the wallet's
// server list pointed at it, and the few control calls these tests use. Tests skip when the
// program has not been built.
#pragma once

#include <iostream>
#include <string>
#include <vector>

#include "../common/testnet_process.hpp"
#include "config/config.hpp"
#include "novka/serverlist.hpp"
#include "wallets/wallets.hpp"

namespace zm::testnet_child {

inline const std::string kTestnet = testnet_process::kTestnetBinary;

class Testnet {
 public:
  // Starts the network with extra flags; false when it could not start.
  bool Start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--port-base", "0", "--control", "0", "--delay-ms", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!testnet_process::TestnetBuilt()) return false;
    std::string why;
    if (proc_.Start(std::move(args), why)) return true;
    std::cerr << "the test network did not start: " << why << "\n";  // each test decides what that means
    return false;
  }
  void Stop() { proc_.Stop(); }
  bool Running() const { return proc_.Running(); }

  // The wallet's 25 servers become the network's, all available.
  void UseIt() const {
    config::LocalNovkas.store(proc_.Addresses());
    config::HTTP_MODE.store(false);
    config::SERIAL_MODE.store(false);
    novka::InitNOVKAList();
    for (int i = 0; i < novka::TOTAL_NOVKAS; i++) novka::NovkaList.SetActivePrimary(i);
  }

  // The control API; a test failure unless it answers 200.
  nlohmann::json Post(const std::string& path, const nlohmann::json& body) const {
    return proc_.CheckedPost(path, body.dump());
  }
  nlohmann::json Get(const std::string& path) const { return proc_.CheckedGet(path); }

  // Puts a coin on all 25 servers with the coin's own numbers.
  template <class Coin>
  void Register(const Coin& c) const {
    nlohmann::json ans = nlohmann::json::array();
    for (const auto& a : c.Ans) ans.push_back(zelmark::AnHex(a));
    Post("/coins", {{"coins", {{{"den", c.Denomination}, {"sn", c.Sn}, {"ans", ans}, {"shard", 3}}}}});
  }
  // The 25 numbers the servers hold for a coin (empty when the network does not know it).
  std::vector<std::string> Ans(int den, uint32_t sn) const {
    std::vector<std::string> v;
    auto j = proc_.Get("/coins/" + std::to_string(den) + "/" + std::to_string(sn));
    if (j.is_object() && j.contains("ans"))
      for (const auto& a : j["ans"]) v.push_back(a.get<std::string>());
    return v;
  }
  void Reset() const { Post("/reset", {{"coins", true}}); }

  // Every coin of the wallet's folder holds the numbers the servers hold for it (its proposed
  // numbers with usePans).
  void ExpectFolderHeld(const Context& ctx, const wallets::Wallet& w, const std::string& folder,
                        bool usePans = false) const {
    auto coins = w.ReadCoinsInFolder(ctx, folder);
    ASSERT_TRUE(coins) << coins.error().Message;
    for (const auto& c : coins->first) {
      auto ans = Ans(c.Denomination, c.Sn);
      ASSERT_EQ(ans.size(), 25u) << c.String();
      for (int i = 0; i < 25; i++)
        EXPECT_EQ(zelmark::AnHex(usePans ? c.Pans[i] : c.Ans[i]), ans[i]) << folder << " " << c.String() << " server " << i;
    }
  }

 private:
  testnet_process::TestnetProcess proc_;
};

}  // namespace zm::testnet_child
