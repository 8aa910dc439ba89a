// Shared stateless routines: the body cipher, digests, random values, byte forms.
#include "utils/utils.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>
#include <zlib.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace zm::utils {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes the oldest entry off this thread's OpenSSL error queue; an empty queue gives the fixed
// text.
std::string OpenSSLErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "random source failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The random source failed where no error can be handed back: stop rather than hand out a
// predictable value.
[[noreturn]] void RandomSourceFailed(const char* what) {
  std::string err = OpenSSLErrorText();
  std::fprintf(stderr, "Fatal: the cryptographic random source failed in %s: %s\n", what, err.c_str());
  std::fflush(stderr);
  std::abort();
}

void FillRandom(uint8_t* p, size_t n, const char* what) {
  // RAND_bytes takes an int count: fill in slices.
  while (n > 0) {
    int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) RandomSourceFailed(what);
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

// Small draws are served from a block of the random source per thread: one call to it per 4 KiB
// instead of one per number. Bytes handed out are wiped from the block.
void DrawRandom(uint8_t* p, size_t n, const char* what) {
  struct Pool {
    uint8_t buf[4096];
    // Starting at the end marks the block as used up, so a thread's first small draw fills it.
    size_t pos = sizeof buf;
    ~Pool() { OPENSSL_cleanse(buf, sizeof buf); }
  };
  thread_local Pool pool;
  if (n == 0) return;  // an empty draw may come with no buffer at all
  // Draws above 1024 bytes go directly to the source and leave the block untouched.
  if (n > sizeof pool.buf / 4) return FillRandom(p, n, what);
  // A draw is never split over two blocks: at position 4090, a draw of 8 bytes refills the block
  // and drops the 6 left over.
  if (pool.pos + n > sizeof pool.buf) {
    FillRandom(pool.buf, sizeof pool.buf, what);
    pool.pos = 0;
  }
  std::memcpy(p, pool.buf + pool.pos, n);
  OPENSSL_cleanse(pool.buf + pool.pos, n);
  pool.pos += n;
}

uint64_t RandomUint64(const char* what) {
  uint8_t b[8];
  DrawRandom(b, sizeof b, what);
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

// Uniform in [0, n) for n > 0, by rejection of the biased top range.
uint64_t RandomBelow(uint64_t n, const char* what) {
  // The limit is a multiple of n, so each remainder is equally likely below it. For n = 10,
  // UINT64_MAX % 10 is 5 and the top six values are drawn again. n must not be 0, since it is a
  // divisor.
  uint64_t limit = UINT64_MAX - (UINT64_MAX % n);  // values >= limit are rejected
  for (;;) {
    uint64_t v = RandomUint64(what);
    if (v < limit) return v % n;
  }
}

// The key from the AN text: pairs of hex digits up to the first pair that is not hex and
// before a final single character.
Bytes DecodeKey(std::string_view an) {
  // "0a1bzz" gives the two bytes 0a 1b. Nothing is reported here: a key cut short is caught by the
  // size check in CounterMode. 32 hex digits make a 16-byte key.
  Bytes key;
  key.reserve(an.size() / 2);
  for (size_t i = 0; i + 1 < an.size(); i += 2) {
    int hi = HexValue(an[i]);
    int lo = HexValue(an[i + 1]);
    if (hi < 0 || lo < 0) break;
    key.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return key;
}

// Lets unique_ptr free the context on every return path, early errors included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Counter mode combines the body with a keystream by XOR, so the same call encrypts and decrypts,
// and the output is as long as the input. The key length alone selects AES-128, AES-192 or
// AES-256.
Result<Bytes> CounterMode(const Context& ctx, ByteView key, uint32_t sn, ByteView body) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_ctr(); break;
    case 24: cipher = EVP_aes_192_ctr(); break;
    case 32: cipher = EVP_aes_256_ctr(); break;
    default: break;
  }
  if (cipher == nullptr) {
    std::string err = fmt::format("crypto/aes: invalid key size {}", key.size());
    logger::L(ctx).Errorf("Failed to create cipher: {}", err);
    return Fail(4100, err);
  }
  auto iv = GetNonce(ctx, sn);
  Bytes out(body.size());
  // Comes after the key check, so a key of the wrong size is an error even for an empty body.
  if (body.empty()) return out;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
  if (!c || EVP_EncryptInit_ex(c.get(), cipher, nullptr, key.data(), iv.data()) != 1) {
    std::string err = "Failed to create cipher: " + OpenSSLErrorText();
    logger::L(ctx).Errorf("Failed to create cipher: {}", err);
    return Fail(4100, err);
  }
  // EVP takes int lengths: run over the body in slices; the counter carries on between them.
  size_t done = 0;
  while (done < body.size()) {
    size_t chunk = std::min<size_t>(body.size() - done, 1u << 30);
    int outl = 0;
    if (EVP_EncryptUpdate(c.get(), out.data() + done, &outl, body.data() + done, static_cast<int>(chunk)) != 1 ||
        static_cast<size_t>(outl) != chunk) {
      return Fail(4100, "AES-CTR failed: " + OpenSSLErrorText());
    }
    done += chunk;
  }
  return out;
}

std::string HexOf(const uint8_t* p, size_t n) {
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = kHexDigits[p[i] >> 4];
    s[2 * i + 1] = kHexDigits[p[i] & 15];
  }
  return s;
}

