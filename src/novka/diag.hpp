// What the diagnostic commands (Version, ShowStats, Audit) share: their reply parser and the
// one exchange with all 25 servers, without coins and without an agreement rule.
#pragma once

#include <any>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "novka/servant.hpp"

namespace zm::novka {

// 250 is pass with the body as data (packet::Bytes); anything else logs "Novka%d Invalid Status
// %d" and is error without data.
std::pair<int, std::any> DiagnosticSuccessFunction(const Context& ctx, const packet::Response& r);

// Sends the same payload (group 0, the code given) to all 25 servers, with the encryption coin
// when there is one, and accounts the replies with the diagnostic parser.
GenericResponses RunDiagnostic(const Context& ctx, Servant& s, uint8_t code, std::span<const uint8_t> payload);

// The body a server gave, or none.
const packet::Bytes* DiagnosticData(const std::any& data);

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string ValidUtf8(std::string_view s);

}  // namespace zm::novka
