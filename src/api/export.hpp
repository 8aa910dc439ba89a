// POST /api/v1/export, /api/v1/backup and /api/v1/transfer: the paying-out operations, each run
// as a task; the handler answers the task record at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/http.hpp"
#include "api/json.hpp"
#include "api/parent.hpp"
#include "api/validation.hpp"
#include "tasks/tasks.hpp"
#include "wallets/wallets.hpp"

namespace zm::api {

// The largest amount in whole coins a payment may ask for.
inline constexpr double MAX_PAY_AMOUNT = 1e7;
// The rules of an amount in whole coins: at least one base unit, at most MAX_PAY_AMOUNT.
Result<> ValidatePayAmount(double v);
// Whole coins to base units, rounded to the nearest unit (0.29 gives 29,000,000).
uint64_t ToBaseUnits(double v);

struct ExportRequest {
  std::string Name;
  uint64_t Amount = 0;
  double AmountFloat = 0;
  std::string Tag;
  std::string Type;
  std::string Folder;
  Result<> Validate() const;
};
Result<> FromJson(ObjectReader& r, ExportRequest& q);

struct BackupRequest {
  std::string Name;
  std::string Folder;
  std::string Tag;
  Result<> Validate() const;
};
Result<> FromJson(ObjectReader& r, BackupRequest& q);

struct TransferRequest {
  std::string SrcName;
  std::string DstName;
  double AmountFloat = 0;
  uint64_t Amount = 0;
  std::string Tag;
  Result<> Validate() const;
};
Result<> FromJson(ObjectReader& r, TransferRequest& q);

// Opens a folder with the desktop's default handler (xdg-open) on a task that reaps it; the
// outcome is not checked.
void OpenFolder(const Context& ctx, const std::string& folder);

class ExportCall : public Parent, public tasks::Runnable {
 public:
  ExportRequest Args;
  std::optional<wallets::Wallet> Wallet;
  void Run(const Context& ctx) override;
};

class BackupCall : public Parent, public tasks::Runnable {
 public:
  BackupRequest Args;
  tasks::TaskPtr Task;
  void Run(const Context& ctx) override;
};

class TransferCall : public Parent, public tasks::Runnable {
 public:
  TransferRequest Args;
  std::optional<wallets::Wallet> SrcWallet;
  void Run(const Context& ctx) override;
};

void ExportReq(const Request& r, Reply& w);
void BackupReq(const Request& r, Reply& w);
void TransferReq(const Request& r, Reply& w);

}  // namespace zm::api