std::string Digest(const EVP_MD* md, ByteView data) {
  // The buffer fits the largest digest OpenSSL has; len says how much of it this one filled.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return HexOf(out, len);
}

}  // namespace

// ---- Body cipher ----

std::array<uint8_t, 16> GetNonce(const Context& ctx, uint32_t sn) {
  // Bytes 0 to 4 hold the marker, 5 to 7 the low 24 bits of sn with the highest first, and 8 to 15
  // stay zero, where the cipher counts its blocks. For sn 0x012345, bytes 5 to 7 are 01 23 45.
  std::array<uint8_t, 16> n{};
  std::copy(NONCE_MARKER.begin(), NONCE_MARKER.end(), n.begin());
  n[5] = static_cast<uint8_t>(sn >> 16);
  n[6] = static_cast<uint8_t>(sn >> 8);
  n[7] = static_cast<uint8_t>(sn);
  logger::L(ctx).Debugf("nonce [{}]", fmt::join(n, " "));
  return n;
}

// The unnamed int plays no part in the result; Decrypt ignores its own in the same way.
Result<Bytes> Encrypt(const Context& ctx, std::string_view an, uint32_t sn, int, ByteView body) {
  return CounterMode(ctx, DecodeKey(an), sn, body);
}

Result<Bytes> Decrypt(const Context& ctx, std::string_view an, uint32_t sn, int, ByteView body) {
  return CounterMode(ctx, DecodeKey(an), sn, body);
}

Result<Bytes> EncryptWithKey(const Context& ctx, ByteView key, uint32_t sn, ByteView body) {
  return CounterMode(ctx, key, sn, body);
}

// ---- Checksums and digests ----

uint32_t CalcCrc32(ByteView data) {
  // This call returns zlib's starting value. Each slice then continues from the running checksum,
  // so the result equals one pass over all the data, whose length might not fit zlib's uInt.
  uLong crc = crc32(0L, Z_NULL, 0);
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    uInt chunk = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
    crc = crc32(crc, p, chunk);
    p += chunk;
    n -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

// Computes the same CRC-32 as CalcCrc32, bit by bit and without zlib: the text "123456789" gives
// cbf43926 from both.
uint32_t Crc32b(ByteView data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) {
      // All ones when the lowest bit is set and zero otherwise, so the polynomial is applied
      // without a branch.
      uint32_t mask = -(crc & 1u);
      crc = (crc >> 1) ^ (0xEDB88320u & mask);
    }
  }
  return ~crc;
}

