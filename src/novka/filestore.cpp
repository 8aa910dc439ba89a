#include "novka/filestore.hpp"

#include <map>
#include <set>

#include "novka/cmdkit.hpp"
#include "novka/serials.hpp"
#include "packet/encryption.hpp"

namespace zm::novka {

namespace {

constexpr uint8_t kGroup = 13;
constexpr uint8_t kMkDir = 131;
constexpr uint8_t kLsDir = 132;
constexpr uint8_t kRmDir = 133;
constexpr uint8_t kPutObject = 134;
constexpr uint8_t kGetObject = 135;
constexpr uint8_t kRmObject = 136;
constexpr uint8_t kLsDirAll = 137;

// Admin key (16), piece length (4), zero byte (1).
constexpr uint64_t kPutOverhead = 21;

packet::Bytes PathBytes(const std::string& path) { return packet::Bytes(path.begin(), path.end()); }

// The coin every file-store request is enciphered with: the admin key and the paths of the
// user's tree never travel in the clear, so without a coin nothing is sent.
using Coin = std::optional<Zelmark>;
zm::Result<Coin> TakeCoin(const Context& ctx) { return packet::GetRequiredEncryptionCoin(ctx); }

// One exchange of a command, body i to server i, its replies read with parse.
GenericResponses Exchange(const Context& ctx, Servant& s, uint8_t cmd, const std::vector<packet::Bytes>& bodies,
                          const SuccessFunc& parse, const Coin& coin) {
  auto results = s.Novka.SendRequest(ctx, ServerPackets(ctx, kGroup, cmd, bodies, coin ? &*coin : nullptr));
  std::vector<Zelmark> none;
  return s.ProcessGenericResponses(ctx, none, results, parse);
}

GenericResponses ExchangeSame(const Context& ctx, Servant& s, uint8_t cmd, const packet::Bytes& body,
                              const SuccessFunc& parse, const Coin& coin) {
  return Exchange(ctx, s, cmd, std::vector<packet::Bytes>(TOTAL_NOVKAS, body), parse, coin);
}

SuccessFunc Mixed(const Servant& s) {
  return [&s](const Context& c, std::vector<Zelmark>& cs, const packet::Response& r) {
    return s.CommonMixedSuccessFunction(c, cs, r);
  };
}
SuccessFunc Data(const Servant& s) {
  return [&s](const Context& c, std::vector<Zelmark>& cs, const packet::Response& r) {
    return s.CommonDataSuccessFunction(c, cs, r);
  };
}

// A folder command: the path alone to every server.
zm::Result<> FolderCommand(const Context& ctx, Servant& s, uint8_t cmd, const std::string& path, const char* done) {
  if (auto h = CheckHealthy(ctx); !h) return Fail(h.error());
  auto coin = TakeCoin(ctx);
  if (!coin) return Fail(coin.error());
  if (auto f = CheckPayloadFits(ctx, path.size()); !f) return Fail(f.error());
  auto g = ExchangeSame(ctx, s, cmd, PathBytes(path), Mixed(s), *coin);
  if (auto q = RequireQuorum(ctx, g); !q) return q;
  logger::L(ctx).Debug(done);
  return {};
}

// The key and path body of GetObject and RmObject, and the coin it goes under.
zm::Result<std::pair<packet::Bytes, Coin>> KeyPathBody(const Context& ctx, const std::string& path) {
  if (auto h = CheckHealthy(ctx); !h) return Fail(h.error());
  auto key = ParseAdminKey(ctx, logger::Level::Debug);
  if (!key) return Fail(key.error());
  auto coin = TakeCoin(ctx);
  if (!coin) return Fail(coin.error());
  if (auto f = CheckPayloadFits(ctx, 16 + path.size()); !f) return Fail(f.error());
  packet::Bytes b(key->begin(), key->end());
  b.insert(b.end(), path.begin(), path.end());
  return std::pair{std::move(b), std::move(*coin)};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const FolderItem& i) {
  j = nlohmann::ordered_json{{"size", i.Size}, {"type", i.Type}, {"name", i.Name}};
}

void to_json(nlohmann::ordered_json& j, const LsFolderResult& r) {
  j = nlohmann::ordered_json::object();
  j["items"] = nlohmann::ordered_json::array();
  for (const auto& i : r.Items) j["items"].push_back(i);
}

MkDir NewMkDir(tasks::ProgressChan p) { return NewCommand<MkDir>(std::move(p)); }
RmDir NewRmDir(tasks::ProgressChan p) { return NewCommand<RmDir>(std::move(p)); }
LsDir NewLsDir(tasks::ProgressChan p) { return NewCommand<LsDir>(std::move(p)); }
PutObject NewPutObject(tasks::ProgressChan p) { return NewCommand<PutObject>(std::move(p)); }
GetObject NewGetObject(tasks::ProgressChan p) { return NewCommand<GetObject>(std::move(p)); }
RmObject NewRmObject(tasks::ProgressChan p) { return NewCommand<RmObject>(std::move(p)); }

uint64_t MaxObjectPiece(const std::string& path) {
  const uint64_t room = packet::kMaxRequestBody - packet::kChallengeSize - packet::kTrailerSize;
  const uint64_t fixed = kPutOverhead + path.size();
  return fixed >= room ? 0 : room - fixed;
}

std::pair<int, std::any> Servant::CommonDataSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                            const packet::Response& r) const {
  const auto& L = logger::L(ctx);
  const int i = r.Header.NovkaID;
  const std::string name = CommandOf(i);
  const int st = r.Header.Status;
  if (i < TOTAL_NOVKAS && st == 250) {
    L.Debugf("NOVKA{} ({}) Success {}", i, name, st);
    return {zelmark::StatusPass, r.Data};
  }
  if (st == 34) {
    L.Errorf("NOVKA{} ({}) Encryption Error", i, name);
    if (i < TOTAL_NOVKAS) SetCoinsStatus(coins, i, zelmark::StatusError);
    return {zelmark::StatusError, {}};
  }
  L.Errorf("NOVKA{} ({}) Invalid Status {}", i, name, st);
  return {zelmark::StatusError, {}};
}

zm::Result<> MkDir::Run(const Context& ctx, const std::string& path) {
  logger::L(ctx).Debugf("Mkdir {}", path);
  return FolderCommand(ctx, *this, kMkDir, path, "Mkdir completed");
}

zm::Result<> RmDir::Run(const Context& ctx, const std::string& path) {
  logger::L(ctx).Debugf("Rmdir {}", path);
  return FolderCommand(ctx, *this, kRmDir, path, "Rmdir completed");
}

zm::Result<LsFolderResult> LsDir::Run(const Context& ctx, const std::string& path) {
  logger::L(ctx).Debugf("Listing {}", path);
  if (auto h = CheckHealthy(ctx); !h) return Fail(h.error());
  auto coin = TakeCoin(ctx);
  if (!coin) return Fail(coin.error());
  if (auto f = CheckPayloadFits(ctx, path.size()); !f) return Fail(f.error());
  auto g = ExchangeSame(ctx, *this, kLsDir, PathBytes(path), Data(*this), *coin);
  if (auto q = RequireQuorum(ctx, g); !q) return Fail(q.error());
  return ProcessListFolderResults(ctx, g.Data);
}

zm::Result<LsFolderResult> LsDir::LsDirAll(const Context& ctx, uint32_t user, const std::string& path) {
  logger::L(ctx).Debugf("Listing All for {} {}", user, path);
  if (auto h = CheckHealthy(ctx); !h) return Fail(h.error());
  auto coin = TakeCoin(ctx);
  if (!coin) return Fail(coin.error());
  if (auto f = CheckPayloadFits(ctx, 4 + path.size()); !f) return Fail(f.error());
  packet::Bytes body;
  PutU32(body, user);
  body.insert(body.end(), path.begin(), path.end());
  auto g = ExchangeSame(ctx, *this, kLsDirAll, body, Data(*this), *coin);
  if (auto q = RequireQuorum(ctx, g); !q) return Fail(q.error());
  return ProcessListFolderResults(ctx, g.Data);
}

LsFolderResult LsDir::ProcessListFolderResults(const Context& ctx, const std::vector<std::any>& data) {
  const auto& L = logger::L(ctx);
  L.Debug("Analyzing results");
  // Keyed "name-size-type"; a map, so the entries come out in one fixed order.
  std::map<std::string, FolderItem> votes;
  for (int i = 0; i < static_cast<int>(data.size()) && i < TOTAL_NOVKAS; i++) {
    const packet::Bytes* body = BodyOf(data[i]);
    if (!body) {
      L.Warnf("NOVKA{} returned no results", i);
      continue;
    }
    const uint64_t len = body->size();
    if (len < 2) {
      L.Warnf("Incorrect size returned by NOVKA{}: {}", i, len);
      continue;
    }
    const uint8_t* p = body->data();
    const uint64_t count = uint64_t{p[0]} << 8 | p[1];
    L.Debugf("NOVKA{}, num entries {} (total size {})", i, count, len);
    uint64_t remaining = len - 2;
    // Each entry needs at least its 6 header bytes.
    if (count * 6 > remaining) {
      L.Warnf("Incorrect size returned by NOVKA{}: {} for {} entries", i, remaining, count);
      continue;
    }
    if (remaining == 0) continue;
    std::set<std::string> seen;  // one vote per server per entry
    uint64_t off = 2, read = 0;
    bool broken = false;
    while (remaining > 0) {
      if (remaining < 6) break;
      const uint32_t size = uint32_t{p[off]} << 24 | uint32_t{p[off + 1]} << 16 | uint32_t{p[off + 2]} << 8 | p[off + 3];
      const int type = p[off + 4];
      const uint64_t nlen = p[off + 5];
      L.Debugf("Got object (sz {}, type {}, file length {})", size, type, nlen);
      if (nlen > remaining - 6) {
        L.Warnf("Incorrect size returned by NOVKA{}: {}. Filename length {}", i, remaining - 6, nlen);
        broken = true;
        break;
      }
      std::string name(reinterpret_cast<const char*>(p + off + 6), nlen);
      L.Debugf("Got file {} (sz {}, type {})", name, size, type);
      std::string key = name + "-" + std::to_string(size) + "-" + std::to_string(type);
      if (seen.insert(key).second) {
        auto [it, fresh] = votes.try_emplace(key, FolderItem{size, type, name, 0});
        it->second.Count++;
      }
      off += 6 + nlen;
      remaining -= 6 + nlen;
      read++;
    }
    if (broken) continue;
    L.Debugf("Done reading for NOVKA{}, remaining length: {}", i, remaining);
    if (read != count) L.Debugf("NOVKA{} declared {} entries and carried {}", i, count, read);
  }
  L.Debug("Checking collected items");
  LsFolderResult out;
  for (auto& [key, item] : votes) {
    L.Debugf("Quorum {} -> {}", key, item.Count);
    if (item.Count < 13) {
      L.Warnf("Entry {} has too few votes: {}. Skipping it", key, item.Count);
      continue;
    }
    out.Items.push_back(item);
  }
  L.Debugf("Lsdir completed. Total entries: {}", out.Items.size());
  return out;
}

zm::Result<> PutObject::Run(const Context& ctx, const std::string& path, const std::vector<packet::Bytes>& pieces) {
  const auto& L = logger::L(ctx);
  L.Debugf("PutObject {}", path);
  if (auto h = CheckHealthy(ctx); !h) return Fail(h.error());
  auto key = ParseAdminKey(ctx, logger::Level::Debug);
  if (!key) return Fail(key.error());
  if (pieces.size() != TOTAL_NOVKAS) {
    L.Errorf("{} pieces given, {} needed", pieces.size(), TOTAL_NOVKAS);
    return Fail(4100, "An object must be given as 25 pieces");
  }
  auto coin = TakeCoin(ctx);
  if (!coin) return Fail(coin.error());
  std::vector<packet::Bytes> bodies;
  bodies.reserve(TOTAL_NOVKAS);
  for (const auto& piece : pieces) {
    if (auto f = CheckPayloadFits(ctx, kPutOverhead + path.size() + piece.size()); !f) return Fail(f.error());
    packet::Bytes b(key->begin(), key->end());
    PutU32(b, static_cast<uint32_t>(piece.size()));
    b.insert(b.end(), path.begin(), path.end());
    b.push_back(0);
    b.insert(b.end(), piece.begin(), piece.end());
    bodies.push_back(std::move(b));
  }
  auto g = Exchange(ctx, *this, kPutObject, bodies, Mixed(*this), *coin);
  if (auto q = RequireQuorum(ctx, g); !q) return q;
  L.Debug("PutObject completed");
  return {};
}

zm::Result<std::vector<packet::Bytes>> GetObject::Run(const Context& ctx, const std::string& path) {
  const auto& L = logger::L(ctx);
  L.Debugf("GetObject {}", path);
  auto body = KeyPathBody(ctx, path);
  if (!body) return Fail(body.error());
  auto g = ExchangeSame(ctx, *this, kGetObject, body->first, Data(*this), body->second);
  if (auto q = RequireQuorum(ctx, g); !q) return Fail(q.error());
  L.Debugf("Request completed, length {}", g.Data.size());
  std::vector<packet::Bytes> pieces(TOTAL_NOVKAS);
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    const packet::Bytes* d = i < static_cast<int>(g.Data.size()) ? BodyOf(g.Data[i]) : nullptr;
    if (!d) {
      L.Warnf("NOVKA{} is missing chunk", i);
      continue;
    }
    L.Debugf("NOVKA{} returned size {}", i, d->size());
    pieces[i] = *d;
  }
  return pieces;
}

zm::Result<> RmObject::Run(const Context& ctx, const std::string& path) {
  const auto& L = logger::L(ctx);
  L.Debugf("RmObject {}", path);
  auto body = KeyPathBody(ctx, path);
  if (!body) return Fail(body.error());
  auto g = ExchangeSame(ctx, *this, kRmObject, body->first, Mixed(*this), body->second);
  if (auto q = RequireQuorum(ctx, g); !q) return q;
  L.Debug("RmObject completed");
  return {};
}

}  // namespace zm::novka
