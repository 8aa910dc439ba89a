/*
 * Stores a secret as 25 parts on the servers and later rebuilds it from what they return. Both Run
 * methods take the same path: health check, size check, one exchange, then a quorum check on the
 * replies that the success function has sorted. Posting needs nothing beyond the quorum, while
 * fetching passes the reply bodies to CombineKey, which votes on the coin and then gathers the
 * parts.
 */
#include "novka/keydeposit.hpp"

#include <algorithm>
#include <map>

#include "config/config.hpp"
#include "novka/blocks.hpp"
#include "novka/cmdkit.hpp"
#include "utils/utils.hpp"

namespace zm::novka {

namespace {

constexpr uint8_t kGroup = 4;
constexpr uint8_t kPostKey = 41;
constexpr uint8_t kGetKey = 42;
constexpr size_t kBlock = 128;
constexpr size_t kAnswer = 9;

// Status 250 is the one status that counts as a pass here. With keep set, the reply body travels
// in the std::any to CombineKey; a post has nothing to read back and returns an empty one.
std::pair<int, std::any> On250(const Context& ctx, const packet::Response& r, bool keep) {
  if (r.Header.Status == 250) return {zelmark::StatusPass, keep ? std::any(r.Data) : std::any{}};
  logger::L(ctx).Errorf("Novka{} Invalid Status {}", r.Header.NovkaID, r.Header.Status);
  return {zelmark::StatusError, {}};
}

}  // namespace

PostKey NewPostKey(tasks::ProgressChan p) { return NewCommand<PostKey>(std::move(p)); }
GetKey NewGetKey(tasks::ProgressChan p) { return NewCommand<GetKey>(std::move(p)); }

// The layout is key id, 16 zero bytes, denomination, serial number, the 128-byte block, offset and
// part length. Offset plus part size must be at most 128, which Run ensures. With a 10-byte part
// at offset 7, block bytes 7 to 16 hold the part, the rest stay zero, and the last two bytes are 7
// and 10.
packet::Bytes PostKeyBody(const packet::Bytes& keyID, uint8_t denomination, uint32_t sn, const packet::Bytes& part,
                          uint8_t offset) {
  packet::Bytes b = keyID;
  b.resize(b.size() + 16, 0);
  b.push_back(denomination);
  PutU32(b, sn);
  // Taken before the resize, because afterwards size() is the end of the block and no longer its
  // start.
  const size_t block = b.size();
  b.resize(block + kBlock, 0);
  std::copy(part.begin(), part.end(), b.begin() + static_cast<std::ptrdiff_t>(block + offset));
  b.push_back(offset);
  b.push_back(static_cast<uint8_t>(part.size()));
  return b;
}

std::pair<int, std::any> PostKey::PostKeySuccessFunction(const Context& ctx, std::vector<Zelmark>&,
                                                         const packet::Response& r) const {
  return On250(ctx, r, false);
}

std::pair<int, std::any> GetKey::GetKeySuccessFunction(const Context& ctx, std::vector<Zelmark>&,
                                                       const packet::Response& r) const {
  return On250(ctx, r, true);
}

zm::Result<PostKeyOutput> PostKey::Run(const Context& ctx, uint8_t denomination, uint32_t sn, const packet::Bytes& keyID,
                                       const std::vector<packet::Bytes>& parts) {
  const auto& L = logger::L(ctx);
  L.Debugf("Posting keys for coin {:02x}:{}", denomination, sn);
  if (auto h = CheckHealthy(ctx); !h) return Fail(h.error());
  // The bodies below are built from parts[0] to parts[24], so a wrong count has to end the run
  // here.
  if (parts.size() != TOTAL_NOVKAS) {
    L.Errorf("{} key parts given, {} needed", parts.size(), TOTAL_NOVKAS);
    return Fail(4100, "A key must be given as 25 parts");
  }
  for (const auto& p : parts) {
    if (p.size() > kMaxKeyPart) {
      L.Errorf("A key part of {} bytes is longer than {}", p.size(), kMaxKeyPart);
      return Fail(4100, "A key part is too long");
    }
  }
  // The sum mirrors PostKeyBody and has to change with it: a 16-byte id gives 16 + 16 + 5 + 128 +
  // 2 = 167 bytes.
  if (auto f = CheckPayloadFits(ctx, keyID.size() + 16 + 5 + kBlock + 2); !f) return Fail(f.error());
  // One offset serves all 25 bodies. At 32, a part of the full 96 bytes ends exactly at the end of
  // the block.
  const auto offset = static_cast<uint8_t>(utils::GenerateRandomNumber(0, 32));
  L.Debugf("Generated offset {}", offset);

  std::vector<packet::Bytes> bodies;
  bodies.reserve(TOTAL_NOVKAS);
  for (int i = 0; i < TOTAL_NOVKAS; i++) bodies.push_back(PostKeyBody(keyID, denomination, sn, parts[i], offset));
  auto coin = TakeEncryptionCoin(ctx);
  auto results = Novka.SendRequest(ctx, ServerPackets(ctx, kGroup, kPostKey, bodies, coin ? &*coin : nullptr));
  // The request concerns no coins, so the generic reply handling gets an empty list.
  std::vector<Zelmark> none;
  auto g = ProcessGenericResponses(ctx, none, results, [this](const Context& c, std::vector<Zelmark>& cs, const packet::Response& r) {
    return PostKeySuccessFunction(c, cs, r);
  });
  if (auto q = RequireQuorum(ctx, g); !q) return Fail(q.error());
  L.Debug("Key posted");
  return PostKeyOutput{};
}

zm::Result<GetKeyOutput> GetKey::Run(const Context& ctx, const packet::Bytes& keyID) {
  const auto& L = logger::L(ctx);
  L.Debug("Fetching keys");
  if (auto h = CheckHealthy(ctx); !h) return Fail(h.error());
  if (auto f = CheckPayloadFits(ctx, keyID.size() + 21); !f) return Fail(f.error());
  packet::Bytes body = keyID;
  // These 21 zero bytes take the room that PostKeyBody gives to its 16 zeros, the denomination and
  // the serial number.
  body.resize(body.size() + 21, 0);
  auto coin = TakeEncryptionCoin(ctx);
  auto results = Novka.SendRequest(ctx, SameBodyPackets(ctx, kGroup, kGetKey, body, coin ? &*coin : nullptr));
  std::vector<Zelmark> none;
  auto g = ProcessGenericResponses(ctx, none, results, [this](const Context& c, std::vector<Zelmark>& cs, const packet::Response& r) {
    return GetKeySuccessFunction(c, cs, r);
  });
  if (auto q = RequireQuorum(ctx, g); !q) return Fail(q.error());
  L.Debug("Key fetch request finished");
  return CombineKey(ctx, g.Data);
}

// Works in two passes: the first parses the answers and counts votes for coins, the second
// collects the distinct parts. It fails with 4104 when no coin reaches 13 votes or when the
// distinct parts are not exactly four.
zm::Result<GetKeyOutput> GetKey::CombineKey(const Context& ctx, const std::vector<std::any>& data) {
  const auto& L = logger::L(ctx);
  struct Named {
    uint8_t den = 0;
    uint32_t sn = 0;
    packet::Bytes part;
  };
  std::array<std::optional<Named>, TOTAL_NOVKAS> answers;
  std::array<std::map<uint32_t, int>, kDenominationCount> votes;
  for (int i = 0; i < static_cast<int>(data.size()) && i < TOTAL_NOVKAS; i++) {
    const packet::Bytes* b = BodyOf(data[i]);
    if (!b) {
      L.Debugf("NOVKA{} returned no valid data", i);
      continue;
    }
    if (b->size() != kAnswer) {
      L.Debugf("NOVKA{} returned data of a wrong length: {}", i, b->size());
      continue;
    }
    const uint8_t* p = b->data();
    // The nine bytes are the denomination, the serial number with its high byte first, and the
    // part. Serial bytes 0, 0, 1, 2 give 258.
    Named n{p[0], uint32_t{p[1]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 8 | p[4], packet::Bytes(p + 5, p + 9)};
    L.Debugf("NOVKA{} names coin {:x}:{}", i, n.den, n.sn);
    // A negative index marks an unknown denomination and must not reach votes[k].
    const int k = DenominationIndex(n.den);
    if (k >= 0) {
      votes[k][n.sn]++;
    } else {
      L.Debugf("NOVKA{} Unknown denomination {:x}", i, n.den);
    }
    answers[i] = std::move(n);
  }
  GetKeyOutput out;
  bool found = false;
  for (int k = 0; k < kDenominationCount && !found; k++) {
    for (const auto& [sn, n] : votes[k]) {
      // Each server votes once, so two coins cannot both reach 13 (that would take 26 votes), and
      // the search order cannot change the winner.
      if (n >= 13) {
        out.Denomination = config::AllDenominations[k];
        out.Sn = sn;
        found = true;
        L.Debugf("Found {:x}:{}", out.Denomination, out.Sn);
        break;
      }
    }
  }
  if (!found) {
    L.Errorf("Failed to combine results from NOVKA servers");
    return Fail(4104, "Failed to combine results from NOVKA servers");
  }
  const packet::Bytes zeros(4, 0);
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    // Every server that sent a whole answer gives its part, also one that names another coin or
    // a code that is none: a fifth distinct part from any server fails the fetch.
    const auto& a = answers[i];
    if (!a) {
      L.Debugf("Skipping chunk {}", i);
      continue;
    }
    // Zeros count as no part: they neither fill one of the four places nor make a fifth.
    if (a->part == zeros) {
      L.Debug("Skipping all zeroes chunk");
      continue;
    }
    // Servers may return equal parts. Answers A, B, A, C, D leave A, B, C, D.
    if (std::find(out.KeyParts.begin(), out.KeyParts.end(), a->part) != out.KeyParts.end()) continue;
    out.KeyParts.push_back(a->part);
  }
  if (out.KeyParts.size() != 4) {
    L.Errorf("Failed to build the key from parts");
    return Fail(4104, "Failed to build the key from NOVKA servers");
  }
  L.Debug("Key fetched");
  return out;
}

}  // namespace zm::novka