std::string GetHash(std::string_view text) {
  // Empty text gives an empty result and not the digest of no bytes; GetMD5 has no such exception.
  if (text.empty()) return "";
  return Digest(EVP_sha1(), AsBytes(text));
}

std::string GetMD5(std::string_view text) { return Digest(EVP_md5(), AsBytes(text)); }

std::array<uint8_t, 16> GetMD5Bytes(ByteView data) {
  std::array<uint8_t, 16> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

// Hashes from the descriptor's current position to the end of the file, and leaves the descriptor
// open and at that end. The caller rewinds it if needed and closes it.
Result<std::string> GetMD5File(int fd) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> c(EVP_MD_CTX_new());
  if (!c || EVP_DigestInit_ex(c.get(), EVP_md5(), nullptr) != 1) return Fail(4100, "Failed to start MD5");
  uint8_t buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(4100, fmt::format("read: {}", std::strerror(errno)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(c.get(), buf, static_cast<size_t>(n));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(c.get(), out, &len);
  return HexOf(out, len);
}

// Verifies the signature and the first chunk only, and returns the offset just past that chunk's
// data, where its checksum begins. A usual IHDR of 13 bytes gives 29; any failed check gives -1.
int64_t BasicPNGChecks(const Context& ctx, ByteView data) {
  static constexpr uint8_t kSig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (data.size() < 16) {
    logger::L(ctx).Debug("Too small length for PNG header");
    return -1;
  }
  if (std::memcmp(data.data(), kSig, sizeof kSig) != 0) {
    logger::L(ctx).Debug("Invalid header");
    return -1;
  }
  if (std::memcmp(data.data() + 12, "IHDR", 4) != 0) {
    logger::L(ctx).Debug("Invalid signature");
    return -1;
  }
  uint64_t len = (uint64_t{data[8]} << 24) | (uint64_t{data[9]} << 16) | (uint64_t{data[10]} << 8) | data[11];
  // The 20 bytes are signature 8, length 4, type 4 and checksum 4, so a 13-byte IHDR needs at
  // least 33. The 64-bit sum cannot wrap, whatever length the file claims.
  if (uint64_t{data.size()} < 20 + len) return -1;
  // A PNG chunk checksum covers the type and the data but not the length field, hence the start at
  // 12 and the 4 extra bytes.
  uint32_t crc = CalcCrc32(data.subspan(12, static_cast<size_t>(4 + len)));
  size_t at = static_cast<size_t>(16 + len);
  uint32_t stored = (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) | (uint32_t{data[at + 2]} << 8) |
                    data[at + 3];
  if (crc != stored) {
    logger::L(ctx).Debug("Invalid PNG Crc32 checksum");
    return -1;
  }
  return static_cast<int64_t>(16 + len);
}

// ---- Random values ----

Result<std::string> GenerateHex(size_t n) {
  Bytes b(n);
  // The count is compared with INT_MAX before the cast, because RAND_bytes takes an int. A count
  // of 0 does not touch the source and gives an empty text.
  if (n > static_cast<size_t>(INT_MAX) || (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1)) {
    return Fail(4156, "Failed to generate random string " + OpenSSLErrorText());
  }
  return ToHex(b);
}

Result<std::string> GenerateReceiptID() { return GenerateHex(16); }

// Failure comes back as an empty text, which callers have to test for; on success there are 32 hex
// digits.
std::string GeneratePG() {
  auto r = GenerateHex(16);
  if (!r) return "";
  return *r;
}

// Has no error to return: if the random source fails, the process is aborted, unlike in
// GenerateHex.
Bytes GenerateRandomBytes(size_t n) {
  Bytes b(n);
  DrawRandom(b.data(), n, "GenerateRandomBytes");
  return b;
}

void RandomFill(std::span<uint8_t> out) { DrawRandom(out.data(), out.size(), "RandomFill"); }

std::string GenerateRandomString(size_t n) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // RandomBelow gives each character of the alphabet the same chance, which a plain remainder
    // would not do for every alphabet size.
    s.push_back(RANDOM_STRING_ALPHABET[RandomBelow(RANDOM_STRING_ALPHABET.size(), "GenerateRandomString")]);
  }
  return s;
}

