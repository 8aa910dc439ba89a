/*
 * Gathers the failures of a request record and turns them into one error or a JSON object, beside
 * the value rules such records use. A rule returns an empty Result or a failure; Check stores the
 * failure's text under a field key, and ToResult joins what was stored into a single 4121 error.
 * Many rules pass an empty string, so a required field needs Required ahead of them, and the order
 * of checks decides which text the client sees.
 */
#include "api/validation.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "wallets/wallets.hpp"

namespace zm::api {

void ValidationErrors::Add(const std::string& key, std::string text) {
  if (e_.contains(key)) return;
  e_[key] = Entry{std::move(text), nullptr};
}

void ValidationErrors::AddNested(const std::string& key, ValidationErrors inner) {
  if (e_.contains(key)) return;
  // The pointer, not the empty text, marks an entry as nested: Text and ToJson branch on it.
  e_[key] = Entry{{}, std::make_shared<ValidationErrors>(std::move(inner))};
}

// Returns itself so that checks can be chained; a passing rule leaves no trace, not even the key.
ValidationErrors& ValidationErrors::Check(const std::string& key, const Result<>& rule) {
  if (!rule) Add(key, rule.error().Message);
  return *this;
}

std::string ValidationErrors::Text() const {
  if (e_.empty()) return {};
  std::string s;
  bool first = true;
  for (const auto& [k, v] : e_) {
    if (!first) s += "; ";
    first = false;
    if (v.nested) {
      // The nested text closes with its own period, so a list whose element 2 is blank gives
      // "items: (2: cannot be blank.)" before the outer period is added.
      s += k + ": (" + v.nested->Text() + ")";
    } else {
      s += k + ": " + v.text;
    }
  }
  return s + ".";
}

Json ValidationErrors::ToJson() const {
  Json j = Json::object();
  for (const auto& [k, v] : e_) j[k] = v.nested ? v.nested->ToJson() : Json(v.text);
  return j;
}

Result<> ValidationErrors::ToResult() const {
  if (e_.empty()) return {};
  return Fail(4121, "Validation error. " + Text());
}

Result<> RuleFail(std::string text) { return Fail(4121, std::move(text)); }

Result<> Required(std::string_view v) {
  if (v.empty()) return RuleFail("cannot be blank");
  return {};
}
Result<> Required(int64_t v) {
  if (v == 0) return RuleFail("cannot be blank");
  return {};
}
Result<> RequiredList(size_t n) {
  if (n == 0) return RuleFail("cannot be blank");
  return {};
}

Result<> Length(std::string_view v, size_t min, size_t max) {
  if (v.empty()) return {};
  size_t n = v.size();
  // A bound of 0 means no limit on that side. With 26 and 62, a 25-byte value fails and reads "the
  // length must be between 26 and 62".
  if ((min > 0 && n < min) || (max > 0 && n > max)) {
    if (min == max) return RuleFail(fmt::format("the length must be exactly {}", min));
    if (min == 0) return RuleFail(fmt::format("the length must be no more than {}", max));
    if (max == 0) return RuleFail(fmt::format("the length must be no less than {}", min));
    return RuleFail(fmt::format("the length must be between {} and {}", min, max));
  }
  return {};
}

Result<> MatchRule(bool ok) {
  if (!ok) return RuleFail("must be in a valid format");
  return {};
}

namespace {
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// A to H, J, K, M to Z.
bool IsCodeLetter(char c) { return c >= 'A' && c <= 'Z' && c != 'I' && c != 'L'; }
}  // namespace

bool IsHex32(std::string_view v) {
  if (v.size() != 32) return false;
  for (char c : v)
    if (!IsHexDigit(c)) return false;
  return true;
}

bool IsUUIDv4Lower(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; i++) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Position 14 holds the version digit and position 19 the variant, whose top two bits are 10,
  // which leaves 8, 9, a or b.
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

Result<> ValidateWallet(std::string_view v) {
  if (auto r = Required(v); !r) return r;
  if (auto r = Length(v, 1, 64); !r) return r;
  // The wallet store's own name rule: a name from a path or body never leaves the storage root.
  return wallets::ValidateWalletName(v);
}

// Lets an empty value through, unlike ValidateGUID, which applies the same 32-digit test to a
// required one.
Result<> ValidateHexID(std::string_view v) {
  if (v.empty()) return {};
  return MatchRule(IsHex32(v));
}

Result<> ValidateGUID(std::string_view v) {
  if (auto r = Required(v); !r) return r;
  return MatchRule(IsHex32(v));
}

Result<> ValidateSecret(std::string_view v) { return ValidateHexID(v); }

Result<> ValidateTx(std::string_view v) {
  if (v.empty()) return {};
  bool ok = v.size() >= 32 && v.size() <= 64;
  for (char c : v) ok = ok && IsAlnum(c);
  return MatchRule(ok);
}

Result<> ValidateTransmitCode(std::string_view v) {
  if (v.empty()) return {};
  // The length test comes first so that v[3] exists, and the loops stop once ok is false, so a
  // short value is not indexed past its end. "A1B-C0D2" passes; "A0B-C1D2" fails, as 0 is barred
  // before the dash and 1 after it.
  bool ok = v.size() == 8 && v[3] == '-';
  for (size_t i = 0; ok && i < 3; i++) ok = IsCodeLetter(v[i]) || (v[i] >= '1' && v[i] <= '9');
  for (size_t i = 4; ok && i < 8; i++) ok = IsCodeLetter(v[i]) || v[i] == '0' || (v[i] >= '2' && v[i] <= '9');
  return MatchRule(ok);
}

Result<> ValidateContactCodeName(std::string_view v) {
  if (v.empty()) return {};
  bool ok = v.size() <= 256;
  for (char c : v) ok = ok && (IsAlnum(c) || c == '_' || c == ':' || c == '-');
  return MatchRule(ok);
}

Result<> ValidateFilepath(std::string_view v) {
  if (v.empty()) return {};
  if (v.find("/../") != std::string_view::npos || v.find_first_of("\n\t\a\b\r") != std::string_view::npos)
    return Fail(4121, "Invalid filepath");
  if (auto r = Length(v, 1, 128); !r) return r;
  return MatchRule(v.find('\0') == std::string_view::npos);
}

Result<> ValidateDenomination(uint8_t v) {
  for (auto d : config::AllDenominations)
    if (d == v) return {};
  return Fail(4100, fmt::format("Ivalid denomination: {}", v));
}

Result<> ValidateDenomination(const Json& v) {
  if (v.is_number_integer() && !v.is_number_float()) {
    // The range is tested before the cast: narrowed first, 257 would become 1. A float such as 1.0
    // does not get this far and ends in the error below.
    if (v.is_number_unsigned() ? v.get<uint64_t>() <= 255 : (v.get<int64_t>() >= 0 && v.get<int64_t>() <= 255))
      return ValidateDenomination(static_cast<uint8_t>(v.get<int64_t>()));
  }
  return Fail(4100, "Ivalid denomination value");
}

Result<> ValidateSn(uint32_t v) {
  // The upper end is 2^24, and both ends are valid.
  if (v < 1 || v > 16777216) return Fail(4121, "Sn must be withing a coin SN range");
  return {};
}

Result<> ValidateSn(const Json& v) {
  // The limit keeps the narrowing exact: 4294967297 cut to 32 bits would be 1 and pass. Numbers
  // within it go on to the range rule, so 0 gets the range text and -1 the type text.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= 0xFFFFFFFFull) return ValidateSn(v.get<uint32_t>());
  if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= 0xFFFFFFFFll)
    return ValidateSn(static_cast<uint32_t>(v.get<int64_t>()));
  return Fail(4121, "Sn must be an unsinged integeer");
}

Result<> ValidateChatSn(uint32_t v) {
  if (v != 26000 && v != 26011 && v != 26012)
    return Fail(4121, "Incorrect address. It must be a predefined AI serial number");
  return {};
}

Result<> ValidateChatSn(const Json& v) {
  // An unsigned value beyond the int64_t range reads back negative here and so is refused as well.
  if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= 0xFFFFFFFFll)
    return ValidateChatSn(static_cast<uint32_t>(v.get<int64_t>()));
  return Fail(4121, "Sn must be an unsinged integeer");
}

}  // namespace zm::api
