// Replaced coin files that filings hold open share one budget across the process.
#include <fcntl.h>
#include <sys/resource.h>

#include <thread>

#include "fixture.hpp"

namespace zm::wallets::testing {
namespace {


const std::string P25(25, 'p');

// Four filings at once, as imports running together file their batches: 120,000 coins written
// into Suspect and filed into Bank (each one's file rewritten, its old file held open), under an
// open-file limit of 1,024 with some of it taken by the other files a running wallet keeps open.
// Each filing holding its own share of the limit would run out of descriptors.
TEST_F(WalletTest, FilingsAtOnceShareOneBudgetOfHeldFiles) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(1024, saved.rlim_cur);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit r;
    std::vector<int> fds;
    ~Restore() {
      for (int fd : fds) ::close(fd);
      ::setrlimit(RLIMIT_NOFILE, &r);
    }
  } restore{saved, {}};
  // The connections, logs and folders of a running wallet.
  for (int i = 0; i < 300; i++) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    restore.fds.push_back(fd);
  }

  constexpr int kWallets = 4;
  constexpr uint32_t kPerWallet = 30000;
  constexpr uint32_t kBatch = 1000;
  std::vector<Wallet> ws;
  for (int k = 0; k < kWallets; k++) {
    const std::string name = "Held" + std::to_string(k);
    ASSERT_TRUE(CreateWallet({}, name, "", ""));
    auto w = Load({}, name, false);
    ASSERT_TRUE(w) << w.error().Message;
    ws.push_back(*w);
  }
  std::vector<std::string> errs(kWallets);
  {
    std::vector<std::jthread> filings;
    for (int k = 0; k < kWallets; k++)
      filings.emplace_back([&, k] {
        for (uint32_t first = 1; first <= kPerWallet; first += kBatch) {
          std::vector<Zelmark> coins;
          for (uint32_t sn = first; sn < first + kBatch; sn++) coins.push_back(zelmark::NewFromData(6, 0, sn, ""));
          for (auto& c : coins) c.GenerateMyPans();
          if (auto r = ws[k].PutInSuspect({}, coins); !r) {
            errs[k] = "suspect: " + r.error().Message;
            return;
          }
          for (auto& c : coins) {
            (void)c.SetPownString(P25);
            c.Grade();
          }
          if (auto r = ws[k].UpdateStatus({}, coins); !r) {
            errs[k] = "bank: " + r.error().Message;
            return;
          }
        }
      });
  }
  EXPECT_LE(durable::HeldNow(), durable::HoldBudget());
  for (int k = 0; k < kWallets; k++) {
    EXPECT_EQ(errs[k], "") << "wallet " << k;
    const std::string dir = WalletDir("Held" + std::to_string(k));
    EXPECT_EQ(Names(dir + "/Bank").size(), kPerWallet) << "wallet " << k;
    EXPECT_TRUE(Names(dir + "/Suspect").empty()) << "wallet " << k;
    // Removed several at a time: one after the other the fixture's cleanup takes minutes.
    std::vector<std::string> files;
    for (const auto& n : Names(dir + "/Bank")) files.push_back(dir + "/Bank/" + n);
    durable::RemoveFiles(files);
  }
}

}  // namespace
}  // namespace zm::wallets::testing
