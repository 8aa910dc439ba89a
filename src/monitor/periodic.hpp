// A pass run again and again on a task of its own, with a settable interval (the test seam) and
// a stop that waits for a pass in progress. Both server monitors use one each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace zm::monitor {

class PeriodicTask {
 public:
  explicit PeriodicTask(std::chrono::milliseconds defaultInterval) : default_(defaultInterval) {}
  // Stops a running loop, then starts one that sleeps the interval and runs pass, for ever.
  void Start(std::function<void()> pass);
  void Stop();
  // 0 restores the default.
  void SetInterval(std::chrono::milliseconds interval);
  std::chrono::milliseconds Interval();

 private:
  const std::chrono::milliseconds default_;
  std::mutex controlMu_;  // start and stop
  std::mutex waitMu_;
  std::condition_variable_any wake_;
  std::jthread thread_;
  std::mutex intervalMu_;
  std::chrono::milliseconds interval_{0};
};

}  // namespace zm::monitor
