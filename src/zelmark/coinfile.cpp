// The format-9 coin file (32-byte header, bodies of 407 or 807 bytes, big-endian numbers), the
// older layout (read only), and the coin file names.
#include <array>
#include <charconv>

#include "config/config.hpp"
#include "utils/utils.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::zelmark {

namespace {

// Appends exactly n bytes decoded from hex: more are cut, fewer leave zeros.
Result<> PutHex(Bytes& out, std::string_view hex, size_t n) {
  // The usual case, exactly n bytes of hex, is decoded in place.
  const size_t at = out.size();
  out.resize(at + n);
  if (utils::DecodeHexInto(hex, std::span<uint8_t>(out).subspan(at))) return {};
  out.resize(at);
  auto b = utils::FromHex(hex);
  if (!b) return std::unexpected(b.error());
  size_t k = std::min(n, b->size());
  out.insert(out.end(), b->begin(), b->begin() + static_cast<std::ptrdiff_t>(k));
  out.insert(out.end(), n - k, 0);
  return {};
}

void PutU32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

uint32_t U32(ByteView b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | uint32_t(b[at + 3]);
}

std::string Hex(ByteView b, size_t at, size_t n) { return utils::ToHex(b.subspan(at, n)); }

AN Number(ByteView b, size_t at) {
  AN n;
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), n.size(), n.begin());
  return n;
}

Result<Bytes> Body(const Zelmark& c, bool withPans) {
  Bytes out;
  out.reserve(withPans ? BODY_SIZE_WITH_PANS : BODY_SIZE);
  out.push_back(c.SplitNumber);
  out.push_back(0);  // stripe number
  out.push_back(c.Denomination);
  PutU32(out, c.Sn);
  for (const auto& an : c.Ans) out.insert(out.end(), an.begin(), an.end());
  if (withPans)
    for (const auto& pan : c.Pans) out.insert(out.end(), pan.begin(), pan.end());
  return out;
}

Result<Bytes> Join(Result<Bytes> a, Result<Bytes> b) {
  if (!a) return a;
  if (!b) return b;
  a->insert(a->end(), b->begin(), b->end());
  return a;
}

}  // namespace

Result<Bytes> Zelmark::GetHeader() const {
  Bytes out;
  out.reserve(HEADER_SIZE);
  out.push_back(FormatType);
  out.push_back(1);  // network id
  out.push_back(static_cast<uint8_t>(CoinID >> 8));
  out.push_back(static_cast<uint8_t>(CoinID));
  out.push_back(0);
  out.push_back(EncryptionType);
  out.push_back(0);
  out.push_back(1);  // one coin
  if (auto r = PutHex(out, PasswordHash, 7); !r) return std::unexpected(r.error());
  out.push_back(static_cast<uint8_t>(Flags));
  if (auto r = PutHex(out, ReceiptID, 16); !r) return std::unexpected(r.error());
  return out;
}

Result<Bytes> Zelmark::GetContentData() const { return Body(*this, false); }
Result<Bytes> Zelmark::GetContentDataWithPans() const { return Body(*this, true); }
Result<Bytes> Zelmark::GetData() const { return Join(GetHeader(), GetContentData()); }
Result<Bytes> Zelmark::GetDataWithPans() const { return Join(GetHeader(), GetContentDataWithPans()); }

Result<std::vector<Zelmark>> NewFromBinary(const Context& ctx, ByteView data) {
  const uint64_t size = data.size();
  if (size <= HEADER_SIZE) return Fail(4138, "Wrong size of the body/header");
  if (data[0] != 9) return Fail(4143, "Unsupported format type");
  if (size < BODY_SIZE) return Fail(4138, "Coin body is too small");
  logger::L(ctx).Debugf("Got body size {} (header size {}) bytes", size, HEADER_SIZE);
  if (data[1] != 1) return Fail(4141, "Unsupported TesselID");
  uint16_t coinID = static_cast<uint16_t>((data[2] << 8) | data[3]);
  if (coinID != config::COIN_ID.load()) return Fail(4142, "Unsupported CoinID");
  if (data[5] != 0) return Fail(4140, "Unsupported Encryption Type");
  const uint64_t count = (uint64_t(data[6]) << 8) | data[7];
  if (count == 0) return Fail(4139, "The file doesn't set the number of coins");
  if (count > 1) logger::L(ctx).Debugf("There are {} coins in the file", count);
  else logger::L(ctx).Debug("There is 1 coin in the file");
  const uint64_t rest = size - HEADER_SIZE;
  uint64_t bodySize;
  if (rest == count * BODY_SIZE) bodySize = BODY_SIZE;
  else if (rest == count * BODY_SIZE_WITH_PANS) bodySize = BODY_SIZE_WITH_PANS;
  else return Fail(4139, "Coin body must be 407 or 807 bytes");

  const std::string passwordHash = Hex(data, 8, 7);
  const uint32_t flags = data[15];
  const std::string receiptID = Hex(data, 16, 16);
  std::vector<Zelmark> coins;
  coins.reserve(count);
  for (uint64_t i = 0; i < count; i++) {
    const uint64_t at = HEADER_SIZE + i * bodySize;  // within size: checked above
    ByteView b = data.subspan(at, bodySize);
    const uint8_t dn = b[2];
    if (!IsValidDenomination(dn)) return Fail(4168, fmt::format("Coin idx {} has invalid denomination", i));
    Zelmark c = NewWithoutNumbers(coinID, dn, U32(b, 3), "");
    c.EncryptionType = 0;
    c.Flags = flags;
    c.PasswordHash = passwordHash;
    c.ReceiptID = receiptID;
    c.SplitNumber = b[0];
    c.StripeNumber = b[1];
    for (int k = 0; k < TOTAL_NOVKAS; k++) c.Ans[k] = Number(b, 7 + 16 * k);
    if (bodySize == BODY_SIZE_WITH_PANS)
      for (int k = 0; k < TOTAL_NOVKAS; k++) c.Pans[k] = Number(b, 407 + 16 * k);
    coins.push_back(std::move(c));
  }
  return coins;
}

