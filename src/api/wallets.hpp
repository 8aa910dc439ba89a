// The wallet routes: list, create, show, rename and delete wallets, a transaction's receipt,
// clearing the transaction log, and the value an interrupted import left in Suspect. All answer
// directly.
#pragma once

#include <string>
#include <string_view>

#include "api/http.hpp"
#include "api/json.hpp"
#include "api/validation.hpp"

namespace zm::api {

struct CreateWalletRequest {
  std::string Name;
  std::string Email;
  std::string Password;
  Result<> Validate() const;
};
Result<> FromJson(ObjectReader& r, CreateWalletRequest& q);

// Path-named records: Name has no JSON key ("Name" in the texts).
struct GetWalletRequest {
  std::string Name;
  Result<> Validate() const;
};
// "name": also the record of the transaction-log route.
struct DeleteWalletRequest {
  std::string Name;
  Result<> Validate() const;
};
struct UpdateWalletRequestBody {
  std::string NewName;
};
Result<> FromJson(ObjectReader& r, UpdateWalletRequestBody& q);
struct UpdateWalletRequest {
  std::string Name;
  std::string NewName;
  Result<> Validate() const;
};
struct GetTransactionRequest {
  std::string Name;
  std::string Guid;
  Result<> Validate() const;
};
struct LeftOverRequest {
  std::string Name;
  Result<> Validate() const;
};

// The shape of an e-mail address: 6 to 254 characters, the last "@" with at least one character
// before and two after it, a local part of at most 64 letters, digits and .!#$%&'*+/=?^_`{|}~-
// (no leading, trailing or doubled dot), a domain of labels of letters, digits and hyphens, 1 to
// 63 bytes each.
bool IsEmailForm(std::string_view email);
// The e-mail rule: the form, then a mail exchanger or an address for the domain.
Result<> ValidateEmail(std::string_view email);

void WalletsReq(const Request& r, Reply& w);
void CreateWalletReq(const Request& r, Reply& w);
void WalletReq(const Request& r, Reply& w);
void DeleteWalletReq(const Request& r, Reply& w);
void UpdateWalletReq(const Request& r, Reply& w);
void GetTransactionsReq(const Request& r, Reply& w);
void DeleteTransactionsReq(const Request& r, Reply& w);
void LeftOverReq(const Request& r, Reply& w);

}  // namespace zm::api
