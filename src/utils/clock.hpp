// The wall clock of the dated outputs (drawn dates, archive names), behind one seam so tests fix
// the time.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>

namespace zm::utils {

std::chrono::system_clock::time_point WallNow();
// The local time of WallNow().
std::tm LocalNow();
// Test seam: null restores the system clock.
void SetWallClockForTesting(std::function<std::chrono::system_clock::time_point()> now);

}  // namespace zm::utils
