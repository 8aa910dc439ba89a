// Invitations: the inviting side draws a 16-byte key, deposits it in pieces on the 25 coin servers
// under a key id derived from a short invitation code, and keeps the secret built from the pieces;
// the invited side derives the same key id from the code, fetches the pieces and the inviter's
// serial number and rebuilds the same secret. Neither the code, the key id, the key, a piece nor
// the secret ever reaches a log line.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/loftravaults/loftravaults.hpp"
#include "packet/packet.hpp"
#include "perror/perror.hpp"

namespace zm::chat::invite {

inline constexpr size_t kKeySize = 16;
inline constexpr size_t kPieceSize = 4;
inline constexpr int kParts = 25;

using Key = std::array<uint8_t, kKeySize>;

struct InviteResponse {
  std::string Code;
  std::string Secret;
};

struct InviteAcceptResponse {
  uint32_t Sn = 0;
  std::string Secret;
};

// The MD5 digest of the code's first part, "-" and its second part (the code split at every
// hyphen); 4205 "Invalid code" when there is no hyphen.
Result<std::array<uint8_t, 16>> GetKeyIDFromCode(const Context& ctx, std::string_view code);

// Whether the key's four pieces of 4 bytes are distinct and none is four zero bytes.
bool KeyUsable(const Key& key);
// A key drawn from the cryptographic source, drawn again until it is usable.
Key DrawKey();
// The 25 parts, sorted: each piece six times and four zero bytes, in ascending byte order; part i
// goes to server i.
std::vector<packet::Bytes> SortedParts(const Key& key);
// The pieces in ascending byte order, concatenated, as 32 lower-case hex digits.
std::string SecretFromPieces(std::vector<packet::Bytes> pieces);

// Deposits a new key under the code (a new one when code is empty) for the own identity coin.
// The identity coin's failure passes through in its own form.
loftravaults::IdResult<InviteResponse> Invite(const Context& ctx, const std::string& code);
// Fetches the key deposited under the code and the inviter's serial number.
Result<InviteAcceptResponse> InviteAccept(const Context& ctx, const std::string& code);

}  // namespace zm::chat::invite
