// Administrator routes: POST /api/v1/mint (new coins into a wallet), GET /api/v1/globalsync
// (the servers' serial numbers made consistent, or only read with "readonly") and
// GET /api/v1/globaldelete. Each runs as a task of 50 steps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.hpp"
#include "api/json.hpp"
#include "api/parent.hpp"
#include "api/validation.hpp"
#include "tasks/tasks.hpp"
#include "wallets/wallets.hpp"

namespace zm::api {

struct MintItem {
  uint8_t Denomination = 0;  // "den"
  int64_t Count = 0;         // "count"
};
Result<> FromJson(ObjectReader& r, MintItem& i);
void ValidateMintItem(const MintItem& i, ValidationErrors& v);

struct MintRequest {
  std::string Name;
  std::vector<MintItem> Items;
  Result<> Validate() const;
};
Result<> FromJson(ObjectReader& r, MintRequest& q);

struct GlobalSyncRequest {
  bool ReadOnly = false;
  uint8_t Denomination = 0;
  Result<> Validate() const;
};

struct GlobalDeleteRequest {
  Result<> Validate() const { return {}; }
};

// A signed 64-bit hexadecimal number (optional sign), saturating at the limits; 0 for anything
// that is not one.
int64_t ParseHexSaturating(std::string_view s);

class MintCall : public Parent, public tasks::Runnable {
 public:
  MintRequest Args;
  wallets::Wallet Wallet;
  tasks::TaskPtr Task;
  void Run(const Context& ctx) override;
};

class GlobalSyncCall : public Parent, public tasks::Runnable {
 public:
  GlobalSyncRequest Args;
  wallets::Wallet Wallet;
  tasks::TaskPtr Task;
  void Run(const Context& ctx) override;
};

class GlobalDeleteCall : public Parent, public tasks::Runnable {
 public:
  GlobalDeleteRequest Args;
  wallets::Wallet Wallet;
  tasks::TaskPtr Task;
  void Run(const Context& ctx) override;
};

void MintReq(const Request& r, Reply& w);
void GlobalSyncReq(const Request& r, Reply& w);
void GlobalDeleteReq(const Request& r, Reply& w);

}  // namespace zm::api
