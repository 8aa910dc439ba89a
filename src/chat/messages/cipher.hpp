// The cipher and stripes of chat messages. A text (or a file's bytes) is sealed with AES-GCM under
// the secret two contacts share: a fresh 12-byte nonce per message, the sender's then the
// recipient's serial number (4 bytes each, big-endian) as associated data, so stripes re-posted
// between other serial numbers do not open. The sealed bytes are
//   nonce (12) | cipher text (n) | tag (16) | end byte 0x01
// n + 29 bytes in all; the end byte keeps the stripes' reassembly, which drops trailing zero bytes
// as padding, from cutting into the tag. The stripes are the parity stripes of the file store.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fs/stripes.hpp"
#include "logger/logger.hpp"
#include "perror/perror.hpp"
#include "utils/utils.hpp"

namespace zm::chat::messages {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr uint8_t kEndByte = 0x01;
// What sealing adds to the text: nonce, tag and end byte.
inline constexpr size_t kSealOverhead = kNonceSize + kTagSize + 1;

// The secret's hex decoded (4214 "Failed to decode encryption key" for bad hex).
Result<Bytes> GetKey(const Context& ctx, std::string_view secret);

// Seals text from sender to recipient under the secret; 16, 24 or 32 key bytes select AES-128,
// -192 or -256, any other length fails with 4214 "Failed to create encryption cipher".
Result<Bytes> Encrypt(const Context& ctx, utils::ByteView text, std::string_view secret, uint32_t fromSn, uint32_t toSn);

// Opens what Encrypt sealed between the same two serial numbers in the same order. Fewer than 30
// bytes: 4214 "Failed to decrypt data. Data is too short"; a wrong end byte, key, serial number
// or any altered byte: 4214 "Failed to decrypt data. Make sure the key is correct".
Result<Bytes> Decrypt(const Context& ctx, utils::ByteView data, std::string_view secret, uint32_t fromSn, uint32_t toSn);

// The stripes of the file store under the names of chat messages.
fs::Chunks SplitMessageBitByBitNew(const Bytes& data);
// As fs::AssembleMessage, except that a list of other than 25 stripes is refused without a log line.
Result<Bytes> AssembleMessageNew(const Context& ctx, fs::Chunks& chunks);
std::optional<fs::Chunk> RecoverCommon(const Context& ctx, fs::Chunks& chunks, int target, const std::array<int, 4>& sources);
std::optional<fs::Chunk> RecoverNewVertical(const Context& ctx, fs::Chunks& chunks, int target);
std::optional<fs::Chunk> RecoverNewHorizontal(const Context& ctx, fs::Chunks& chunks, int target);
std::optional<fs::Chunk> RecoverNewDiagonal(const Context& ctx, fs::Chunks& chunks, int target);

// The length of one stripe of n bytes of data.
constexpr uint64_t StripeLength(uint64_t n) { return (n + (16 - n % 16)) / 16; }

}  // namespace zm::chat::messages
