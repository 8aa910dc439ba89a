/*
 * Builds the program's error records and writes them as JSON text, with encoding failures turned
 * into a fixed string.
 */
#include "perror/perror.hpp"

#include <nlohmann/json.hpp>

namespace zm::perror {

ProgramError New(int code, std::string message) { return ProgramError{code, std::move(message), {}}; }

ProgramError NewWithDetails(int code, std::string message, std::vector<std::string> details) {
  return ProgramError{code, std::move(message), std::move(details)};
}

std::string ProgramError::ToJson() const {
  try {
    nlohmann::ordered_json j;
    j["code"] = Code;
    j["message"] = Message;
    if (Details.empty()) {
      j["details"] = nullptr;
    } else {
      j["details"] = Details;
    }
    // The replace handler swaps invalid UTF-8 for U+FFFD; the default one would throw and lose the
    // whole record.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return "json encode error";
  }
}

}  // namespace zm::perror