// max itself is never returned: 5 and 8 give 5, 6 or 7. An empty or reversed range gives min,
// which also keeps 0 away from RandomBelow.
int64_t GenerateRandomNumber(int64_t min, int64_t max) {
  if (max <= min) return min;
  // Unsigned subtraction stays correct where the signed difference would overflow, as from
  // INT64_MIN to INT64_MAX.
  uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
  return static_cast<int64_t>(static_cast<uint64_t>(min) + RandomBelow(span, "GenerateRandomNumber"));
}

// ---- Hex ----

std::string ToHex(ByteView data) { return HexOf(data.data(), data.size()); }

// Strict where DecodeKey is lenient: an odd length or a single bad digit fails the whole text.
Result<Bytes> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return Fail(4100, "encoding/hex: odd length hex string");
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(hex[2 * i]);
    int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // Names the first bad character of the pair: "4g" reports 0x67.
      char bad = hi < 0 ? hex[2 * i] : hex[2 * i + 1];
      return Fail(4100, fmt::format("encoding/hex: invalid byte: {:#x}", static_cast<unsigned char>(bad)));
    }
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// The text must match the buffer exactly, two digits per byte. When a bad digit makes it return
// false, the bytes before that pair have already been written.
bool DecodeHexInto(std::string_view hex, std::span<uint8_t> out) {
  if (hex.size() != 2 * out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// ---- Conversions ----

double RoundFloat(double value, int places) {
  double p = std::pow(10.0, places);
  // Halves round away from zero. 1.23456 to 2 places goes through 123.456 and 123 to 1.23.
  return std::round(value * p) / p;
}

// An amount counts hundred-millionths, so 150000000 becomes 1.5.
double GetBalanceFloat(uint64_t amount) { return RoundFloat(static_cast<double>(amount) / 1e8, 8); }

// Places count from 1 at the units. For 5073 and place 2, lower is 10, the remainder by 100 is 73,
// and the digit is 7. A 64-bit number has at most 20 digits, so other places give 0.
uint64_t GetDigit(uint64_t number, int place) {
  if (place < 1 || place > 20) return 0;
  uint64_t lower = 1;
  for (int i = 1; i < place; ++i) lower *= 10;
  uint64_t rest = number;
  if (place < 20) rest = number % (lower * 10);  // 10^20 does not fit: every number is below it
  return rest / lower;
}

int64_t GetTotalIterations(int64_t count, int64_t batchSize) {
  if (batchSize <= 0 || count <= 0) return 0;
  // Rounds the number of batches up without adding to count first, which could overflow. 450 items
  // in batches of 200 make 3 batches and a result of 75.
  return (count / batchSize + (count % batchSize != 0 ? 1 : 0)) * 25;
}

// Highest byte first: 0x01020304 becomes 01 02 03 04.
std::array<uint8_t, 4> ExplodeSn(uint32_t sn) {
  return {static_cast<uint8_t>(sn >> 24), static_cast<uint8_t>(sn >> 16), static_cast<uint8_t>(sn >> 8),
          static_cast<uint8_t>(sn)};
}

// Keeps the low 24 bits only, highest byte first; GetUint24 reads this form back.
std::array<uint8_t, 3> ExplodeSnOld(uint32_t sn) {
  return {static_cast<uint8_t>(sn >> 16), static_cast<uint8_t>(sn >> 8), static_cast<uint8_t>(sn)};
}

std::array<uint8_t, 8> ExplodeUint64(uint64_t v) {
  std::array<uint8_t, 8> b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return b;
}

uint32_t GetUint24(ByteView data) {
  // Input that is too short gives 0, which a caller cannot tell from a stored zero; bytes after
  // the third are ignored.
  if (data.size() < 3) return 0;
  return (uint32_t{data[0]} << 16) | (uint32_t{data[1]} << 8) | data[2];
}

int CountBits(uint32_t v) { return std::popcount(v); }

// Rounds up to units of 1024 bytes: 1024 gives 1 and 1025 gives 2. A length of 0 still gives 1,
// because the division truncates towards zero.
int64_t GetUDPPacketCount(int64_t length) { return (length - 1) / 1024 + 1; }

bool IsUncensored(uint32_t sn) { return sn == 26000 || sn == 26011 || sn == 26012; }

bool IsCollection(std::string_view name) {
  return !name.empty() && name.front() == '@' && name.find('-') != std::string_view::npos;
}

// Replaces one character by another, so the length stays the same: "a/b.c" becomes "a-b-c".
std::string FixTag(std::string_view tag) {
  std::string s(tag);
  // A NUL would end the file name the tag is put into: it becomes "-" like a "/".
  for (char& c : s) {
    if (c == '/' || c == '.' || c == '\\' || c == '\0') c = '-';
  }
  return s;
}

// ---- Process ----

Result<std::string> ExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(4097, std::strerror(errno));
    // readlink cuts a long path without an error and adds no terminator. A result that fills the
    // buffer may therefore be cut, and is read again into one twice as large.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// ---- Base64 ----

namespace {
// The padding sign "=" also gives -1, so both base64 readers have to treat it separately.
int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

// Padding may stand only at the end of the last group: "QQ==" and "QUI=" pass, "QQ=A" does not.
// Empty text is refused here, although DecodeStdBase64 turns it into no bytes.
bool IsStdBase64(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return false;
  const size_t last = s.size() - 4;
  for (size_t i = 0; i < last; i++)
    if (B64Value(s[i]) < 0) return false;
  const bool a0 = B64Value(s[last]) >= 0, a1 = B64Value(s[last + 1]) >= 0;
  const bool a2 = B64Value(s[last + 2]) >= 0, a3 = B64Value(s[last + 3]) >= 0;
  if (!a0 || !a1) return false;
  if (a2 && a3) return true;
  if (a2 && s[last + 3] == '=') return true;
  return s[last + 2] == '=' && s[last + 3] == '=';
}

Result<Bytes> DecodeStdBase64(std::string_view s) {
  if (s.size() % 4 != 0) return Fail(4122, "illegal base64 data: length is not a multiple of 4");
  Bytes out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      const char c = s[i + k];
      // "=" is accepted only in the last group, as its fourth character, or as its third when the
      // fourth is "=" too. It counts as six zero bits.
      if (c == '=' && i + 4 == s.size() && k >= 2 && (k == 3 || s[i + 3] == '=')) {
        v[k] = 0;
        pad++;
        continue;
      }
      v[k] = B64Value(c);
      if (v[k] < 0 || pad > 0) return Fail(4122, fmt::format("illegal base64 data at input byte {}", i + k));
    }
    // Four values of 6 bits make 24 bits, or three bytes. "QUI=" gives 16, 20, 8 and 0, hence
    // 0x414200; with one pad the last byte is dropped, leaving 41 42.
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(uint8_t(n >> 16));
    if (pad < 2) out.push_back(uint8_t(n >> 8));
    if (pad < 1) out.push_back(uint8_t(n));
  }
  return out;
}

std::string EncodeStdBase64(ByteView data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact final size: 4 bytes make two groups, so 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t n = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | uint32_t(data[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // One leftover byte gives two characters and "==", two give three characters and "=". The single
  // byte 0x41 becomes "QQ==".
  if (const size_t rest = data.size() - i; rest > 0) {
    uint32_t n = uint32_t(data[i]) << 16;
    if (rest == 2) n |= uint32_t(data[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace zm::utils
