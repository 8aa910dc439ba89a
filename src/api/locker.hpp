// The locker endpoints: POST /api/v1/locker stores an amount of a wallet's coins in a locker,
// GET /api/v1/locker/{code} lists a locker, POST /api/v1/locker/{code} takes its coins into a
// wallet, POST /api/v1/sync_unopened_lockers checks a wallet's handed-out codes. Each runs as a
// task; store and removal hold the busy flag for their whole run.
#pragma once

#include <cstdint>
#include <string>

#include "api/http.hpp"
#include "api/json.hpp"
#include "api/parent.hpp"
#include "api/response.hpp"
#include "api/taskcall.hpp"
#include "tasks/tasks.hpp"

namespace zm::api {

// Whole coins to base units, rounded to the nearest unit.
uint64_t CoinsToUnits(double amount);
// The rules of an amount in whole coins under key: required (0 is blank), at least 1e-08, at
// most 1e+07 (what one operation can pick).
void ValidateAmount(const std::string& key, double amount, class ValidationErrors& v);

struct StoreRequest {
  std::string TransmitCode;
  std::string Name;
  double AmountFloat = 0;
  uint64_t Amount = 0;
  std::string Tag;
  Result<> Validate() const;
};
Result<> FromJson(ObjectReader& r, StoreRequest& q);

struct PeekRequest {
  std::string TransmitCode;
  Result<> Validate() const;
};

struct RemoveLockerRequest {
  std::string TransmitCode;
  std::string Name;
  std::string Tag;
  Result<> Validate() const;
};
Result<> FromJson(ObjectReader& r, RemoveLockerRequest& q);

struct SyncUnopenedLockersRequest {
  std::string Name;
  Result<> Validate() const;
};
Result<> FromJson(ObjectReader& r, SyncUnopenedLockersRequest& q);

class StoreCall : public Parent, public tasks::Runnable {
 public:
  StoreRequest Args;
  tasks::TaskPtr Task;
  void Run(const Context& ctx) override;
};

class PeekCall : public Parent, public tasks::Runnable {
 public:
  PeekRequest Args;
  tasks::TaskPtr Task;
  void Run(const Context& ctx) override;
};

class RemoveLockerCall : public Parent, public tasks::Runnable {
 public:
  RemoveLockerRequest Args;
  tasks::TaskPtr Task;
  void Run(const Context& ctx) override;
};

class SyncUnopenedLockersCall : public Parent, public tasks::Runnable {
 public:
  SyncUnopenedLockersRequest Args;
  tasks::TaskPtr Task;
  void Run(const Context& ctx) override;
};

void StoreReq(const Request& r, Reply& w);
void PeekReq(const Request& r, Reply& w);
void RemoveLockerReq(const Request& r, Reply& w);
void SyncUnopenedLockersReq(const Request& r, Reply& w);

}  // namespace zm::api
