#include "importer/answer.hpp"

#include <algorithm>

namespace zm::importer {

using tasks::Dump;

Json Totals(const ImportResult& r) {
  Json j = Json::object();
  j["total"] = r.Total;
  j["authentic"] = r.Authentic;
  j["fracked"] = r.Fracked;
  j["limbo"] = r.Limbo;
  j["counterfeit"] = r.Counterfeit;
  j["unknown"] = r.Unknown;
  j["wrong_type"] = r.WrongType;
  j["already_exists"] = r.AlreadyExists;
  return j;
}

void to_json(Json& j, const ImportResult& r) {
  j = Totals(r);
  if (r.Coins) {
    Json a = Json::array();
    for (const auto& c : *r.Coins) a.push_back(c.ToJson());
    j["coins"] = std::move(a);
  } else {
    j["coins"] = nullptr;
  }
  if (!r.NotFiled.empty()) j["not_filed"] = r.NotFiled;
}

void to_json(Json& j, const ImportResponse& r) {
  j = Json::object();
  if (r.PownResults) j["pown_results"] = *r.PownResults;
  else j["pown_results"] = nullptr;
  j["receipt_id"] = r.ReceiptID;
}

namespace {
// The result's text with n coins (none: null), at(i) giving coin i.
template <class At>
std::string ResultText(const ImportResult& r, std::optional<size_t> n, At at) {
  // Dump writes an object's members in order with nothing between them but commas, so the text of
  // the amounts, less its closing brace, is the start of the whole result's.
  std::string out = Dump(Totals(r));
  out.pop_back();
  if (n) out.reserve(out.size() + *n * 100 + 64);
  out += ",\"coins\":";
  if (!n) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < *n; i++) {
      if (i > 0) out += ',';
      out += Dump(at(i).ToJson());
    }
    out += ']';
  }
  if (!r.NotFiled.empty()) {
    out += ",\"not_filed\":";
    out += Dump(Json(r.NotFiled));
  }
  out += '}';
  return out;
}
}  // namespace

void CoinResults::Add(novka::CoinOutput&& c) {
  Packed p;
  p.Sn = c.Sn;
  p.Denomination = c.Denomination;
  p.Result = kOther;
  for (uint8_t g = 0; g < std::size(kGradeWords); g++)
    if (c.Result == kGradeWords[g]) p.Result = g;
  if (c.PownString.size() != p.Pown.size()) p.Result = kOther;
  if (p.Result == kOther) other_.emplace(packed_.size(), std::move(c));
  else std::copy(c.PownString.begin(), c.PownString.end(), p.Pown.begin());
  packed_.push_back(p);
}

novka::CoinOutput CoinResults::At(size_t i) const {
  const Packed& p = packed_[i];
  if (p.Result == kOther) return other_.at(i);
  return novka::CoinOutput{p.Sn, p.Denomination, std::string(p.Pown.begin(), p.Pown.end()),
                           std::string(kGradeWords[p.Result])};
}

std::string ImportResultText(const ImportResult& r) {
  if (!r.Coins) return ResultText(r, std::nullopt, [](size_t) { return novka::CoinOutput{}; });
  return ResultText(r, r.Coins->size(), [&](size_t i) -> const novka::CoinOutput& { return (*r.Coins)[i]; });
}

std::string ImportResultText(const ImportResult& r, const CoinResults* coins) {
  if (!coins) return ResultText(r, std::nullopt, [](size_t) { return novka::CoinOutput{}; });
  return ResultText(r, coins->Size(), [&](size_t i) { return coins->At(i); });
}

std::string ResponseText(std::string result, const std::string& receipt) {
  result.insert(0, "{\"pown_results\":");
  result += ",\"receipt_id\":";
  result += Dump(Json(receipt));
  result += '}';
  return result;
}

std::string ImportResponseText(const ImportResponse& r) {
  return ResponseText(r.PownResults ? ImportResultText(*r.PownResults) : std::string("null"), r.ReceiptID);
}

}  // namespace zm::importer
