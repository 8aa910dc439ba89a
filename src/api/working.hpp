// The busy flag of the guarded tasks (locker store and removal, exchange send and withdraw):
// while one of them runs, the others refuse to start.
#pragma once

#include <atomic>

#include "logger/logger.hpp"
#include "perror/perror.hpp"

namespace zm::api {

// True while a guarded task runs. Taken only through AcquireWorking.
extern std::atomic<bool> IS_WORKING;

// Passes when no guarded task runs; else 1122 (a fix or health check runs as well) or 4100.
Result<> CheckWorking(const Context& ctx);

// Holds IS_WORKING for one guarded task; releases it at Release() or destruction, whichever
// comes first.
class WorkingLease {
 public:
  WorkingLease() = default;
  WorkingLease(WorkingLease&& o) noexcept : held_(o.held_) { o.held_ = false; }
  WorkingLease& operator=(WorkingLease&& o) noexcept;
  WorkingLease(const WorkingLease&) = delete;
  WorkingLease& operator=(const WorkingLease&) = delete;
  ~WorkingLease() { Release(); }

  void Release();
  bool Held() const { return held_; }

 private:
  friend Result<WorkingLease> AcquireWorking(const Context& ctx);
  bool held_ = false;
};

// CheckWorking and the setting of IS_WORKING in one atomic step: exactly one of two guarded tasks
// started at once gets the lease; the other gets CheckWorking's refusal.
Result<WorkingLease> AcquireWorking(const Context& ctx);

}  // namespace zm::api
