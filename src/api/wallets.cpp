#include "api/wallets.hpp"

#include "api/response.hpp"
#include "api/responsetext.hpp"
#include "utils/dns.hpp"
#include "utils/utils.hpp"
#include "wallets/walletjson.hpp"
#include "wallets/walletlock.hpp"
#include "wallets/wallets.hpp"

namespace zm::api {

namespace {

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsLocalPart(std::string_view s) {
  if (s.empty() || s.size() > 64 || s.front() == '.' || s.back() == '.') return false;
  static constexpr std::string_view kSpecials = ".!#$%&'*+/=?^_`{|}~-";
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (!IsAsciiAlnum(c) && kSpecials.find(c) == std::string_view::npos) return false;
    if (c == '.' && i > 0 && s[i - 1] == '.') return false;
  }
  return true;
}

bool IsDomain(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    for (char c : label)
      if (!IsAsciiAlnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A path variable, or the answer 4108 with the text naming it.
std::optional<std::string> PathVar(const Request& r, Reply& w, const char* name, const char* missing) {
  auto v = r.Var(name);
  if (!v) ErrorResponse(r.ctx, w, perror::New(4108, missing));
  return v;
}

constexpr const char* kNameMissing = "Wallet Name Missing";

// The wallet named by the path variable, checked by the route's record and opened (with or
// without contents); none once the failure is answered.
template <class Record>
std::optional<wallets::Wallet> OpenNamed(const Request& r, Reply& w, bool full,
                                         wallets::Listing what = wallets::Listing::Coins) {
  auto name = PathVar(r, w, "name", kNameMissing);
  if (!name) return std::nullopt;
  Record req{*name};
  if (auto v = req.Validate(); !v) {
    ErrorResponse(r.ctx, w, v.error());
    return std::nullopt;
  }
  auto wallet = wallets::Load(r.ctx, req.Name, full, what);
  if (!wallet) {
    ErrorResponse(r.ctx, w, wallet.error());
    return std::nullopt;
  }
  return std::move(*wallet);
}

}  // namespace

bool IsEmailForm(std::string_view email) {
  if (email.size() < 6 || email.size() > 254) return false;
  const size_t at = email.rfind('@');
  if (at == std::string_view::npos || at < 1 || email.size() - at - 1 < 2) return false;
  return IsLocalPart(email.substr(0, at)) && IsDomain(email.substr(at + 1));
}

Result<> ValidateEmail(std::string_view email) {
  if (email.empty()) return {};
  static constexpr const char* kText = "must be a valid email address";
  if (!IsEmailForm(email)) return RuleFail(kText);
  // No domain passes without a look-up; a look-up that fails or times out refuses it.
  const std::string domain(email.substr(email.rfind('@') + 1));
  if (!utils::MailDomainExists(domain)) return RuleFail(kText);
  return {};
}

Result<> FromJson(ObjectReader& r, CreateWalletRequest& q) {
  if (auto e = r.Get("name", q.Name); !e) return e;
  if (auto e = r.Get("email", q.Email); !e) return e;
  return r.Get("password", q.Password);
}

Result<> CreateWalletRequest::Validate() const {
  ValidationErrors v;
  // A body name is one folder name: the shared rule refuses "/", "." and "..".
  v.Check("name", ValidateWallet(Name));
  v.Check("password", Length(Password, 4, 64));
  // Every field is checked, so the answer names each one that fails; an address of the right
  // form is looked up whatever the other fields hold.
  v.Check("email", ValidateEmail(Email));
  return v.ToResult();
}

Result<> GetWalletRequest::Validate() const { return ValidationErrors().Check("Name", ValidateWallet(Name)).ToResult(); }
Result<> DeleteWalletRequest::Validate() const { return ValidationErrors().Check("name", ValidateWallet(Name)).ToResult(); }
Result<> LeftOverRequest::Validate() const { return ValidationErrors().Check("name", ValidateWallet(Name)).ToResult(); }

Result<> FromJson(ObjectReader& r, UpdateWalletRequestBody& q) { return r.Get("new_name", q.NewName); }

Result<> UpdateWalletRequest::Validate() const {
  ValidationErrors v;
  v.Check("Name", ValidateWallet(Name));
  v.Check("NewName", ValidateWallet(NewName));
  return v.ToResult();
}

Result<> GetTransactionRequest::Validate() const {
  ValidationErrors v;
  v.Check("name", ValidateWallet(Name));
  v.Check("guid", ValidateGUID(Guid));
  return v.ToResult();
}

void WalletsReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  auto list = wallets::GetWallets(ctx);
  if (!list) return ErrorResponse(ctx, w, list.error());
  SuccessResponseWriter(ctx, w, [&](utils::JsonWriter& out) {
    out.BeginArray();
    for (auto& wallet : *list) {
      if (utils::IsCollection(wallet.Name)) continue;
      // The answer shows figures, not coins: no listed coin is kept.
      if (auto u = wallet.UpdateContents(ctx, wallets::Listing::Figures); !u)
        logger::L(ctx).Errorf("Failed to update wallet {} balance: {}", wallet.Name, u.error().Message);
      wallets::WriteJson(out, wallet);
      wallet = wallets::Wallet{};  // written: its lists go before the next is read
    }
    out.EndArray();
  });
}

void CreateWalletReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  auto req = DecodeJson<CreateWalletRequest>(r.body);
  if (!req) return ErrorResponse(ctx, w, perror::New(4110, "Failed to parse Input JSON"));
  if (auto v = req->Validate(); !v) return ErrorResponse(ctx, w, v.error());
  if (auto c = wallets::CreateWallet(ctx, req->Name, req->Email, req->Password); !c)
    return ErrorResponse(ctx, w, c.error());
  SuccessResponse(ctx, w);
}

