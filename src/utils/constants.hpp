// Protocol constants shared by the wallet and the test network. The coin servers' own values
// are not known to this build: these are placeholders of the right size, and both sides of
// the test network read them from here so that they always agree.
#pragma once

#include <array>
#include <string_view>
#include <cstdint>

namespace zm::utils {

// The five marker bytes at the start of every counter block of the body cipher.
inline constexpr std::array<uint8_t, 5> NONCE_MARKER = {0x5a, 0x4d, 0x4b, 0x4e, 0x43};

// The fixed 12-byte pattern at the start of every request challenge (its CRC-32 follows it).
inline constexpr std::array<uint8_t, 12> CHALLENGE_PATTERN = {0x43, 0x48, 0x41, 0x4c, 0x4c, 0x45,
                                                              0x4e, 0x47, 0x45, 0x5a, 0x4d, 0x31};

// The two fixed echo bytes of a clear request header (NO bytes 6 and 7), returned by the server.
inline constexpr std::array<uint8_t, 2> ECHO_BYTES = {0x4a, 0x6b};

// The product's public web site, named on drawn coin images ("More info on ...").
inline constexpr const char* PRODUCT_SITE = "zelmark.example";

// The session id of every CreateCoins and FreeCoins of the global sync and the global delete.
inline constexpr std::array<uint8_t, 4> GLOBAL_SYNC_SESSION_ID = {0x5a, 0x47, 0x53, 0x31};

// The chat servers' fixed 12-byte challenge pattern (its CRC-32 follows it in every request).
inline constexpr std::array<uint8_t, 12> CHAT_CHALLENGE_PATTERN = {0x5a, 0x4d, 0x43, 0x48, 0x41, 0x54,
                                                                   0x43, 0x48, 0x41, 0x4c, 0x4c, 0x31};

// The chat servers' echo value: one byte sent at request bytes 12 and 13 and returned at reply
// byte 6. It differs from both coin ECHO_BYTES, so no coin reply can pass for a chat reply.
inline constexpr uint8_t CHAT_ECHO_BYTE = 0x5c;

// The loopback ports on which window mode of the two chat editions serves its page (index.html
// and its folder). Fixed, so that the page keeps its origin, and what it stores under it, from
// run to run; the API allows that origin only.
inline constexpr int HUSHLINE_UI_PORT = 3098;
inline constexpr int SPECTREL_UI_PORT = 3099;

// The web host of the coin's dollar rate file ("/zm_to_usd.txt", over HTTPS), as host:port. The
// environment value ZM_RATE_HOST replaces it (the test network's stand-in).
inline constexpr std::string_view RATE_HOST = "www.zelmark.net:443";

}  // namespace zm::utils
