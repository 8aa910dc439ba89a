// What a monitor pass does with an echo's answer: the serial-mode switch and the active slots,
// and the report of the slots.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "monitor/monitor.hpp"
#include "novka/serverlist.hpp"

namespace zm::monitor {
namespace {

using novka::NovkaList;

std::vector<std::string> Addrs(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; i++) v.push_back("10.0.0." + std::to_string(i) + ":443");
  return v;
}

novka::EchoOutput AllPass(int64_t ms) {
  novka::EchoOutput out;
  for (int i = 0; i < 25; i++) {
    out.PownArray[i] = 1;
    out.Latencies[i] = ms;
  }
  return out;
}

class MonitorPass : public ::testing::Test {
 protected:
  void SetUp() override { Fill(Addrs(25)); }
  void TearDown() override {
    Fill({});
    config::SERIAL_MODE.store(false);
  }
  static void Fill(const std::vector<std::string>& primary, std::vector<std::string> backup = {}) {
    std::lock_guard g(NovkaList.Mutex);
    NovkaList.PrimaryNovkaList = primary;
    NovkaList.BackupNovkaList = backup.empty() ? std::vector<std::string>(primary.size(), "") : backup;
    for (auto& s : NovkaList.ActiveNovkaList) s.reset();
  }
  Context ctx;
};

TEST_F(MonitorPass, SerialModeNeedsMoreThanTwelveSlowServers) {
  struct C {
    int slow;
    bool switchSerial;
    bool want;
  } cases[] = {{13, true, true}, {12, true, false}, {13, false, false}, {25, true, true}};
  for (const auto& c : cases) {
    config::SERIAL_MODE.store(false);
    auto out = AllPass(50);
    for (int i = 0; i < c.slow; i++) out.Latencies[i] = 600;
    auto st = ApplyMonitorPass(ctx, out, c.switchSerial);
    EXPECT_EQ(config::SERIAL_MODE.load(), c.want) << c.slow << " " << c.switchSerial;
    for (int i = 0; i < 25; i++) EXPECT_EQ(st[i], 1) << "no gap exceeds next: nobody is cut";
  }
}

TEST_F(MonitorPass, ServersCutByTheRuleAreNotCountedAsSlow) {
  // Three servers at 9000 ms and ten at 501 ms are 13 slow ones, but the three beyond the gap
  // (next is 7002) count as silent, not as slow.
  auto out = AllPass(50);
  for (int i = 0; i < 3; i++) out.Latencies[i] = 9000;
  for (int i = 3; i < 13; i++) out.Latencies[i] = 501;
  config::SERIAL_MODE.store(false);
  auto st = ApplyMonitorPass(ctx, out, true);
  EXPECT_EQ(st[0], 4);
  EXPECT_FALSE(config::SERIAL_MODE.load());  // 10 counted slow
}

TEST_F(MonitorPass, SlotsFollowTheStatuses) {
  {
    std::lock_guard g(NovkaList.Mutex);
    NovkaList.ActiveNovkaList[0] = "10.0.0.0:443";
  }
  auto out = AllPass(50);
  out.PownArray[0] = 4;  // silent
  out.PownArray[1] = 2;  // answered with an error: keeps its slot
  out.PownArray[2] = 0;  // not contacted: gets its slot back
  ApplyMonitorPass(ctx, out, true);
  EXPECT_EQ(NovkaList.ActiveAddress(0), "");
  EXPECT_EQ(NovkaList.ActiveAddress(1), "10.0.0.1:443");
  EXPECT_EQ(NovkaList.ActiveAddress(2), "10.0.0.2:443");
  EXPECT_EQ(ShowNovkaList(ctx), "-" + std::string(24, 'p'));
}

TEST_F(MonitorPass, ShortPrimaryListLeavesTheOthersUnavailable) {
  Fill(Addrs(20));
  ApplyMonitorPass(ctx, AllPass(50), true);
  EXPECT_EQ(ShowNovkaList(ctx), std::string(20, 'p') + std::string(5, '-'));
  Fill({});
  ApplyMonitorPass(ctx, AllPass(50), true);
  EXPECT_EQ(ShowNovkaList(ctx), std::string(25, '-'));
}

TEST_F(MonitorPass, ReportShowsBackupSlots) {
  auto backup = std::vector<std::string>(25, "");
  backup[3] = "10.9.9.3:443";
  Fill(Addrs(25), backup);
  ApplyMonitorPass(ctx, AllPass(50), true);
  {
    std::lock_guard g(NovkaList.Mutex);
    NovkaList.ActiveNovkaList[3] = "10.9.9.3:443";
    NovkaList.ActiveNovkaList[4].reset();
  }
  EXPECT_EQ(ShowNovkaList(ctx), "pppb-" + std::string(20, 'p'));
}

TEST_F(MonitorPass, LocalListShowsPrimary) {
  // The local list serves as primary and backup: an occupied slot shows "p".
  Fill(Addrs(25), Addrs(25));
  ApplyMonitorPass(ctx, AllPass(50), false);
  EXPECT_EQ(ShowNovkaList(ctx), std::string(25, 'p'));
}

}  // namespace
}  // namespace zm::monitor
