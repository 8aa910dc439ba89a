// The exchange commands of the coin servers' crypto depository: ReserveLocker reserves a locker
// (named by its code) for a crypto amount, CheckDepository has the servers check a deposit for
// it, WithdrawFromDepository pays a locker's coins out to a crypto address, GetRate asks for a
// ticker's rate. One body for every server, under the encryption coin.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "novka/servant.hpp"

namespace zm::novka {

inline constexpr size_t kCodeFieldSize = 16;
inline constexpr size_t kMaxAddressSize = 255;

struct ReserveLockerOutput {};
struct CheckDepositoryOutput {};
struct WithdrawFromDepositoryOutput {
  uint64_t TotalStored = 0;
  uint64_t TotalFailed = 0;
};
struct GetRateOutput {
  uint64_t Rate = 0;
};

// The locker code's bytes and zero bytes up to 16; 4100 for a code over 16 bytes.
zm::Result<packet::Bytes> CodeField(const std::string& code);

// The agreement error of the depository commands: the most frequent failure with waiting
// (untried) servers left out; "Waiting" when nothing but passes and waits remain and some server
// answered 150.
ProgramError DepositoryError(std::span<const int> statuses, std::span<const int> statusBytes);

class ReserveLocker : public Servant {
 public:
  zm::Result<ReserveLockerOutput> Run(const Context& ctx, const std::string& code, const std::string& ticker,
                                      uint64_t amount, const std::string& receiptID, const std::string& tag);
  std::pair<int, std::any> ReserveLockerSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                        const packet::Response& r) const;
};

class CheckDepository : public Servant {
 public:
  zm::Result<CheckDepositoryOutput> Run(const Context& ctx, const std::string& code, const std::string& ticker,
                                        const std::string& txn, const std::string& receiptID, const std::string& tag);
  std::pair<int, std::any> CheckDepositorySuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                          const packet::Response& r) const;
};

class WithdrawFromDepository : public Servant {
 public:
  zm::Result<WithdrawFromDepositoryOutput> Run(const Context& ctx, const std::string& code, const std::string& ticker,
                                               const std::string& address, const std::string& receiptID,
                                               const std::string& tag, uint64_t cost);
  std::pair<int, std::any> WithdrawFromDepositorySuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                                 const packet::Response& r) const;
};

class GetRate : public Servant {
 public:
  zm::Result<GetRateOutput> Run(const Context& ctx, const std::string& ticker);
  std::pair<int, std::any> GetRateSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                  const packet::Response& r) const;
};

ReserveLocker NewReserveLocker(tasks::ProgressChan progress);
CheckDepository NewCheckDepository(tasks::ProgressChan progress);
WithdrawFromDepository NewWithdrawFromDepository(tasks::ProgressChan progress);
GetRate NewGetRate(tasks::ProgressChan progress);

}  // namespace zm::novka