Result<Zelmark> NewFromOldBinary(const Context& ctx, ByteView header, ByteView body) {
  if (header.size() != OLD_HEADER_SIZE || body.size() < OLD_BODY_SIZE) return Fail(4138, "Wrong size of the body/header");
  if (header[0] != 0) return Fail(4143, "Unsupported format type");
  if (header[3] != 1) return Fail(4142, "Unsupported CoinID");
  const uint32_t sn = (uint32_t(body[0]) << 16) | (uint32_t(body[1]) << 8) | body[2];
  if (sn == 0) return Fail(4144, fmt::format("Invalid serial Number {}", sn));
  Zelmark c = NewWithoutNumbers(config::COIN_ID.load(), 0, sn, "");
  for (int k = 0; k < TOTAL_NOVKAS; k++) c.Ans[k] = Number(body, 16 + 16 * k);
  c.SplitNumber = 2;
  logger::L(ctx).Debugf("Coin {}", sn);
  return c;
}

std::pair<std::string, std::string> Zelmark::GetWholeSat() const { return GetWholeSatFor(Denomination); }

std::string Zelmark::GetIntName() const {
  auto [whole, sat] = GetWholeSat();
  return fmt::format("{}.{}.BTC.{}.{}.extra.{}.{}.bin", whole, sat, GetPownString(), Sn, Price, GroupName);
}

std::string Zelmark::GetExportName(std::string_view tag) const {
  auto [whole, sat] = GetWholeSat();
  return fmt::format("{}.{}.BTC.{}.{}.{}.bin", whole, sat, GetPownString(), Sn, tag);
}

IntNameParts SplitIntName(std::string_view name) {
  IntNameParts out;
  for (size_t start = 0;;) {
    const size_t dot = name.find('.', start);
    if (out.count < out.parts.size())
      out.parts[out.count] = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    out.count++;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

Result<uint8_t> GetDenominationFromIntName(std::string_view name) {
  return GetDenominationFromIntName(name, SplitIntName(name));
}

Result<uint8_t> GetDenominationFromIntName(std::string_view name, const IntNameParts& split) {
  // Called for every file of every folder walked: the whole and fraction texts of the
  // denominations are made once.
  const auto& parts = split.parts;
  auto fail = [&](const char* what) -> Result<uint8_t> { return Fail(4168, what + std::string(name)); };
  if (split.count != parts.size()) return fail("Failed to parse name ");
  if (parts[2] != "BTC") return fail("Incorrect format ");
  static const auto texts = [] {
    std::array<std::pair<std::string, std::string>, 256> t;
    for (uint8_t dn = 248; dn != 0; dn++) t[dn] = GetWholeSatFor(dn);
    for (uint8_t dn = 0; dn <= 6; dn++) t[dn] = GetWholeSatFor(dn);
    return t;
  }();
  if (parts[0] == "0") {
    for (uint8_t dn = 248; dn != 0; dn++)
      if (texts[dn].second == parts[1]) return dn;
    return fail("Failed to parse satoshi for name ");
  }
  if (parts[1] != "00_000_000") return fail("Failed to parse the whole and satoshi for name ");
  for (uint8_t dn = 0; dn <= 6; dn++)
    if (texts[dn].first == parts[0]) return dn;
  return fail("Failed to parse the whole for name ");
}

}  // namespace zm::zelmark
