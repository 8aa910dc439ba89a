// POST /api/v1/health (the health check of a wallet) and POST /api/v1/join (ten coins of a
// denomination the wallet holds more than 20 of exchanged for one of the next larger). Each runs
// as a task; the health check's result is its totals and one line per coin checked, the join's
// the text "OK".
#pragma once

#include <memory>
#include <string>

#include "api/http.hpp"
#include "api/json.hpp"
#include "api/parent.hpp"
#include "api/validation.hpp"
#include "tasks/tasks.hpp"
#include "wallets/wallets.hpp"

namespace zm::api {

struct HealthRequest {
  std::string Name;
  Result<> Validate() const;
};
Result<> FromJson(ObjectReader& r, HealthRequest& q);

struct JoinRequest {
  std::string Name;
  Result<> Validate() const;
};
Result<> FromJson(ObjectReader& r, JoinRequest& q);

class HealthCall : public Parent, public tasks::Runnable {
 public:
  HealthRequest Args;
  wallets::Wallet Wallet;  // stays empty
  tasks::TaskPtr Task;
  void Run(const Context& ctx) override;
};

class JoinCall : public Parent, public tasks::Runnable {
 public:
  JoinRequest Args;
  wallets::Wallet Wallet;  // stays empty
  tasks::TaskPtr Task;
  void Run(const Context& ctx) override;
};

std::shared_ptr<HealthCall> NewHealth(tasks::ProgressChan progress, HealthRequest args, tasks::TaskPtr task);
std::shared_ptr<JoinCall> NewJoin(tasks::ProgressChan progress, JoinRequest args, tasks::TaskPtr task);

void HealthReq(const Request& r, Reply& w);
void JoinReq(const Request& r, Reply& w);

}  // namespace zm::api