void WalletReq(const Request& r, Reply& w) {
  // The answer shows figures, not coins.
  auto wallet = OpenNamed<GetWalletRequest>(r, w, true, wallets::Listing::Figures);
  if (!wallet) return;
  SuccessResponseWriter(r.ctx, w, [&](utils::JsonWriter& out) { wallets::WriteJson(out, *wallet); });
}

void DeleteWalletReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  auto wallet = OpenNamed<DeleteWalletRequest>(r, w, false);
  if (!wallet) return;
  // The coins of its folders go with it: no operation may be moving them meanwhile.
  auto lock = wallets::LockWallet(*wallet);
  if (auto d = wallet->DeleteWallet(ctx); !d) return ErrorResponse(ctx, w, d.error());
  SuccessResponse(ctx, w);
}

void UpdateWalletReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  auto name = PathVar(r, w, "name", kNameMissing);
  if (!name) return;
  auto body = DecodeJson<UpdateWalletRequestBody>(r.body);
  if (!body) return ErrorResponse(ctx, w, perror::New(4110, "Failed to parse Input JSON"));
  UpdateWalletRequest req{*name, body->NewName};
  if (auto v = req.Validate(); !v) return ErrorResponse(ctx, w, v.error());
  logger::L(ctx).Debugf("Renaming wallet {} to {}", req.Name, req.NewName);
  auto wallet = wallets::Load(ctx, req.Name, false);
  if (!wallet) return ErrorResponse(ctx, w, wallet.error());
  // Both names are held: no operation runs in the folder while it moves, none starts on the new
  // name before it is there.
  wallets::Wallet target = *wallet;
  target.Name = req.NewName;
  auto lock = wallets::LockWallets(*wallet, target);
  if (auto m = wallet->RenameWallet(ctx, req.NewName); !m) return ErrorResponse(ctx, w, m.error());
  SuccessResponse(ctx, w);
}

void GetTransactionsReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  auto name = PathVar(r, w, "name", kNameMissing);
  if (!name) return;
  auto guid = PathVar(r, w, "guid", "GUID Missing");
  if (!guid) return;
  GetTransactionRequest req{*name, *guid};
  if (auto v = req.Validate(); !v) return ErrorResponse(ctx, w, v.error());
  auto wallet = wallets::Load(ctx, req.Name, false);
  if (!wallet) return ErrorResponse(ctx, w, wallet.error());
  logger::L(ctx).Debugf("Getting transaction {} for wallet {}", req.Guid, req.Name);
  auto receipt = wallet->GetReceipt(ctx, req.Guid);
  if (!receipt) return ErrorResponse(ctx, w, receipt.error());
  SuccessResponseJson(ctx, w, receipt->ToJson());
}

void DeleteTransactionsReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  auto wallet = OpenNamed<DeleteWalletRequest>(r, w, false);
  if (!wallet) return;
  auto lock = wallets::LockWallet(*wallet);  // never between an operation's receipt and its log line
  if (auto d = wallet->DeleteTransactionsAndReceipts(ctx); !d) return ErrorResponse(ctx, w, d.error());
  SuccessResponse(ctx, w);
}

void LeftOverReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  auto wallet = OpenNamed<LeftOverRequest>(r, w, false);
  if (!wallet) return;
  if (auto u = wallet->UpdateContentsInDir(ctx, wallets::FOLDER_SUSPECT, false); !u)
    return ErrorResponse(ctx, w, u.error());
  SuccessResponseJson(ctx, w, wallet->ToJson());
}

}  // namespace zm::api
