#include "tasks/jsontext.hpp"

#include <cmath>

namespace zm::tasks {

std::string Dump(const Json& j) {
  std::string s;
  try {
    s = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";
  }
  // "<", ">" and "&" never occur outside strings in JSON text, so every one is inside a string.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

bool HasNonFinite(const Json& j) {
  if (j.is_number_float()) return !std::isfinite(j.get<double>());
  if (j.is_array() || j.is_object()) {
    for (const auto& e : j)
      if (HasNonFinite(e)) return true;
  }
  return false;
}

}  // namespace zm::tasks
