/*
 * Checks that a lock belongs to the wallet and not to the Wallet object holding it: two snapshots
 * of Default exclude each other, while a wallet named Other stays free. The tests take locks
 * through LockWallet or LockWallets, contend from a second thread or move the lock, and then read
 * the outcome through Held and IsWalletLocked.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fixture.hpp"
#include "wallets/walletlock.hpp"

namespace zm::wallets::testing {
namespace {

using namespace std::chrono_literals;

class WalletLockTest : public WalletTest {};

TEST_F(WalletLockTest, SecondOperationOnTheSameWalletWaits) {
  auto first = LockWallet(w_);
  ASSERT_TRUE(first.Held());
  auto again = New({}, "Default");  // another snapshot of the same wallet
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto l = LockWallet(again);
    got = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got.load());
  EXPECT_TRUE(IsWalletLocked(again));
  // The release has to come before the join: the thread is still waiting in LockWallet, so joining
  // first would block forever.
  first.Release();
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_FALSE(IsWalletLocked(w_));
}

TEST_F(WalletLockTest, OtherWalletsRunBeside) {
  ASSERT_TRUE(CreateWallet({}, "Other", "", ""));
  auto other = Load({}, "Other", false);
  ASSERT_TRUE(other);
  auto first = LockWallet(w_);
  auto f = std::async(std::launch::async, [&] { return LockWallet(*other).Held(); });
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST_F(WalletLockTest, MovedLockReleasesOnceFromAnotherThread) {
  auto l = LockWallet(w_);
  std::thread t([m = std::move(l)]() mutable { m.Release(); });
  t.join();
  EXPECT_FALSE(l.Held());
  EXPECT_FALSE(IsWalletLocked(w_));
  {
    WalletLock a = LockWallet(w_);
    WalletLock b;
    // Ownership passes to b, so the wallet stays locked here and is freed by b's destructor at the
    // closing brace.
    b = std::move(a);
    EXPECT_TRUE(IsWalletLocked(w_));
  }
  EXPECT_FALSE(IsWalletLocked(w_));
}

TEST_F(WalletLockTest, PairsInEitherOrderNeverDeadlock) {
  ASSERT_TRUE(CreateWallet({}, "Other", "", ""));
  auto other = Load({}, "Other", false);
  ASSERT_TRUE(other);
  std::atomic<int> inside{0}, worst{0};
  auto run = [&](const Wallet& a, const Wallet& b) {
    for (int i = 0; i < 200; i++) {
      auto l = LockWallets(a, b);
      // The count includes this thread, so a 2 would mean both threads held the same pair at once.
      int n = ++inside;
      worst = std::max(worst.load(), n);
      --inside;
    }
  };
  std::thread t1(run, std::cref(w_), std::cref(*other));
  std::thread t2(run, std::cref(*other), std::cref(w_));
  t1.join();
  t2.join();
  EXPECT_EQ(worst.load(), 1);
  auto same = LockWallets(w_, w_);  // one wallet given twice is held once
  EXPECT_TRUE(same.Held());
}

}  // namespace
}  // namespace zm::wallets::testing
