/*
 * Serves wall-clock time from a replaceable function, or from the system clock while none is set.
 */
#include "utils/clock.hpp"

#include <mutex>

namespace zm::utils {

namespace {
std::mutex clockMu;
std::function<std::chrono::system_clock::time_point()> clockNow;
}  // namespace

std::chrono::system_clock::time_point WallNow() {
  // The replacement runs with the lock held, so it must not call WallNow or the setter itself.
  std::lock_guard lk(clockMu);
  return clockNow ? clockNow() : std::chrono::system_clock::now();
}

std::tm LocalNow() {
  const std::time_t t = std::chrono::system_clock::to_time_t(WallNow());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

void SetWallClockForTesting(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard lk(clockMu);
  clockNow = std::move(now);
}

}  // namespace zm::utils
