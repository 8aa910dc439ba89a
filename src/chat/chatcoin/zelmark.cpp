#include "chat/chatcoin/zelmark.hpp"

#include <fmt/format.h>

#include "utils/utils.hpp"

namespace zm::chat::chatcoin {

const std::map<uint8_t, int> bin2status = {
    {0x0, StatusUntried}, {0xA, StatusPass}, {0xD, StatusNoResponse}, {0xE, StatusError}, {0xF, StatusFail}};

namespace {

const std::string kZeroAn(32, '0');

uint8_t CodeOf(int status) {
  switch (status) {
    case StatusUntried: return 0x0;
    case StatusPass: return 0xA;
    case StatusError: return 0xE;
    case StatusFail: return 0xF;
    case StatusNoResponse: return 0xD;
    default: return 0xE;
  }
}

int StatusOf(uint8_t code) {
  auto it = bin2status.find(code);
  return it == bin2status.end() ? StatusError : it->second;
}

// Exactly n bytes of lower- or upper-case hex; anything else would give a file that never loads
// again, so the writer refuses it.
Result<std::vector<uint8_t>> HexField(std::string_view what, const std::string& hex, size_t n) {
  if (hex.size() != 2 * n) return Fail(4100, fmt::format("Invalid {}: {} hex digits expected", what, 2 * n));
  auto b = utils::FromHex(hex);
  if (!b) return Fail(b.error());
  return std::vector<uint8_t>(b->begin(), b->end());
}

}  // namespace

char StatusLetter(int status) {
  switch (status) {
    case StatusUntried: return 'u';
    case StatusPass: return 'p';
    case StatusError: return 'e';
    case StatusFail: return 'f';
    case StatusNoResponse: return 'n';
    default: return '?';
  }
}

Zelmark NewFromData(uint32_t sn) {
  Zelmark z;
  z.Sn = sn;
  z.Ans.fill(kZeroAn);
  z.Pans.fill(kZeroAn);
  z.receiptId = kZeroAn;
  z.passwordHash = std::string(18, '0');
  return z;
}

Result<std::vector<uint8_t>> Zelmark::GetHeader() const {
  std::vector<uint8_t> h(kHeaderSize, 0);
  h[0] = formatType;
  h[1] = tesselId;
  h[2] = coinID1;
  h[3] = coinID2;
  h[4] = splitNumber;
  h[5] = encryptionType;
  auto ph = HexField("password hash", passwordHash, 9);
  if (!ph) return Fail(ph.error());
  std::copy(ph->begin(), ph->end(), h.begin() + 6);
  h[15] = flags;
  auto rid = HexField("receipt id", receiptId, 16);
  if (!rid) return Fail(rid.error());
  std::copy(rid->begin(), rid->end(), h.begin() + 16);
  return h;
}

Result<std::vector<uint8_t>> Zelmark::GetContentData() const {
  if (Sn == 0 || Sn > 0xFFFFFF) return Fail(4100, fmt::format("Invalid serial number {}", Sn));
  std::vector<uint8_t> b;
  b.reserve(kBodySize);
  b.push_back(static_cast<uint8_t>(Sn >> 16));
  b.push_back(static_cast<uint8_t>(Sn >> 8));
  b.push_back(static_cast<uint8_t>(Sn));
  auto powns = EncodeBinaryPowns();
  b.insert(b.end(), powns.begin(), powns.end());
  for (int i = 0; i < kServers; i++) {
    auto an = HexField(fmt::format("authenticity number {}", i), Ans[static_cast<size_t>(i)], 16);
    if (!an) return Fail(an.error());
    b.insert(b.end(), an->begin(), an->end());
  }
  return b;
}

Result<std::vector<uint8_t>> Zelmark::GetData() const {
  auto h = GetHeader();
  if (!h) return Fail(h.error());
  auto b = GetContentData();
  if (!b) return Fail(b.error());
  h->insert(h->end(), b->begin(), b->end());
  return h;
}

std::array<uint8_t, 13> Zelmark::EncodeBinaryPowns() const {
  std::array<uint8_t, 13> out{};
  for (int k = 0; k < 13; k++) {
    uint8_t hi = CodeOf(Statuses[static_cast<size_t>(2 * k)]);
    uint8_t lo = k < 12 ? CodeOf(Statuses[static_cast<size_t>(2 * k + 1)]) : 0;
    out[static_cast<size_t>(k)] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

Result<> Zelmark::SetStatusesFromPownString() {
  if (PownString.size() != static_cast<size_t>(kServers)) return Fail(4137, "Invalid Pownstring");
  for (int i = 0; i < kServers; i++) {
    int s = StatusUntried;
    switch (PownString[static_cast<size_t>(i)]) {
      case 'p': s = StatusPass; break;
      case 'e': s = StatusError; break;
      case 'f': s = StatusFail; break;
      case 'n': s = StatusNoResponse; break;
      default: break;
    }
    Statuses[static_cast<size_t>(i)] = s;
  }
  return {};
}

void Zelmark::SetPownString() {
  PownString.clear();
  for (int s : Statuses) PownString += StatusLetter(s);
}

void Zelmark::Grade() {
  passed = 0;
  failed = 0;
  for (int s : Statuses) {
    passed += s == StatusPass;
    failed += s == StatusFail;
  }
  if (passed >= 14) {
    gradeStatus = failed == 0 ? GradeAuthentic : GradeFracked;
  } else {
    gradeStatus = failed >= 12 ? GradeCounterfeit : GradeLimbo;
  }
}

std::string Zelmark::GetGradeStatusString() const {
  switch (gradeStatus) {
    case GradeUnknown: return "Unknown";
    case GradeAuthentic: return "Authentic";
    case GradeFracked: return "Fracked";
    case GradeCounterfeit: return "Counterfeit";
    case GradeLimbo: return "Limbo";
    default: return "?";
  }
}

std::string Zelmark::String() const { return fmt::format("{}:{}", Sn, PownString); }

Result<Zelmark> NewFromBinary(const Context& ctx, std::span<const uint8_t> header, std::span<const uint8_t> body) {
  const auto& L = logger::L(ctx);
  if (header.size() != kHeaderSize) return Fail(4138, fmt::format("Header is not {} bytes", kHeaderSize));
  if (body.size() != kBodySize && body.size() != kBodyWithPansSize) return Fail(4139, "Coin body must be 416 or 816 bytes");
  const bool pans = body.size() == kBodyWithPansSize;
  L.Debugf("Got body size {} (header size {}) bytes with pans {}", body.size(), header.size(), pans);
  if (header[1] != 0) return Fail(4130, "Unsupported TesselID");
  if (header[5] != 0) return Fail(4140, "Unsupported Encryption Type");
  Zelmark z = NewFromData(0);
  z.Sn = utils::GetUint24(body.subspan(0, 3));
  if (z.Sn == 0) return Fail(4144, "Invalid serial Number");
  for (int k = 0; k < 13; k++) {
    uint8_t b = body[3 + static_cast<size_t>(k)];
    z.Statuses[static_cast<size_t>(2 * k)] = StatusOf(static_cast<uint8_t>(b >> 4));
    if (k < 12) z.Statuses[static_cast<size_t>(2 * k + 1)] = StatusOf(static_cast<uint8_t>(b & 0x0F));
  }
  for (int i = 0; i < kServers; i++) {
    z.Ans[static_cast<size_t>(i)] = utils::ToHex(body.subspan(16 + 16 * static_cast<size_t>(i), 16));
    if (pans) z.Pans[static_cast<size_t>(i)] = utils::ToHex(body.subspan(416 + 16 * static_cast<size_t>(i), 16));
  }
  z.formatType = header[0];
  z.tesselId = header[1];
  z.coinID1 = header[2];
  z.coinID2 = header[3];
  z.splitNumber = header[4];
  z.encryptionType = header[5];
  z.passwordHash = utils::ToHex(header.subspan(6, 9));
  z.flags = header[15];
  z.receiptId = utils::ToHex(header.subspan(16, 16));
  z.SetPownString();
  z.Grade();
  L.Debugf("Got coin {}: {}, {}", z.Sn, z.PownString, z.GetGradeStatusString());
  return z;
}

Result<Zelmark> NewFromFileData(const Context& ctx, std::span<const uint8_t> data) {
  if (data.size() < kHeaderSize) return Fail(4138, fmt::format("Header is not {} bytes", kHeaderSize));
  return NewFromBinary(ctx, data.subspan(0, kHeaderSize), data.subspan(kHeaderSize));
}

}  // namespace zm::chat::chatcoin
