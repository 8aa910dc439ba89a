// Stateless routines shared by the whole program: the body cipher of the coin-server requests
// and replies, checksums and digests, the first check of PNG images, random values from the
// cryptographic source, and small conversions of numbers, names and tags.
//
// Hex text is always lower case, two digits per byte, first byte first.
// Routines without an error path that need random bytes end the process with a clear message
// when the random source fails, rather than hand out zeros or a predictable value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.hpp"
#include "perror/perror.hpp"
#include "utils/constants.hpp"

namespace zm::utils {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// A view of a text's bytes.
inline ByteView AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// ---- Body cipher (AES-128 in counter mode) ----

// The 16-byte counter block: the five marker bytes, bits 23..16, 15..8, 7..0 of sn, eight zeros.
// Logs "nonce [..]" at debug level.
std::array<uint8_t, 16> GetNonce(const Context& ctx, uint32_t sn);

// Enciphers body with the key decoded from the AN's hex text (decoding stops before the first
// pair that is not hex). A key that is not 16, 24 or 32 bytes long is logged
// ("Failed to create cipher: ...") and returned as the error. The server index takes no part.
Result<Bytes> Encrypt(const Context& ctx, std::string_view an, uint32_t sn, int serverIdx, ByteView body);
// Counter mode is its own inverse: the same steps as Encrypt.
Result<Bytes> Decrypt(const Context& ctx, std::string_view an, uint32_t sn, int serverIdx, ByteView body);
// The same with the key's bytes (an AN's 16): enciphers and deciphers alike.
Result<Bytes> EncryptWithKey(const Context& ctx, ByteView key, uint32_t sn, ByteView body);

// ---- Checksums and digests ----

// CRC-32 of IEEE 802.3 (the CRC of PNG and zip).
uint32_t CalcCrc32(ByteView data);
// The same CRC computed bit by bit.
uint32_t Crc32b(ByteView data);
// SHA-1 as 40 hex digits; the empty text gives the empty text.
std::string GetHash(std::string_view text);
// MD5 as 32 hex digits.
std::string GetMD5(std::string_view text);
std::array<uint8_t, 16> GetMD5Bytes(ByteView data);
// MD5 of everything the open file descriptor yields from its current position to its end.
Result<std::string> GetMD5File(int fd);

// The offset of the CRC field of the IHDR chunk (the next chunk starts 4 bytes later), or -1.
int64_t BasicPNGChecks(const Context& ctx, ByteView data);

// ---- Random values ----

// n random bytes as 2n hex digits; 4156 "Failed to generate random string ..." when the source fails.
Result<std::string> GenerateHex(size_t n);
// 32 hex digits.
Result<std::string> GenerateReceiptID();
// 32 hex digits, or "" when the random source fails (callers must refuse to send "").
std::string GeneratePG();
// n random bytes; ends the process when the random source fails.
Bytes GenerateRandomBytes(size_t n);
// Fills out with random bytes (the same source, drawn in blocks so that many small draws cost
// one call to it); ends the process when the random source fails.
void RandomFill(std::span<uint8_t> out);
// n characters drawn uniformly from RANDOM_STRING_ALPHABET; ends the process on failure.
std::string GenerateRandomString(size_t n);
// An integer drawn uniformly from [min, max); max > min. Ends the process on failure.
int64_t GenerateRandomNumber(int64_t min, int64_t max);

// The 31 characters of random codes: A..Z without I, L, O, then 2..9.
inline constexpr std::string_view RANDOM_STRING_ALPHABET = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

// ---- Hex ----

// Lower-case hex, two digits per byte.
std::string ToHex(ByteView data);
// Strict decoding: an odd length or a non-hex character is an error (4100).
Result<Bytes> FromHex(std::string_view hex);
// Exactly 2 * out.size() hex digits (either case) into out, without allocating; false (out
// unspecified) for any other text.
bool DecodeHexInto(std::string_view hex, std::span<uint8_t> out);

// ---- Base64 (standard alphabet, "=" padding) ----

// Standard base64 with "=" padding, at least one group of four characters, nothing else.
bool IsStdBase64(std::string_view s);
// The bytes of standard base64 text (strict: another character, missing or misplaced padding, a
// length that is not a multiple of four fail with 4122 and the decoder's text).
Result<Bytes> DecodeStdBase64(std::string_view s);
// Standard base64 with "=" padding; no bytes give the empty text.
std::string EncodeStdBase64(ByteView data);

// ---- Conversions ----

// Rounded to places decimals, halves away from zero.
double RoundFloat(double value, int places);
// Base units / 10^8, rounded to 8 places.
double GetBalanceFloat(uint64_t amount);
// The decimal digit at place (1 = ones, up to 19).
uint64_t GetDigit(uint64_t number, int place);
// ceil(count / batch) * 25.
int64_t GetTotalIterations(int64_t count, int64_t batchSize);
// Big-endian forms.
std::array<uint8_t, 4> ExplodeSn(uint32_t sn);
std::array<uint8_t, 3> ExplodeSnOld(uint32_t sn);
std::array<uint8_t, 8> ExplodeUint64(uint64_t v);
// The first three bytes as a big-endian 24-bit number (0 when fewer than three are given).
uint32_t GetUint24(ByteView data);
int CountBits(uint32_t v);
// (length - 1) / 1024 + 1, for length >= 1.
int64_t GetUDPPacketCount(int64_t length);
// True for the serial numbers of the AI correspondents: 26000, 26011, 26012.
bool IsUncensored(uint32_t sn);
// True when the wallet name begins with "@" and contains a "-".
bool IsCollection(std::string_view name);
// Every "/", then ".", then "\" and every NUL replaced by "-".
std::string FixTag(std::string_view tag);

// ---- Process ----

// The absolute path of the running executable (/proc/self/exe).
Result<std::string> ExecutablePath();

}  // namespace zm::utils
