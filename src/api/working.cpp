#include "api/working.hpp"

#include "config/config.hpp"

namespace zm::api {

std::atomic<bool> IS_WORKING{false};

namespace {
ProgramError Refusal(const Context& ctx) {
  if (config::IS_DOING_ASYNC.load()) {
    logger::L(ctx).Debug("Health check is already running");
    return perror::New(1122, "Healthcheck is already running. Please wait until it finishes");
  }
  logger::L(ctx).Write(logger::Level::Warn, std::source_location::current(),
                       "We can't use this call now. Another task is running please wait");
  return perror::New(4100,
                     "We can't do this operation now. Another task is running. Please wait unitl it finishes and "
                     "try again");
}
}  // namespace

Result<> CheckWorking(const Context& ctx) {
  if (!IS_WORKING.load()) {
    logger::L(ctx).Debug("We are not busy working with a concurrent task. Continue");
    return {};
  }
  return Fail(Refusal(ctx));
}

WorkingLease& WorkingLease::operator=(WorkingLease&& o) noexcept {
  if (this != &o) {
    Release();
    held_ = o.held_;
    o.held_ = false;
  }
  return *this;
}

void WorkingLease::Release() {
  if (held_) {
    held_ = false;
    IS_WORKING.store(false);
  }
}

Result<WorkingLease> AcquireWorking(const Context& ctx) {
  bool expected = false;
  if (!IS_WORKING.compare_exchange_strong(expected, true)) return Fail(Refusal(ctx));
  logger::L(ctx).Debug("We are not busy working with a concurrent task. Continue");
  WorkingLease l;
  l.held_ = true;
  return l;
}

}  // namespace zm::api
