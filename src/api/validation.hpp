// Validation of request records and the shared value validators. A record's Validate collects at
// most one failure per field (its first failing rule); the combined text is "key: text" parts
// sorted by key, joined by "; " and closed by "."; a list's failures are given per element index
// in parentheses: "items: (0: must be in a valid format; 2: cannot be blank.)."
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.hpp"
#include "perror/perror.hpp"

namespace zm::api {

class ValidationErrors {
 public:
  // Records the failure under key unless the key already has one (the first failing rule wins).
  void Add(const std::string& key, std::string text);
  void AddNested(const std::string& key, ValidationErrors inner);
  // Runs a rule's outcome: a failure adds its text (its code is dropped).
  ValidationErrors& Check(const std::string& key, const Result<>& rule);
  // Runs a rule on every element; failures are listed per element index under key.
  template <class T, class F>
  ValidationErrors& Each(const std::string& key, const std::vector<T>& items, F rule) {
    if (Has(key)) return *this;
    ValidationErrors inner;
    for (size_t i = 0; i < items.size(); i++) {
      if constexpr (std::is_invocable_r_v<Result<>, F, const T&>) {
        inner.Check(std::to_string(i), rule(items[i]));
      } else {
        ValidationErrors e;
        rule(items[i], e);
        if (!e.Empty()) inner.AddNested(std::to_string(i), std::move(e));
      }
    }
    if (!inner.Empty()) AddNested(key, std::move(inner));
    return *this;
  }

  bool Empty() const { return e_.empty(); }
  bool Has(const std::string& key) const { return e_.contains(key); }
  std::string Text() const;
  // The failures as an object, one key per failing field (nested lists as nested objects).
  Json ToJson() const;
  // Nothing when empty, else 4121 "Validation error. " and Text().
  Result<> ToResult() const;

 private:
  struct Entry {
    std::string text;
    std::shared_ptr<ValidationErrors> nested;
  };
  std::map<std::string, Entry> e_;  // byte order of keys
};

// Declarative rules, each passing an empty value unless it is Required.
Result<> Required(std::string_view v);                        // "cannot be blank"
Result<> Required(int64_t v);
Result<> RequiredList(size_t n);
Result<> Length(std::string_view v, size_t min, size_t max);  // bytes; the ozzo-style length texts
Result<> MatchRule(bool ok);                                  // "must be in a valid format"
Result<> RuleFail(std::string text);                          // a rule's own text (code 4121)

bool IsHex32(std::string_view v);
bool IsUUIDv4Lower(std::string_view v);

// The shared validators. ValidateWallet also applies the wallet store's name rule
// ("Invalid wallet name": no "/", NUL, "." or "..").
Result<> ValidateWallet(std::string_view v);
Result<> ValidateHexID(std::string_view v);
Result<> ValidateGUID(std::string_view v);
Result<> ValidateSecret(std::string_view v);
Result<> ValidateTx(std::string_view v);
Result<> ValidateTransmitCode(std::string_view v);
Result<> ValidateContactCodeName(std::string_view v);
template <class T>
Result<> ValidateTag(const T&) {
  return {};
}
Result<> ValidateFilepath(std::string_view v);

Result<> ValidateDenomination(uint8_t v);
Result<> ValidateDenomination(const Json& v);
template <class T>
  requires(!std::same_as<T, uint8_t> && !std::same_as<T, Json>)
Result<> ValidateDenomination(const T&) {
  return Fail(4100, "Ivalid denomination value");
}

Result<> ValidateSn(uint32_t v);
Result<> ValidateSn(const Json& v);
template <class T>
  requires(!std::same_as<T, uint32_t> && !std::same_as<T, Json>)
Result<> ValidateSn(const T&) {
  return Fail(4121, "Sn must be an unsinged integeer");
}

Result<> ValidateChatSn(uint32_t v);
Result<> ValidateChatSn(const Json& v);
template <class T>
  requires(!std::same_as<T, uint32_t> && !std::same_as<T, Json>)
Result<> ValidateChatSn(const T&) {
  return Fail(4121, "Sn must be an unsinged integeer");
}

}  // namespace zm::api
