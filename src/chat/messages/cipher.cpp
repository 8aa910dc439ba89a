/*
 * Seals and opens message bytes with AES-GCM through OpenSSL, and passes striping and stripe
 * recovery on to the file store. Encrypt and Decrypt share KeyAndCipher and Associated, so both
 * sides derive the same cipher and bind the same serial numbers; a change to either helper affects
 * both directions. A sender encrypts and then splits, a receiver assembles and then decrypts.
 * Calls share no cipher state, since each one makes its own context, and failures to seal or open
 * come back as 4214 with a text.
 */
#include "chat/messages/cipher.hpp"

#include <openssl/evp.h>

#include <memory>

namespace zm::chat::messages {

namespace {

// Lets unique_ptr free the context on every return path, including a failure in the middle of a
// chain.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The key of the secret and the cipher its length selects.
Result<std::pair<Bytes, const EVP_CIPHER*>> KeyAndCipher(const Context& ctx, std::string_view secret) {
  auto key = GetKey(ctx, secret);
  if (!key) return Fail(key.error());
  const EVP_CIPHER* c = nullptr;
  // The size counts decoded bytes, so a secret of 32, 48 or 64 hex digits selects AES-128, -192 or
  // -256. The cipher objects belong to OpenSSL and are not freed here.
  switch (key->size()) {
    case 16: c = EVP_aes_128_gcm(); break;
    case 24: c = EVP_aes_192_gcm(); break;
    case 32: c = EVP_aes_256_gcm(); break;
    default:
      logger::L(ctx).Errorf("Failed to create a new AES Cipher: crypto/aes: invalid key size {}", key->size());
      return Fail(4214, "Failed to create encryption cipher");
  }
  return std::pair{std::move(*key), c};
}

// The associated data: the sender's, then the recipient's serial number.
std::array<uint8_t, 8> Associated(uint32_t fromSn, uint32_t toSn) {
  // Most significant byte first: 26000 is 0x6590 and gives 00 00 65 90. Swapping two different
  // serial numbers changes the bytes, so a message does not open in the reverse direction.
  std::array<uint8_t, 8> a{};
  for (int k = 0; k < 4; k++) {
    a[static_cast<size_t>(k)] = static_cast<uint8_t>(fromSn >> (24 - 8 * k));
    a[static_cast<size_t>(4 + k)] = static_cast<uint8_t>(toSn >> (24 - 8 * k));
  }
  return a;
}

ProgramError CipherFailure(const Context& ctx) {
  logger::L(ctx).Errorf("Failed to create a new AES Cipher: the cipher could not be set up");
  return perror::New(4214, "Failed to create encryption cipher");
}

}  // namespace

Result<Bytes> GetKey(const Context& ctx, std::string_view secret) {
  auto key = utils::FromHex(secret);
  if (!key) {
    // The decoder's text names at most one byte that is not a hex digit, never the secret.
    logger::L(ctx).Errorf("{}", key.error().Message);
    return Fail(4214, "Failed to decode encryption key");
  }
  return key;
}

Result<Bytes> Encrypt(const Context& ctx, utils::ByteView text, std::string_view secret, uint32_t fromSn, uint32_t toSn) {
  logger::L(ctx).Debug("Encrypting data");
  auto kc = KeyAndCipher(ctx, secret);
  if (!kc) return Fail(kc.error());
  const auto& [key, cipher] = *kc;
  // OpenSSL takes these lengths as int. Subtracting the 29 bytes of overhead also keeps the sealed
  // size within what Decrypt accepts.
  if (text.size() > static_cast<size_t>(INT32_MAX) - kSealOverhead) return Fail(4214, "Failed to create encryption cipher");
  // A text of 5 bytes gives 34: nonce at 0 to 11, cipher text at 12 to 16, tag at 17 to 32, end
  // byte at 33.
  Bytes out(kNonceSize + text.size() + kTagSize + 1);
  // GCM loses its protection when a nonce repeats under one key, and a contact's secret serves
  // many messages, so the nonce must be drawn anew each time.
  utils::RandomFill(std::span<uint8_t>(out.data(), kNonceSize));
  const auto ad = Associated(fromSn, toSn);
  CipherCtx c(EVP_CIPHER_CTX_new());
  int n = 0;
  // The order matters: choose the cipher, set the nonce length, give key and nonce, then the
  // associated data. A null output buffer marks data that is authenticated but not encrypted.
  if (!c || EVP_EncryptInit_ex(c.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1)
    return Fail(CipherFailure(ctx));
  uint8_t* body = out.data() + kNonceSize;
  if (!text.empty() && EVP_EncryptUpdate(c.get(), body, &n, text.data(), static_cast<int>(text.size())) != 1)
    return Fail(CipherFailure(ctx));
  // The tag can be read once Final has run. GCM keeps the text's length, so Final adds no bytes
  // and the tag goes right behind the cipher text.
  if (EVP_EncryptFinal_ex(c.get(), body + text.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), body + text.size()) != 1)
    return Fail(CipherFailure(ctx));
  // The tag does not cover this byte; Decrypt compares it separately.
  out.back() = kEndByte;
  logger::L(ctx).Debug("Encrypted successfully");
  return out;
}

Result<Bytes> Decrypt(const Context& ctx, utils::ByteView data, std::string_view secret, uint32_t fromSn, uint32_t toSn) {
  logger::L(ctx).Debug("Decrypting data");
  auto kc = KeyAndCipher(ctx, secret);
  if (!kc) return Fail(kc.error());
  const auto& [key, cipher] = *kc;
  // An empty text (an empty file) seals to the overhead alone and opens to nothing.
  if (data.size() < kSealOverhead) return Fail(4214, "Failed to decrypt data. Data is too short");
  auto wrongKey = [] { return Fail(4214, "Failed to decrypt data. Make sure the key is correct"); };
  if (data.back() != kEndByte || data.size() > static_cast<size_t>(INT32_MAX)) return wrongKey();
  // The layout of Encrypt in reverse: 34 bytes give n = 5 and a tag at offset 17.
  const size_t n = data.size() - kSealOverhead;
  const uint8_t* body = data.data() + kNonceSize;
  // A copy, because the control call takes a non-const pointer and data is a read-only view.
  Bytes tag(body + n, body + n + kTagSize);
  const auto ad = Associated(fromSn, toSn);
  Bytes out(n);
  CipherCtx c(EVP_CIPHER_CTX_new());
  int len = 0;
  // Update writes decrypted bytes to out before anything is verified, so success of this chain
  // says nothing about the key. The tag is set here for the check in Final.
  if (!c || EVP_DecryptInit_ex(c.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key.data(), data.data()) != 1 ||
      EVP_DecryptUpdate(c.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1 ||
      (n > 0 && EVP_DecryptUpdate(c.get(), out.data(), &len, body, static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1)
    return Fail(CipherFailure(ctx));
  // The tag is checked here; nothing of out is handed back unless it holds.
  if (EVP_DecryptFinal_ex(c.get(), out.data() + n, &len) != 1) {
    // out already holds unverified text, so it is wiped before the buffer is released.
    OPENSSL_cleanse(out.data(), out.size());
    return wrongKey();
  }
  logger::L(ctx).Debug("Decrypted successfully");
  return out;
}

fs::Chunks SplitMessageBitByBitNew(const Bytes& data) { return fs::SplitMessageBitByBit(data); }

Result<Bytes> AssembleMessageNew(const Context& ctx, fs::Chunks& chunks) {
  // The file store's assembly logs a wrong count; here it is refused silently with the same text.
  static const Context silent{std::make_shared<const logger::Ilogger>()};
  // The count picks the logger and nothing else; both cases run the same assembly and return its
  // result.
  return fs::AssembleMessage(chunks.size() == fs::kTotalChunks ? ctx : silent, chunks);
}

std::optional<fs::Chunk> RecoverCommon(const Context& ctx, fs::Chunks& chunks, int target, const std::array<int, 4>& sources) {
  return fs::RecoverCommon(ctx, chunks, target, sources);
}
std::optional<fs::Chunk> RecoverNewVertical(const Context& ctx, fs::Chunks& chunks, int target) {
  return fs::RecoverNewVertical(ctx, chunks, target);
}
std::optional<fs::Chunk> RecoverNewHorizontal(const Context& ctx, fs::Chunks& chunks, int target) {
  return fs::RecoverNewHorizontal(ctx, chunks, target);
}
std::optional<fs::Chunk> RecoverNewDiagonal(const Context& ctx, fs::Chunks& chunks, int target) {
  return fs::RecoverNewDiagonal(ctx, chunks, target);
}

}  // namespace zm::chat::messages
