// What the crash tests of server exchanges share: the child's set-up (its data root and the test
// network's servers from the environment), the parent's fixture with the test network, the run
// and kill of a child, and the reading of where every coin lies and what the servers hold.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../worker/fixture.hpp"
#include "../worker/testnet.hpp"
#include "../worker/testnet_wallet.hpp"
#include "child.hpp"
#include "novka/change.hpp"
#include "novka/serverlist.hpp"
#include "wallets/wallets.hpp"

namespace zm::crash {

inline constexpr const char* kChildRoot = "ZM_CRASH_CHILD_ROOT";
inline constexpr const char* kChildServers = "ZM_CRASH_CHILD_SERVERS";
inline constexpr const char* kChildStep = "ZM_CRASH_CHILD_STEP";

// Child side: the data root and servers the parent named; false when not run by a parent.
// step gets the step to stop at (-1: none).
inline bool ChildSetUp(int& step) {
  const char* root = std::getenv(kChildRoot);
  if (!root) return false;
  config::ROOT_PATH.store(root);
  config::COIN_ID.store(6);
  std::vector<std::string> servers;
  std::string list = std::getenv(kChildServers);
  for (size_t p = 0; p <= list.size();) {
    size_t q = list.find(',', p);
    if (q == std::string::npos) q = list.size();
    servers.push_back(list.substr(p, q - p));
    p = q + 1;
  }
  config::LocalNovkas.store(std::optional<std::vector<std::string>>(servers));
  config::HTTP_MODE.store(false);
  config::SERIAL_MODE.store(false);
  novka::InitNOVKAList();
  for (int i = 0; i < novka::TOTAL_NOVKAS; i++) novka::NovkaList.SetActivePrimary(i);
  step = std::atoi(std::getenv(kChildStep));
  return true;
}

// Every coin file of a wallet: (den, sn) -> folder -> record with numbers.
using CoinsOnDisk = std::map<std::pair<int, uint32_t>, std::map<std::string, zelmark::Zelmark>>;

class NetCrash : public worker::testing::ChangeWalletOnTestnet {
 protected:

  // Runs the child test named by filter; kills it when it reports the step (step >= 0) or after
  // delayMs. Answers whether the kill came before the child ended.
  bool RunAndKill(const std::string& filter, int step, int delayMs) {
    std::string servers;
    auto local = config::LocalNovkas.load();
    for (const auto& a : local.value_or(std::vector<std::string>{})) servers += (servers.empty() ? "" : ",") + a;
    return RunChildAndKill(filter,
                           {std::string(kChildRoot) + "=" + root_.string(),
                            std::string(kChildServers) + "=" + servers,
                            std::string(kChildStep) + "=" + std::to_string(step)},
                           step >= 0, delayMs);
  }

  CoinsOnDisk OnDisk() {
    CoinsOnDisk out;
    for (const char* f : wallets::WALLET_FOLDERS) {
      auto coins = w_.ReadCoinsInFolder(ctx_, f);
      if (!coins) continue;
      for (auto& c : coins->first) out[{c.Denomination, c.Sn}][f] = c;
    }
    return out;
  }

  // The servers hold these numbers for the coin (13 or more of 25).
  static bool Held(const zelmark::Zelmark& c, bool pans) {
    auto ans = net_.Ans(c.Denomination, c.Sn);
    if (ans.size() != 25) return false;
    int agree = 0;
    for (int i = 0; i < 25; i++) agree += (pans ? c.Pans[i] : c.Ans[i]) == ans[i] ? 1 : 0;
    return agree >= 13;
  }

  // A coin good in Bank or Fracked, or recoverable from Limbo, where repair asks the servers for
  // its authenticity or its proposed numbers (a copy already rewritten with its graded contents
  // holds the servers' numbers as authenticity numbers): its value once, else 0.
  static uint64_t HeldValue(const std::map<std::string, zelmark::Zelmark>& where) {
    for (const auto& [f, c] : where) {
      const bool good = (f == wallets::FOLDER_BANK || f == wallets::FOLDER_FRACKED) && Held(c, false);
      const bool limbo = f == wallets::FOLDER_LIMBO && (Held(c, true) || Held(c, false));
      if (good || limbo) return c.GetValue();
    }
    return 0;
  }

};

}  // namespace zm::crash
