// The reply header of the coin-server protocol for a request of each kind of encipherment: a
// header is accepted (and the body sized as declared, never beyond the 24-bit limit) or refused;
// the challenge answer is checked against the request's challenge; a number given as hex text is
// read only when it is exactly 32 hex digits.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>

#include "fuzz_common.hpp"
#include "packet/packet.hpp"
#include "zelmark/zelmark.hpp"

using namespace zm;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  packet::SetChallengeSource([](std::span<uint8_t, packet::kChallengePatternSize> b) {
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(0x40 + i);
    return true;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  fuzz::Input in(d, n);
  const int idx = in.Byte() % 25;
  const uint8_t kind = in.Byte();
  const uint8_t group = in.Byte(), command = in.Byte();
  auto rest = in.Rest();
  if (rest.size() < packet::kResponseHeaderSize) return 0;
  std::array<uint8_t, 8> payload{1, 2, 3, 4, 5, 6, 7, 8};
  std::array<uint8_t, 16> lockerKey{};
  for (size_t i = 0; i < lockerKey.size(); i++) lockerKey[i] = static_cast<uint8_t>(i * 7);
  packet::RequestPacket p =
      (kind & 1) ? packet::NewRequestPacketLockerEncryption(fuzz::Ctx(), idx, group, command, payload, lockerKey)
                 : packet::NewRequestPacket(fuzz::Ctx(), idx, group, command, payload, nullptr);
  std::span<const uint8_t, packet::kResponseHeaderSize> header(rest.data(), packet::kResponseHeaderSize);
  auto r = packet::ParseResponse(fuzz::Ctx(), idx, p, header);
  if (r) {
    ZM_FUZZ_CHECK(r->Header.BodySize <= packet::kMaxResponseBody);
    ZM_FUZZ_CHECK(r->Data.size() <= packet::kMaxResponseBody);
    auto body = rest.subspan(packet::kResponseHeaderSize);
    const size_t take = std::min(body.size(), r->Data.size());
    if (take) std::memcpy(r->Data.data(), body.data(), take);
  }
  (void)packet::ValidateChallenge(fuzz::Ctx(), idx, p, rest.first(16));
  (void)packet::ValidateChallenge(fuzz::Ctx(), idx, p, rest);
  // A number given as text is read only when it is exactly 32 hex digits, and reads back as them.
  const auto text = fuzz::Text(rest.data(), std::min<size_t>(rest.size(), 32));
  if (auto an = zelmark::AnFromHex(text)) {
    std::string lower(text);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ZM_FUZZ_CHECK(zelmark::AnHex(*an) == lower);
  }
  return 0;
}
