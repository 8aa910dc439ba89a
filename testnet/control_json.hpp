// The JSON answers of the control API's handlers.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zm::testnet::control_json {

// Answers j with status code (texts that are no UTF-8 are replaced, never refused).
inline void Reply(httplib::Response& rs, int code, const nlohmann::ordered_json& j) {
  rs.status = code;
  rs.set_content(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", "application/json");
}

inline void Error(httplib::Response& rs, std::string_view msg) {
  Reply(rs, 400, nlohmann::ordered_json{{"error", msg}});
}

// The request's body as a JSON object (an empty body is {}); else a 400 answer and nothing.
inline std::optional<nlohmann::json> Body(const httplib::Request& rq, httplib::Response& rs) {
  auto j = nlohmann::json::parse(rq.body.empty() ? std::string("{}") : rq.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    Error(rs, "The body must be a JSON object");
    return std::nullopt;
  }
  return j;
}

}  // namespace zm::testnet::control_json
