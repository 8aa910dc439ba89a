/*
 * Both sides of an invitation reach the same secret because each sorts the key's pieces before
 * joining them, so the order in which the servers return them does not matter. Invite does its
 * local work first and deposits the parts last, returning the secret only if the deposit
 * succeeded. InviteAccept checks the serial number and the piece count before it builds anything.
 */
#include "chat/invite/invite.hpp"

#include <algorithm>

#include "locker/locker.hpp"
#include "logger/logger.hpp"
#include "novka/keydeposit.hpp"
#include "utils/utils.hpp"

namespace zm::chat::invite {

namespace {

// The highest serial number a coin can carry (three bytes).
constexpr uint32_t kMaxSn = 0xFFFFFF;

// Cuts the key in its own order: 16 bytes give four pieces of 4.
std::vector<packet::Bytes> Pieces(const Key& key) {
  std::vector<packet::Bytes> out;
  for (size_t i = 0; i < kKeySize; i += kPieceSize) out.emplace_back(key.begin() + i, key.begin() + i + kPieceSize);
  return out;
}

}  // namespace

// For "ab-cd-ef" the digest covers "ab-cd". With a single hyphen the second search finds nothing
// and the whole code is taken.
Result<std::array<uint8_t, 16>> GetKeyIDFromCode(const Context&, std::string_view code) {
  const size_t first = code.find('-');
  if (first == std::string_view::npos) return Fail(4205, "Invalid code");
  const size_t second = code.find('-', first + 1);
  const std::string_view idText = code.substr(0, second);  // first part, "-", second part
  return utils::GetMD5Bytes(utils::AsBytes(idText));
}

// The 25 parts of a key that passes hold exactly five different values: the zero part once and
// each piece six times.
bool KeyUsable(const Key& key) {
  auto p = Pieces(key);
  const packet::Bytes zero(kPieceSize, 0);
  for (size_t i = 0; i < p.size(); i++) {
    if (p[i] == zero) return false;
    for (size_t j = i + 1; j < p.size(); j++)
      if (p[i] == p[j]) return false;
  }
  return true;
}

Key DrawKey() {
  Key key{};
  do {
    utils::RandomFill(key);
  } while (!KeyUsable(key));
  return key;
}

std::vector<packet::Bytes> SortedParts(const Key& key) {
  auto pieces = Pieces(key);
  std::vector<packet::Bytes> parts;
  parts.reserve(kParts);
  // Indexes 0 to 23 divided by 6 give pieces 0 to 3, so index 17 takes piece 2; the zero part
  // added below is the 25th.
  for (int i = 0; i < kParts - 1; i++) parts.push_back(pieces[static_cast<size_t>(i / 6)]);
  parts.emplace_back(kPieceSize, 0);
  // Vectors of bytes compare lexicographically as unsigned numbers.
  std::sort(parts.begin(), parts.end());
  return parts;
}

// Takes its own copy because sorting reorders it.
std::string SecretFromPieces(std::vector<packet::Bytes> pieces) {
  std::sort(pieces.begin(), pieces.end());
  packet::Bytes all;
  for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
  return utils::ToHex(all);
}

loftravaults::IdResult<InviteResponse> Invite(const Context& ctx, const std::string& code) {
  const auto& L = logger::L(ctx);
  InviteResponse res;
  res.Code = code;
  if (res.Code.empty()) {
    L.Debug("Generating code");
    res.Code = locker::GenerateTransmitCode(ctx);
  }
  const Key key = DrawKey();
  auto keyID = GetKeyIDFromCode(ctx, res.Code);
  if (!keyID) {
    L.Errorf("Failed to generate key IDs: {}", keyID.error().Message);
    return std::unexpected(loftravaults::IdCoinError{keyID.error()});
  }
  const auto parts = SortedParts(key);
  // The sorted parts hold the zero part first, then each piece six times in ascending order.
  res.Secret = SecretFromPieces({parts[1], parts[7], parts[13], parts[19]});

  // The coin's serial number travels with the parts, which is how the invited side learns whom to
  // add. If no coin can be had, nothing has been deposited yet.
  auto coin = loftravaults::GetMyIDCoin(ctx);
  if (!coin) {
    L.Debugf("Failed to get my ID coin: {}", coin.error().Message());
    return std::unexpected(coin.error());
  }
  auto post = novka::NewPostKey(nullptr);
  auto posted = post.Run(ctx, 0, coin->Sn, packet::Bytes(keyID->begin(), keyID->end()), parts);
  if (!posted) {
    L.Errorf("Failed to post key: {}", posted.error().Message);
    return std::unexpected(loftravaults::IdCoinError{posted.error()});
  }
  return res;
}

Result<InviteAcceptResponse> InviteAccept(const Context& ctx, const std::string& code) {
  const auto& L = logger::L(ctx);
  auto keyID = GetKeyIDFromCode(ctx, code);
  if (!keyID) {
    L.Errorf("Failed to generate key IDs: {}", keyID.error().Message);
    return Fail(keyID.error());
  }
  auto get = novka::NewGetKey(nullptr);
  auto got = get.Run(ctx, packet::Bytes(keyID->begin(), keyID->end()));
  if (!got) return Fail(got.error());
  // The inviter is a coin: serial number 0 would store it as a pending invitation, and no coin
  // carries a number above three bytes.
  if (got->Sn == 0 || got->Sn > kMaxSn) {
    L.Errorf("The key names no coin: serial number {}", got->Sn);
    return Fail(4104, "Failed to combine results from NOVKA servers");
  }
  // The secret needs all four pieces; with fewer or more, its digits would differ from the
  // inviter's.
  if (got->KeyParts.size() != 4) return Fail(4104, "Failed to build the key from NOVKA servers");
  InviteAcceptResponse res;
  res.Sn = got->Sn;
  res.Secret = SecretFromPieces(got->KeyParts);
  return res;
}

}  // namespace zm::chat::invite
