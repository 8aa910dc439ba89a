// What the crash tests of server exchanges share: the child's set-up (its data root and the test
// network's servers from the environment), the parent's fixture with the test network, the run
// and kill of a child, and the reading of where every coin lies and what the servers hold.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../worker/fixture.hpp"
#include "../worker/testnet.hpp"
#include "../worker/testnet_wallet.hpp"
#include "child.hpp"
#include "fix/fix.hpp"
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

// A moment to kill a child at: when it reports the step (step >= 0), or after delayMs.
struct Moment {
  int step;
  int delayMs;
  std::string name;
};

// The moments given, then n more after random delays of lo to hi ms (seeded by ZM_CRASH_SEED when
// set, else by seed, so runs repeat).
inline std::vector<Moment> WithDelays(std::vector<Moment> moments, unsigned seed, int n, int lo, int hi) {
  const char* env = std::getenv("ZM_CRASH_SEED");
  std::mt19937 rng(env ? static_cast<unsigned>(std::atoi(env)) : seed);
  for (int i = 0; i < n; i++) {
    int d = std::uniform_int_distribution<int>(lo, hi)(rng);
    moments.push_back({-1, d, "after " + std::to_string(d) + " ms"});
  }
  return moments;
}

// Every coin file of a wallet: (den, sn) -> folder -> record with numbers.
using CoinsOnDisk = std::map<std::pair<int, uint32_t>, std::map<std::string, zelmark::Zelmark>>;

class NetCrash : public worker::testing::ChangeWalletOnTestnet {
 protected:

  // Runs the child test named by filter; kills it when it reports the step (step >= 0) or after
  // delayMs. Answers whether the kill came before the child ended.
  bool RunAndKill(const std::string& filter, int step, int delayMs, const std::vector<std::string>& extraEnv = {}) {
    std::string servers;
    auto local = config::LocalNovkas.load();
    for (const auto& a : local.value_or(std::vector<std::string>{})) servers += (servers.empty() ? "" : ",") + a;
    std::vector<std::string> env = {std::string(kChildRoot) + "=" + root_.string(),
                                    std::string(kChildServers) + "=" + servers,
                                    std::string(kChildStep) + "=" + std::to_string(step)};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return RunChildAndKill(filter, env, step >= 0, delayMs);
  }

  // The crash invariant after a kill, checked after a restart's settling of unfinished writes and
  // a fix of Default: every
  // coin that 13 or more servers hold, in their coin tables or in one of the lockers named, is in
  // exactly one place (Bank, Fracked, Limbo or Suspect, or a locker whose code is in
  // unopened.db), and every coin in Bank or Fracked holds numbers 13 servers hold.
  void ExpectCrashInvariant(const std::string& what, const std::vector<std::string>& lockerCodes = {}) {
    wallets::SettleTemporaries(ctx_);  // as the restart does
    fix::Fixer fixer;
    if (auto r = fixer.Fix(ctx_, "Default"); !r) ADD_FAILURE() << what << ": the fix failed: " << r.error().Message;
    Reload();
    std::set<std::string> recorded;
    if (w_.LoadUnopenedLockers(ctx_) && w_.UnopenedLockers)
      recorded.insert(w_.UnopenedLockers->begin(), w_.UnopenedLockers->end());
    std::map<std::pair<int, uint32_t>, int> places;
    auto disk = OnDisk();
    for (const auto& [k, where] : disk)
      for (const char* f : {wallets::FOLDER_BANK, wallets::FOLDER_FRACKED, wallets::FOLDER_LIMBO, wallets::FOLDER_SUSPECT})
        if (where.contains(f)) places[k]++;
    std::set<std::pair<int, uint32_t>> held;
    for (const auto& code : lockerCodes) {
      const auto locker = net_.Get("/lockers/" + code);  // kept: the loop reads into it
      for (const auto& c : locker["coins"]) {
        if (c["servers"].get<int>() < 13) continue;
        const std::pair<int, uint32_t> k{c["den"].get<int>(), c["sn"].get<uint32_t>()};
        held.insert(k);
        EXPECT_TRUE(recorded.contains(code)) << what << ": coin " << k.first << ":" << k.second
                                             << " is in a locker whose code the wallet lost";
        if (recorded.contains(code)) places[k]++;
      }
    }
    const auto table = net_.Get("/coins");
    for (const auto& c : table["coins"]) {
      int n = 0;
      for (const auto& a : c["ans"]) n += a.get<std::string>().empty() ? 0 : 1;
      if (n >= 13) held.insert({c["den"].get<int>(), c["sn"].get<uint32_t>()});
    }
    for (const auto& k : held)
      EXPECT_EQ(places[k], 1) << what << ": coin " << k.first << ":" << k.second << " held by the servers";
    for (const auto& [k, where] : disk)
      for (const char* f : {wallets::FOLDER_BANK, wallets::FOLDER_FRACKED})
        if (auto it = where.find(f); it != where.end()) {
          EXPECT_TRUE(Held(it->second, false)) << what << ": coin " << k.first << ":" << k.second << " in " << f
                                               << " is one the servers no longer hold";
        }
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
    for (int i = 0; i < 25; i++) agree += zelmark::AnHex(pans ? c.Pans[i] : c.Ans[i]) == ans[i] ? 1 : 0;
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
