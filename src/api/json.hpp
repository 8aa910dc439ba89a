// The API's one JSON layer. Writing never throws (invalid UTF-8 is replaced) and escapes "<", ">"
// and "&" inside strings; reading a request body takes the first JSON value, matches keys without
// regard to case, ignores unknown keys and refuses a value of the wrong type or range.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "perror/perror.hpp"
#include "tasks/jsontext.hpp"

namespace zm::api {

using Json = nlohmann::ordered_json;

// Compact JSON, invalid UTF-8 replaced, "<" ">" "&" written \u003c \u003e \u0026; whether a
// value holds a float that has no JSON form (NaN, infinity).
using tasks::Dump;
using tasks::HasNonFinite;

// The first JSON value of the text; text after it is ignored. Empty text or no JSON value fails
// with the decoder's text.
Result<Json> ParseFirst(std::string_view text);
// The bounds of a request body's JSON, checked before anything is built: nesting depth, and the
// number of values (containers included) of the first value.
inline constexpr uint64_t kMaxRequestJsonDepth = 64;
inline constexpr uint64_t kMaxRequestJsonValues = 1u << 20;

// A reader of a request body's JSON as events (nlohmann's SAX interface), for bodies too large to
// build as a tree first. SaxParseFirst runs it over the first JSON value within the same bounds as
// ParseFirst and fails with ParseFirst's texts on a syntax error.
class RequestSax : public nlohmann::json_sax<Json> {
 public:
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) final {
    error_ = e.what();
    return false;
  }

 private:
  friend Result<> SaxParseFirst(std::string_view text, RequestSax& sax);
  std::optional<std::string> error_;
};
Result<> SaxParseFirst(std::string_view text, RequestSax& sax);

class ObjectReader;

// A record readable from a JSON object: `Result<> FromJson(ObjectReader&, T&)` found by ADL.
template <class T>
concept JsonRecord = requires(ObjectReader& r, T& t) {
  { FromJson(r, t) } -> std::same_as<Result<>>;
};

// Reads the fields of one JSON object into a record. Decode failures are ProgramError 4110 with
// the decoder's text as message (callers usually answer "Failed to parse Input JSON").
class ObjectReader {
 public:
  // A JSON null reads as an empty object (every field keeps its zero value).
  static Result<ObjectReader> Of(const Json& j, std::string recordName = "");

  // Sets out from the member whose key equals key without regard to case (the last such member
  // wins; a null member leaves out as it was). Absent: out unchanged.
  template <class T>
  Result<> Get(std::string_view key, T& out) const {
    for (const auto& [k, v] : obj_->items()) {
      if (!EqualFold(k, key) || v.is_null()) continue;
      if (auto r = Read(v, out, key); !r) return r;
    }
    return {};
  }

  // Whether a member with this key (any case) is present and not null.
  bool Has(std::string_view key) const;
  const Json& Raw() const { return *obj_; }

  static bool EqualFold(std::string_view a, std::string_view b);

 private:
  explicit ObjectReader(const Json* o, std::string name) : obj_(o), name_(std::move(name)) {}

  Result<> TypeError(const Json& v, std::string_view key, std::string_view want) const;

  Result<> Read(const Json& v, std::string& out, std::string_view key) const {
    if (!v.is_string()) return TypeError(v, key, "string");
    out = v.get<std::string>();
    return {};
  }
  Result<> Read(const Json& v, bool& out, std::string_view key) const {
    if (!v.is_boolean()) return TypeError(v, key, "bool");
    out = v.get<bool>();
    return {};
  }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Result<> Read(const Json& v, T& out, std::string_view key) const {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return TypeError(v, key, IntName<T>());
      out = static_cast<T>(u);
      return {};
    }
    if (v.is_number_integer()) {
      auto s = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (s < 0 || static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          return TypeError(v, key, IntName<T>());
      } else {
        if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            s > static_cast<int64_t>(std::numeric_limits<T>::max()))
          return TypeError(v, key, IntName<T>());
      }
      out = static_cast<T>(s);
      return {};
    }
    return TypeError(v, key, IntName<T>());
  }
  template <std::floating_point T>
  Result<> Read(const Json& v, T& out, std::string_view key) const {
    if (!v.is_number()) return TypeError(v, key, "float64");
    out = v.get<T>();
    return {};
  }
  Result<> Read(const Json& v, Json& out, std::string_view) const {
    out = v;
    return {};
  }
  template <class T>
  Result<> Read(const Json& v, std::optional<T>& out, std::string_view key) const {
    T t{};
    if (auto r = Read(v, t, key); !r) return r;
    out = std::move(t);
    return {};
  }
  template <class T>
  Result<> Read(const Json& v, std::vector<T>& out, std::string_view key) const {
    if (!v.is_array()) return TypeError(v, key, "array");
    std::vector<T> res;
    res.reserve(v.size());
    for (const auto& e : v) {
      T t{};
      if (!e.is_null())
        if (auto r = Read(e, t, key); !r) return r;
      res.push_back(std::move(t));
    }
    out = std::move(res);
    return {};
  }
  template <class T>
  Result<> Read(const Json& v, std::map<std::string, T>& out, std::string_view key) const {
    if (!v.is_object()) return TypeError(v, key, "object");
    std::map<std::string, T> res;
    for (const auto& [k, e] : v.items()) {
      T t{};
      if (!e.is_null())
        if (auto r = Read(e, t, key); !r) return r;
      res[k] = std::move(t);
    }
    out = std::move(res);
    return {};
  }
  template <JsonRecord T>
  Result<> Read(const Json& v, T& out, std::string_view key) const {
    if (!v.is_object()) return TypeError(v, key, "object");
    auto r = ObjectReader::Of(v, std::string(key));
    if (!r) return Fail(r.error());
    return FromJson(*r, out);
  }

  template <class T>
  static const char* IntName() {
    if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
    else if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
    else if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
    else if constexpr (std::is_unsigned_v<T>) return "uint64";
    else if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int64";
  }

  const Json* obj_;
  std::string name_;
};

// Decodes a request body (its first JSON value) into a fresh record. Failure: 4110 with the
// decoder's text as message.
template <JsonRecord T>
Result<T> DecodeJson(std::string_view body) {
  auto j = ParseFirst(body);
  if (!j) return Fail(j.error());
  auto r = ObjectReader::Of(*j);
  if (!r) return Fail(r.error());
  T t{};
  if (auto e = FromJson(*r, t); !e) return Fail(e.error());
  return t;
}

}  // namespace zm::api
