// GET /api/v1/echo, /version, /stats and /audit: one diagnostic command to the 25 coin servers,
// run as a task whose result is the servers' answers as they came.
#pragma once

#include "api/http.hpp"
#include "api/parent.hpp"
#include "tasks/tasks.hpp"

namespace zm::api {

class EchoCall : public Parent, public tasks::Runnable {
 public:
  void Run(const Context& ctx) override;
};
class VersionCall : public Parent, public tasks::Runnable {
 public:
  void Run(const Context& ctx) override;
};
class ShowStatsCall : public Parent, public tasks::Runnable {
 public:
  void Run(const Context& ctx) override;
};
class AuditCall : public Parent, public tasks::Runnable {
 public:
  void Run(const Context& ctx) override;
};

void EchoReq(const Request& r, Reply& w);
void VersionReq(const Request& r, Reply& w);
void ShowStatsReq(const Request& r, Reply& w);
void AuditReq(const Request& r, Reply& w);

}  // namespace zm::api
