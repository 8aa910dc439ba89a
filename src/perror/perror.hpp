// The program's one error record. Every component returns it for its own failures; it is also
// the JSON body of every API error answer and the output of a fatal exit.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace zm::perror {

struct ProgramError {
  int Code = 0;
  std::string Message;
  std::vector<std::string> Details;

  // The message alone; the code is not part of it.
  const std::string& Error() const { return Message; }
  // {"code":...,"message":...,"details":null|[...]}: the three keys in this order.
  std::string ToJson() const;
};

ProgramError New(int code, std::string message);
ProgramError NewWithDetails(int code, std::string message, std::vector<std::string> details);

}  // namespace zm::perror

namespace zm {
using perror::ProgramError;
// The result of an operation: a value or the error that stopped it.
template <class T = void>
using Result = std::expected<T, ProgramError>;
// Shorthand for returning an error: `return Fail(4100, "Internal Error: " + e.what());`
inline std::unexpected<ProgramError> Fail(int code, std::string message) {
  return std::unexpected(perror::New(code, std::move(message)));
}
inline std::unexpected<ProgramError> Fail(ProgramError e) { return std::unexpected(std::move(e)); }
}  // namespace zm
