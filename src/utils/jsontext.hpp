// JSON text as the API writes it: compact, invalid UTF-8 replaced, and "<", ">" and "&" inside
// strings written \u003c, \u003e and \u0026. JsonWriter appends a value's text as it is produced,
// value by value, with the same bytes as the dump of the whole tree, so a large answer is never
// held as a tree.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zm::utils {

// The compact text of a value ("null" when the value cannot be written at all).
std::string DumpJson(const nlohmann::ordered_json& j);
// Whether the value holds a float without a JSON form (NaN, infinity).
bool HasNonFinite(const nlohmann::ordered_json& j);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // An object member's key; its value follows.
  JsonWriter& Key(std::string_view key);

  JsonWriter& Str(std::string_view s);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Null();
  // Any value given as a (small) tree.
  JsonWriter& Value(const nlohmann::ordered_json& v);

  // Whether a float without a JSON form was written (its text is "null", as the tree's dump).
  bool NonFinite() const { return nonFinite_; }

 private:
  void separate();
  void quoted(std::string_view s);

  std::string& out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool afterKey_ = false;
  bool nonFinite_ = false;
};

}  // namespace zm::utils
