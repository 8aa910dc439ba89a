/*
 * Runs a pass on one thread that sleeps first and works second; start and stop share a lock, so
 * one object has at most one loop.
 */
#include "monitor/periodic.hpp"

namespace zm::monitor {

void PeriodicTask::Start(std::function<void()> pass) {
  std::lock_guard g(controlMu_);
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  thread_ = std::jthread([this, pass = std::move(pass)](std::stop_token st) {
    while (!st.stop_requested()) {
      {
        std::unique_lock lk(waitMu_);
        // The predicate is constantly false, so only the elapsed interval or a stop request ends
        // the sleep.
        wake_.wait_for(lk, st, Interval(), [] { return false; });
      }
      if (st.stop_requested()) return;
      pass();
    }
  });
}

void PeriodicTask::Stop() {
  std::lock_guard g(controlMu_);
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void PeriodicTask::SetInterval(std::chrono::milliseconds interval) {
  std::lock_guard g(intervalMu_);
  interval_ = interval;
}

std::chrono::milliseconds PeriodicTask::Interval() {
  std::lock_guard g(intervalMu_);
  return interval_.count() > 0 ? interval_ : default_;
}

}  // namespace zm::monitor
