#include "packet/packet.hpp"

#include <mutex>

#include <openssl/rand.h>

#include "config/config.hpp"
#include "utils/constants.hpp"
#include "utils/utils.hpp"

namespace zm::packet {

namespace {

std::mutex g_challengeMu;
ChallengeSource g_challengeSource;  // guarded by g_challengeMu; empty = cryptographic source

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void SetEchoBytes(RequestHeader& h) {
  h.NO.fill(0);
  h.NO[6] = utils::ECHO_BYTES[0];
  h.NO[7] = utils::ECHO_BYTES[1];
}

}  // namespace

std::array<uint8_t, kRequestHeaderSize> RequestHeader::Encode() const {
  std::array<uint8_t, kRequestHeaderSize> b{};
  b[0] = VR;
  b[1] = SP;
  b[2] = DA;
  b[3] = SH;
  b[4] = CG;
  b[5] = CM;
  Put16(&b[6], ID);
  b[8] = PL;
  Put16(&b[9], AP);
  b[11] = CP;
  b[12] = TR;
  b[13] = AI;
  Put16(&b[14], RE);
  b[16] = EN;
  b[17] = DE;
  Put32(&b[18], SN);
  Put16(&b[22], BL);
  std::copy(NO.begin(), NO.end(), b.begin() + 24);
  return b;
}

Bytes GetCorruptedChallenge() { return Bytes(kChallengeSize, 0xFF); }
Bytes GetSignature() { return Bytes{kTrailerByte, kTrailerByte}; }

void SetChallengeSource(ChallengeSource src) {
  std::lock_guard g(g_challengeMu);
  g_challengeSource = std::move(src);
}

std::optional<Bytes> MakeChallenge() {
  std::array<uint8_t, kChallengePatternSize> pattern{};
  bool ok;
  {
    std::lock_guard g(g_challengeMu);
    if (g_challengeSource) {
      ok = g_challengeSource(std::span<uint8_t, kChallengePatternSize>(pattern));
    } else {
      ok = RAND_bytes(pattern.data(), static_cast<int>(pattern.size())) == 1;
    }
  }
  if (!ok) return std::nullopt;
  Bytes c(pattern.begin(), pattern.end());
  uint32_t crc = utils::CalcCrc32(pattern);
  c.resize(kChallengeSize);
  Put32(&c[kChallengePatternSize], crc);
  return c;
}

std::string HexEncode(std::span<const uint8_t> b) { return utils::ToHex(b); }

RequestPacket NewRequestPacketCommon(const Context& ctx, int idx, uint8_t group, uint8_t command,
                                     std::span<const uint8_t> payload, std::optional<std::span<const uint8_t>> lockerKey,
                                     const zelmark::Zelmark* encryptionCoin, uint8_t shard) {
  RequestPacket p;
  RequestHeader& h = p.Header;
  h.VR = 1;
  h.DA = static_cast<uint8_t>(idx);
  h.SH = shard;
  h.CG = group;
  h.CM = command;
  h.ID = config::COIN_ID.load();
  h.PL = 1;
  h.EN = kEncryptionNone;
  SetEchoBytes(h);

  auto challenge = MakeChallenge();
  if (!challenge) {
    // Without a fresh challenge the request cannot prove anything about its reply.
    logger::L(ctx).Warnf("Failed to make the request challenge: {}", "the random source failed");
    p.BuildError = perror::New(4100, "Failed to generate the request challenge");
    p.Challenge = GetCorruptedChallenge();
    p.Data = GetCorruptedChallenge();
    return p;
  }
  p.Challenge = *challenge;

  Bytes body = p.Challenge;
  body.insert(body.end(), payload.begin(), payload.end());

  std::optional<zelmark::Zelmark> coin;
  // The cipher's key: the coin's number for this server, or the whole locker key.
  utils::ByteView cipherKey;
  if (config::ENCRYPTION_DISABLED.load()) {
    // clear body, whatever coin or key was passed
  } else if (lockerKey) {
    const auto& key = *lockerKey;
    if (key.size() < 5) {
      // Too short to name a one-off coin: this request is refused rather than sent clear.
      logger::L(ctx).Errorf("Locker key is too short: {} bytes", key.size());
      p.BuildError = perror::New(4100, "Locker key is too short");
      p.Data = body;
      p.Data.insert(p.Data.end(), {kTrailerByte, kTrailerByte});
      h.BL = static_cast<uint16_t>(p.Data.size() & 0xFFFF);
      return p;
    }
    uint32_t sn = uint32_t(key[1]) << 24 | uint32_t(key[2]) << 16 | uint32_t(key[3]) << 8 | uint32_t(key[4]);
    coin = zelmark::NewFromData(config::COIN_ID.load(), key[0], sn, "");
    if (idx >= 0 && idx < zelmark::TOTAL_NOVKAS) {
      auto& an = coin->Ans[idx];
      an.fill(0);
      std::copy_n(key.begin(), std::min(key.size(), an.size()), an.begin());
      cipherKey = key;
    }
    h.EN = kEncryptionLocker;
    logger::L(ctx).Debugf("Using locker key as an encryption coin {:x}:{}", coin->Denomination, coin->Sn);
  } else if (encryptionCoin) {
    coin = *encryptionCoin;
    if (idx >= 0 && idx < zelmark::TOTAL_NOVKAS) cipherKey = coin->Ans[idx];
    h.EN = kEncryptionCoin;
    logger::L(ctx).Debugf("Using encryption coin {:x}:{}", coin->Denomination, coin->Sn);
  }

  if (coin) {
    p.SavedEncryptionCoin = *coin;
    auto enc = utils::EncryptWithKey(ctx, cipherKey, coin->Sn, body);
    if (!enc) {
      logger::L(ctx).Warnf("Failed to encrypt body: {}", enc.error().Message);
      p.Data = GetCorruptedChallenge();
      h.BL = 0;
      h.DE = 0;
      h.SN = 0;
      return p;
    }
    body = std::move(*enc);
    h.DE = coin->Denomination;
    h.SN = coin->Sn;
    auto nonce = utils::GetNonce(ctx, coin->Sn);
    std::copy(nonce.begin(), nonce.begin() + 8, h.NO.begin());
  }

  body.push_back(kTrailerByte);
  body.push_back(kTrailerByte);
  p.Data = std::move(body);
  h.BL = static_cast<uint16_t>(p.Data.size() & 0xFFFF);
  return p;
}

RequestPacket NewRequestPacket(const Context& ctx, int idx, uint8_t group, uint8_t command, std::span<const uint8_t> payload,
                               const zelmark::Zelmark* encryptionCoin) {
  return NewRequestPacketCommon(ctx, idx, group, command, payload, std::nullopt, encryptionCoin, 0);
}

RequestPacket NewRequestPacketWithShard(const Context& ctx, int idx, uint8_t group, uint8_t command,
                                        std::span<const uint8_t> payload, const zelmark::Zelmark* encryptionCoin,
                                        uint8_t shard) {
  return NewRequestPacketCommon(ctx, idx, group, command, payload, std::nullopt, encryptionCoin, shard);
}

RequestPacket NewRequestPacketLockerEncryption(const Context& ctx, int idx, uint8_t group, uint8_t command,
                                               std::span<const uint8_t> payload, std::span<const uint8_t> lockerKey) {
  return NewRequestPacketCommon(ctx, idx, group, command, payload, lockerKey, nullptr, 0);
}

Result<Bytes> SerializePacket(const Context& ctx, const RequestPacket& p, const LineWriter& lw) {
  auto here = std::source_location::current();
  if (p.BuildError) {
    lw.Write(ctx, logger::Level::Error, here, fmt::format("Request was not built: {}", p.BuildError->Message));
    return Fail(*p.BuildError);
  }
  if (p.Data.size() > kMaxRequestBody) {
    lw.Write(ctx, logger::Level::Error, here,
             fmt::format("Request body of {} bytes does not fit the length field", p.Data.size()));
    return Fail(4100, fmt::format("Request body is too large: {} bytes", p.Data.size()));
  }
  auto hdr = p.Header.Encode();
  Bytes out;
  out.reserve(kRequestHeaderSize + p.Data.size());
  out.insert(out.end(), hdr.begin(), hdr.end());
  out.insert(out.end(), p.Data.begin(), p.Data.end());
  return out;
}

Result<Response> ParseResponse(const Context& ctx, int idx, const RequestPacket& p,
                               std::span<const uint8_t, kResponseHeaderSize> b, const LineWriter& lw) {
  auto here = std::source_location::current();
  lw.Write(ctx, logger::Level::Debug, here, "Parsing response header");
  if (static_cast<int>(b[0]) != idx) {
    lw.Write(ctx, logger::Level::Error, here, fmt::format("Invalid rIdx returned {} for us", b[0]));
    return Fail(4167, "Invalid NOVKA Index");
  }
  if (b[6] != p.Header.NO[6] || b[7] != p.Header.NO[7]) {
    lw.Write(ctx, logger::Level::Error, here,
             fmt::format("Echo bytes mismatch {:x},{:x} vs returned {:x},{:x}", p.Header.NO[6], p.Header.NO[7], b[6], b[7]));
    return Fail(4167, "Echo bytes mismatch");
  }
  uint32_t size = uint32_t(b[9]) << 16 | uint32_t(b[10]) << 8 | uint32_t(b[11]);
  lw.Write(ctx, logger::Level::Debug, here, fmt::format("The body is declared to be {} bytes", size));
  if (size == 1) {
    lw.Write(ctx, logger::Level::Error, here, "Body is too small");
    return Fail(4167, "Body is too small");
  }
  Response r;
  r.Header.BodySize = size;
  r.Header.NovkaID = b[0];
  r.Header.Status = b[2];
  r.Header.ExecutionTime = uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | uint32_t(b[15]);
  std::copy(b.begin() + 16, b.end(), r.Header.Hash.begin());
  r.Data.resize(size);
  return r;
}

Result<> Response::Decrypt(const Context& ctx, const zelmark::Zelmark& coin) {
  int idx = Header.NovkaID;
  logger::L(ctx).Debugf("Decrypting response with coin {:x}:{} for NOVKA{}", coin.Denomination, coin.Sn, idx);
  utils::ByteView key;
  if (idx < zelmark::TOTAL_NOVKAS) key = coin.Ans[idx];
  auto dec = utils::EncryptWithKey(ctx, key, coin.Sn, Data);
  if (!dec) {
    logger::L(ctx).Errorf("{}", dec.error().Message);
    return Fail(dec.error());
  }
  Data = std::move(*dec);
  return {};
}

Result<> ValidateChallenge(const Context& ctx, int idx, const RequestPacket& p, std::span<const uint8_t> hash,
                           const LineWriter& lw) {
  auto here = std::source_location::current();
  if (hash.empty()) return {};
  if (p.Header.EN == kEncryptionCoin || p.Header.EN == kEncryptionLocker) {
    const auto* coin = p.SavedEncryptionCoin ? &*p.SavedEncryptionCoin : nullptr;
    const zelmark::AN* key = (coin && idx >= 0 && idx < zelmark::TOTAL_NOVKAS) ? &coin->Ans[idx] : nullptr;
    if (!key) {
      lw.Write(ctx, logger::Level::Error, here,
               fmt::format("Failed to decode AN for encryption coin {:x}:{}", coin ? coin->Denomination : 0,
                           coin ? coin->Sn : 0));
      return Fail(4100, "Invalid authenticity number length");
    }
    bool ok = hash.size() >= kChallengeSize && p.Challenge.size() >= kChallengeSize;
    for (size_t i = 0; ok && i < kChallengeSize; i++) ok = hash[i] == ((*key)[i] ^ p.Challenge[i]);
    if (!ok) {
      lw.Write(ctx, logger::Level::Error, here, "Hash challenge does not match (with encryption)");
      return Fail(4167, "Hash challenge does not match");
    }
  } else {
    bool ok = hash.size() >= kChallengeSize && p.Data.size() >= kChallengeSize;
    for (size_t i = 0; ok && i < kChallengeSize; i++) ok = hash[i] == p.Data[i];
    if (!ok) {
      lw.Write(ctx, logger::Level::Error, here, "Hash challenge does not match (no encryption)");
      return Fail(4167, "Hash challenge does not match");
    }
  }
  lw.Write(ctx, logger::Level::Debug, here, "Hash validated");
  return {};
}

}  // namespace zm::packet
