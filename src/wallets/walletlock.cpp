#include "wallets/walletlock.hpp"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

namespace zm::wallets {

namespace {

// One mutex for the set of held wallets: a lock is taken and given back in a few instructions,
// and waiting happens on the condition, so one mutex for every wallet costs nothing.
struct Registry {
  std::mutex mu;
  std::condition_variable freed;
  std::set<std::string> held;  // guarded by mu
};

Registry& Reg() {
  static Registry r;
  return r;
}

}  // namespace

std::string WalletLockKey(const Wallet& w) {
  auto root = w.Root();
  // A wallet whose folder cannot be resolved (a bad name, no location) still locks under its name,
  // so that the operation runs alone and fails on its own error.
  if (!root) return "name:" + w.Name;
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(*root, ec), ec);
  if (ec) p = std::filesystem::path(*root).lexically_normal();
  auto s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

WalletLock LockKeys(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  auto& r = Reg();
  std::unique_lock lk(r.mu);
  // All keys are taken in one step once all are free, so two operations on the same pair of
  // wallets can never each hold one and wait for the other.
  r.freed.wait(lk, [&] {
    return std::none_of(keys.begin(), keys.end(), [&](const std::string& k) { return r.held.contains(k); });
  });
  for (const auto& k : keys) r.held.insert(k);
  return WalletLock(std::move(keys));
}

WalletLock LockWallet(const Wallet& w) { return LockKeys({WalletLockKey(w)}); }

WalletLock LockWallets(const Wallet& a, const Wallet& b) { return LockKeys({WalletLockKey(a), WalletLockKey(b)}); }

bool IsWalletLocked(const Wallet& w) {
  auto k = WalletLockKey(w);
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  return r.held.contains(k);
}

WalletLock::WalletLock(WalletLock&& o) noexcept : keys_(std::move(o.keys_)) { o.keys_.clear(); }

WalletLock& WalletLock::operator=(WalletLock&& o) noexcept {
  if (this != &o) {
    Release();
    keys_ = std::move(o.keys_);
    o.keys_.clear();
  }
  return *this;
}

WalletLock::~WalletLock() { Release(); }

void WalletLock::Release() {
  if (keys_.empty()) return;
  auto& r = Reg();
  {
    std::lock_guard lk(r.mu);
    for (const auto& k : keys_) r.held.erase(k);
  }
  keys_.clear();
  r.freed.notify_all();
}

}  // namespace zm::wallets
