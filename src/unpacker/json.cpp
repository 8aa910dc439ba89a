// The JSON stack: {"zelmark": [{"sn": ..., "an": [25 texts], "denomination": ...}, ...]}.
#include <algorithm>
#include <charconv>
#include <cctype>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "unpacker/unpacker.hpp"

namespace zm::unpacker {
namespace {

using ojson = nlohmann::ordered_json;

// Keys are matched without regard to ASCII case; the last matching key wins.
bool KeyIs(std::string_view key, std::string_view want) {
  return key.size() == want.size() &&
         std::equal(key.begin(), key.end(), want.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

const ojson* Field(const ojson& obj, std::string_view name) {
  const ojson* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (KeyIs(it.key(), name)) found = &it.value();
  }
  return found;
}

// A JSON number literal: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumberLiteral(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digits = [&] {
    size_t b = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i - b;
  };
  if (i < n && s[i] == '-') ++i;
  if (i < n && s[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == n;
}

// The serial number: a number, or a text holding a number literal; read as a base-10 integer,
// and a value that is not one (a fraction, an exponent, out of range) counts as 0. nullopt: the
// value is of the wrong type.
std::optional<int64_t> ReadSn(const ojson* v) {
  if (v == nullptr || v->is_null()) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  if (v->is_number_float()) return 0;
  if (!v->is_string()) return std::nullopt;
  const std::string& s = v->get_ref<const std::string&>();
  if (!IsNumberLiteral(s)) return std::nullopt;
  int64_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return out;
}

struct StackCoin {
  int64_t sn = 0;
  std::vector<std::string> ans;
  uint8_t denomination = 0;
};

// nullopt: not a coin object of the stack's form.
std::optional<StackCoin> ReadCoin(const ojson& v) {
  StackCoin c;
  if (v.is_null()) return c;
  if (!v.is_object()) return std::nullopt;
  auto sn = ReadSn(Field(v, "sn"));
  if (!sn) return std::nullopt;
  c.sn = *sn;
  if (const ojson* an = Field(v, "an"); an != nullptr && !an->is_null()) {
    if (!an->is_array()) return std::nullopt;
    c.ans.reserve(std::min<size_t>(an->size(), 64));
    for (const auto& e : *an) {
      if (e.is_null()) {
        c.ans.emplace_back();
      } else if (e.is_string()) {
        c.ans.push_back(e.get<std::string>());
      } else {
        return std::nullopt;
      }
    }
  }
  if (const ojson* d = Field(v, "denomination"); d != nullptr && !d->is_null()) {
    if (!d->is_number_unsigned() || d->get<uint64_t>() > 255) return std::nullopt;
    c.denomination = static_cast<uint8_t>(d->get<uint64_t>());
  }
  return c;
}

bool IsHex32(std::string_view s) { return zelmark::AnFromHex(s).has_value(); }

}  // namespace

Result<> ValidateCoin(int64_t sn, const std::vector<std::string>& ans) {
  // Each failing field gives "key: text"; a list's failures are given per element index, the
  // indexes sorted as texts; the parts sorted by key, joined by "; " and closed by ".".
  std::map<std::string, std::string> errs;
  if (ans.empty()) {
    errs["Ans"] = "cannot be blank";
  } else if (ans.size() != static_cast<size_t>(zelmark::TOTAL_NOVKAS)) {
    errs["Ans"] = fmt::format("the length must be exactly {}", zelmark::TOTAL_NOVKAS);
  } else {
    std::map<std::string, std::string> each;
    for (size_t i = 0; i < ans.size(); ++i) {
      // An empty number is refused like a malformed one.
      if (ans[i].empty()) {
        each[std::to_string(i)] = "cannot be blank";
      } else if (!IsHex32(ans[i])) {
        each[std::to_string(i)] = "must be in a valid format";
      }
    }
    if (!each.empty()) {
      std::string t = "(";
      bool first = true;
      for (const auto& [k, m] : each) {
        if (!first) t += "; ";
        first = false;
        t += k + ": " + m;
      }
      errs["Ans"] = t + ".)";
    }
  }
  if (sn == 0) {
    errs["Sn"] = "cannot be blank";
  } else if (sn < 1) {
    errs["Sn"] = "must be no less than 1";
  } else if (sn > 16777216) {
    errs["Sn"] = "must be no greater than 16777216";
  }
  if (errs.empty()) return {};
  std::string text;
  for (const auto& [k, m] : errs) {
    if (!text.empty()) text += "; ";
    text += k + ": " + m;
  }
  return Fail(4121, "Validation error. " + text + ".");
}

Result<Coins> UnmarshalJson(const Context& ctx, ByteView data, const Limits& limits) {
  (void)ctx;
  ojson doc = ojson::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(NoMatchCode, "No match");
  const ojson* stack = Field(doc, "zelmark");
  if (stack != nullptr && !stack->is_null() && !stack->is_array()) return Fail(NoMatchCode, "No match");

  std::vector<StackCoin> items;
  if (stack != nullptr && stack->is_array()) {
    if (stack->size() > limits.MaxCoins) {
      // Still a stack of the right kind only if it decodes; a wrong type anywhere is no match.
      for (const auto& v : *stack) {
        if (!ReadCoin(v)) return Fail(NoMatchCode, "No match");
      }
      return Fail(TooManyCoins(limits.MaxCoins));
    }
    items.reserve(stack->size());
    for (const auto& v : *stack) {
      auto c = ReadCoin(v);
      if (!c) return Fail(NoMatchCode, "No match");
      items.push_back(std::move(*c));
    }
  }
  if (items.empty()) return Fail(4125, "Empty Stack");

  Coins coins;
  coins.reserve(items.size());
  const uint16_t coinID = config::COIN_ID.load();
  for (const auto& it : items) {
    if (auto v = ValidateCoin(it.sn, it.ans); !v) return Fail(v.error());
    if (!zelmark::IsValidDenomination(it.denomination)) return Fail(4168, "Invalid denomination");
    const auto sn = static_cast<uint32_t>(it.sn);
    Zelmark z = zelmark::NewFromData(coinID, it.denomination, sn, "");
    for (int i = 0; i < zelmark::TOTAL_NOVKAS; ++i) z.Ans[i] = *zelmark::AnFromHex(it.ans[i]);  // checked above
    z.SplitNumber = 1;
    // Coins of a JSON stack are of the oldest generation: the serial number range gives their
    // legacy face value, which conversion later values and replaces.
    z.Denomination = static_cast<uint8_t>(zelmark::GetLegacyDenomination(sn));
    coins.push_back(std::move(z));
  }
  return coins;
}

Result<Coins> JsonUnpacker::Unpack(const Context& ctx, ByteView data) const {
  logger::L(ctx).Debugf("Unpacking data len {}", data.size());
  auto coins = UnmarshalJson(ctx, data, limits_);
  if (!coins) return coins;
  logger::L(ctx).Debugf("Unpacked {} coins", coins->size());
  return coins;
}

}  // namespace zm::unpacker
