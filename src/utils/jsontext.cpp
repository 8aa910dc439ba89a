/*
 * Produces JSON text either from a finished tree or piece by piece into the caller's string.
 * Strings needing escapes and whole trees go through one dump routine, so both ways write the same
 * bytes. The writer decides on commas from a stack with one flag per open container and a mark set
 * after a key. It does not check its callers: each Begin needs its End, and each key exactly one
 * value.
 */
#include "utils/jsontext.hpp"

#include <charconv>
#include <cmath>

namespace zm::utils {

namespace {
void AppendEscaped(std::string& out, std::string_view dumped) {
  // "<", ">" and "&" never occur outside strings in JSON text, so every one is inside a string.
  for (char c : dumped) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
}

void AppendDump(std::string& out, const nlohmann::ordered_json& j) {
  std::string s;
  try {
    // The replace handler puts U+FFFD where the UTF-8 is invalid; the default handler would throw.
    s = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    s = "null";
  }
  AppendEscaped(out, s);
}

// A text the dump writes as it stands between quotes: printable ASCII without '"', '\' and the
// three characters escaped above.
bool Plain(std::string_view s) {
  // Non-ASCII bytes also count as not plain, because only the dump checks their UTF-8.
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  return true;
}
}  // namespace

std::string DumpJson(const nlohmann::ordered_json& j) {
  std::string out;
  AppendDump(out, j);
  return out;
}

bool HasNonFinite(const nlohmann::ordered_json& j) {
  if (j.is_number_float()) return !std::isfinite(j.get<double>());
  if (j.is_array() || j.is_object()) {
    for (const auto& e : j)
      if (HasNonFinite(e)) return true;
  }
  return false;
}

// Runs before each key and value. In {"a":1,"b":2} the key a clears the first-item flag, 1 uses up
// the after-key mark, and b then finds the flag cleared and writes the comma.
void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

void JsonWriter::quoted(std::string_view s) {
  if (Plain(s)) {
    out_ += '"';
    out_ += s;
    out_ += '"';
  } else {
    AppendDump(out_, nlohmann::ordered_json(std::string(s)));
  }
}

JsonWriter& JsonWriter::BeginObject() {
  separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  separate();
  quoted(key);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::Str(std::string_view s) {
  separate();
  quoted(s);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  separate();
  // A 64-bit integer needs at most 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

// Goes through Value so that NaN or infinity is recorded in nonFinite_.
JsonWriter& JsonWriter::Double(double v) { return Value(nlohmann::ordered_json(v)); }

JsonWriter& JsonWriter::Null() {
  separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Value(const nlohmann::ordered_json& v) {
  separate();
  if (HasNonFinite(v)) nonFinite_ = true;
  AppendDump(out_, v);
  return *this;
}

}  // namespace zm::utils
