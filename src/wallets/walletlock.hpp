// The per-wallet lock: every operation that moves coins between a wallet's folders holds it for its
// whole run, so that two such operations on one wallet never interleave their reads, server
// exchanges and filing. A second operation on the same wallet waits for the first to finish;
// operations on other wallets run beside it. The lock is keyed by the wallet's folder, so two
// snapshots of one wallet share it.
//
// The lock is not re-entrant: an operation takes it once, at its start, and the helpers it calls
// must not take it again. An operation that moves coins between two wallets takes both at once with
// LockWallets, which never deadlocks against another taking the same two in the other order.
#pragma once

#include <string>
#include <vector>

#include "wallets/wallets.hpp"

namespace zm::wallets {

class WalletLock {
 public:
  WalletLock() = default;
  WalletLock(WalletLock&& o) noexcept;
  WalletLock& operator=(WalletLock&& o) noexcept;
  WalletLock(const WalletLock&) = delete;
  WalletLock& operator=(const WalletLock&) = delete;
  ~WalletLock();

  // True while this object holds its wallet(s).
  bool Held() const { return !keys_.empty(); }
  // Releases early; destruction then does nothing.
  void Release();

 private:
  friend WalletLock LockKeys(std::vector<std::string> keys);
  explicit WalletLock(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  std::vector<std::string> keys_;
};

// Waits until no other operation holds the wallet, then holds it.
WalletLock LockWallet(const Wallet& w);
// Holds both wallets, taken together (the same wallet twice is taken once).
WalletLock LockWallets(const Wallet& a, const Wallet& b);

// The key a wallet is locked under: its folder, made absolute and normal.
std::string WalletLockKey(const Wallet& w);
// True while some operation holds the wallet (for logs and tests; the answer may be stale at once).
bool IsWalletLocked(const Wallet& w);

// Locks by key directly (the keys as WalletLockKey gives them).
WalletLock LockKeys(std::vector<std::string> keys);

}  // namespace zm::wallets
