/*
 * Turns the administrator requests into tasks that mint coins, synchronise serial numbers or
 * delete globally. Mint input comes from a JSON body and the sync options from the query string,
 * while the global delete takes no input. Each Run sets the task's step total, hands the work to
 * the mint or globalsync object together with ProgressChannel, and ends by sending either an error
 * or the result.
 */
#include "api/mint.hpp"

#include <limits>

#include "api/response.hpp"
#include "api/taskcall.hpp"
#include "globalsync/globalsync.hpp"
#include "mint/mint.hpp"

namespace zm::api {

// Set on the task before the work starts, so that progress is measured against this total.
constexpr int kSteps = 50;

Result<> FromJson(ObjectReader& r, MintItem& i) {
  if (auto e = r.Get("den", i.Denomination); !e) return e;
  return r.Get("count", i.Count);
}

// Count is a signed 64-bit value, so -1 or 256 is reported as out of range instead of wrapping
// into a byte. A count of 0 passes.
void ValidateMintItem(const MintItem& i, ValidationErrors& v) {
  v.Check("den", ValidateDenomination(i.Denomination));
  if (i.Count < 0) v.Add("count", "must be no less than 0");
  if (i.Count > 255) v.Add("count", "must be no greater than 255");
}

Result<> FromJson(ObjectReader& r, MintRequest& q) {
  if (auto e = r.Get("name", q.Name); !e) return e;
  return r.Get("items", q.Items);
}

Result<> MintRequest::Validate() const {
  ValidationErrors v;
  v.Check("name", Required(Name));
  v.Check("name", ValidateWallet(Name));
  v.Check("items", RequiredList(Items.size()));
  v.Each("items", Items, ValidateMintItem);
  return v.ToResult();
}

Result<> GlobalSyncRequest::Validate() const {
  ValidationErrors v;
  v.Check("denomination", ValidateDenomination(Denomination));
  return v.ToResult();
}

// There is no prefix handling: "1F" gives 31, but "0x1F" gives 0 because x is not a hex digit. A
// lone sign gives 0 as well.
int64_t ParseHexSaturating(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // Magnitudes up to 2^63 fit; anything larger saturates.
  const uint64_t limit = uint64_t{1} << 63;
  uint64_t v = 0;
  bool over = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return 0;
    // After an overflow the loop still runs on, because a later invalid character must turn the
    // result into 0.
    if (!over) {
      // Above 2^59 the multiplication by 16 would pass 2^63. At exactly 2^59 a next digit of 0
      // still fits the limit, while 1 exceeds it and is caught by the check below.
      if (v > (limit >> 4)) over = true;
      else v = v * 16 + static_cast<uint64_t>(d);
      if (v > limit) over = true;
    }
  }
  // A magnitude of 2^63 is valid only when negative and is returned directly, since it cannot be
  // negated as a signed value.
  if (neg) return over || v == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return over || v >= limit ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(v);
}

void MintCall::Run(const Context& ctx) {
  const auto& L = logger::L(ctx);
  L.Info("Mint API Call");
  std::vector<mint::MintItem> items;
  for (const auto& i : Args.Items) items.push_back(mint::MintItem{i.Denomination, i.Count});
  if (Task) Task->SetTotalIterations(kSteps);
  auto m = mint::New(ProgressChannel);
  auto out = m.Mint(ctx, Args.Name, items);
  if (!out) return SendError(ctx, out.error());
  L.Infof("Mint finished. Minted {}. Receipt {}", out->TotalMintedFloat, out->ReceiptID);
  SendResult(*out);
}

void GlobalSyncCall::Run(const Context& ctx) {
  const auto& L = logger::L(ctx);
  L.Info("GlobalSync API Call");
  if (Task) Task->SetTotalIterations(kSteps);
  auto g = globalsync::New(ProgressChannel);
  auto out = g.GlobalSync(ctx, Args.ReadOnly, Args.Denomination);
  if (!out) return SendError(ctx, out.error());
  L.Infof("GlobalSyncMint finished. Created {}, Deleted {}", out->TotalCreated, out->TotalDeleted);
  SendResultText(globalsync::ResponseText(*out));
}

void GlobalDeleteCall::Run(const Context& ctx) {
  const auto& L = logger::L(ctx);
  L.Info("GlobalDelete API Call");
  if (Task) Task->SetTotalIterations(kSteps);
  auto g = globalsync::New(ProgressChannel);
  auto out = g.GlobalDelete(ctx);
  if (!out) return SendError(ctx, out.error());
  L.Infof("GlobalDeleteMint finished. Created {}, Deleted {}", out->TotalCreated, out->TotalDeleted);
  SendResultText(globalsync::ResponseText(*out));
}

void MintReq(const Request& r, Reply& w) { StartTaskCall<MintCall, ParseErrorText::WithDecoderText>(r, w); }

void GlobalSyncReq(const Request& r, Reply& w) {
  GlobalSyncRequest q;
  // The presence of the parameter decides; its value is not read.
  if (r.HasQuery("readonly")) {
    logger::L(r.ctx).Debug("Readonly");
    q.ReadOnly = true;
  }
  if (r.HasQuery("denomination")) {
    logger::L(r.ctx).Debug("Denomination");
    // The value is read as hexadecimal and cut to its low byte, so "fe" and "-2" both select 254.
    // Without the parameter the denomination stays 0.
    q.Denomination = static_cast<uint8_t>(static_cast<uint64_t>(ParseHexSaturating(r.Query("denomination"))) & 0xFF);
  }
  StartTaskWith<GlobalSyncCall>(r, w, q);
}

void GlobalDeleteReq(const Request& r, Reply& w) { StartTaskWith<GlobalDeleteCall>(r, w, GlobalDeleteRequest{}); }

}  // namespace zm::api
