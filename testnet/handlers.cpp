// The server side of the protocol core's commands. Each handler runs with its server's state
// locked, reads its payload with bounds-checked reads and answers a status and a clear body.
#include <array>

#include "config/config.hpp"
#include "testnet/network.hpp"
#include "utils/utils.hpp"

namespace zm::testnet {

namespace {

HandlerReply Status(uint8_t st, int coins = 0) { return HandlerReply{st, {}, coins}; }

// The coins of a body made of fixed-size entries, each starting with denomination and serial
// number; false when the length is not a whole, non-zero number of entries.
bool SplitEntries(ByteView payload, size_t entry, size_t& count) {
  if (payload.empty() || payload.size() % entry != 0) return false;
  count = payload.size() / entry;
  return true;
}

HandlerReply Echo(Call& c) {
  c.state.stats.echo++;
  return Status(status::Success);
}

HandlerReply Version(Call& c) {
  HandlerReply r{status::Success, {}, 0};
  std::string v = c.net.Opts().versionText;
  v.resize(8, ' ');
  r.body.assign(v.begin(), v.end());
  return r;
}

HandlerReply ShowStats(Call& c) {
  if (c.payload.size() != 16) return Status(status::InvalidPacketLength);
  const An& want = c.net.Opts().adminKey;
  if (!std::equal(want.begin(), want.end(), c.payload.begin())) return Status(status::AuthenticationFailed);
  HandlerReply r{status::Success, {}, 0};
  const Stats& s = c.state.stats;
  PutU64LE(r.body, s.echo);
  PutU64LE(r.body, s.pown);
  PutU64LE(r.body, s.pownValue);
  PutU64LE(r.body, s.requests);
  return r;
}

HandlerReply Audit(Call& c) {
  std::map<uint8_t, uint32_t> counts;
  for (const auto& [k, coin] : c.state.coins) counts[k.den]++;
  // The answer keeps its 15 entries: an extra code takes the place of a code the server holds
  // none of (the last entry when it holds every one).
  std::array<std::pair<uint8_t, uint32_t>, 15> entries;
  for (size_t e = 0; e < entries.size(); e++) entries[e] = {config::AllDenominations[e], counts[config::AllDenominations[e]]};
  for (uint8_t code : c.state.auditCodes) {
    size_t at = entries.size() - 1;
    for (size_t e = 0; e < entries.size(); e++)
      if (entries[e].second == 0) {
        at = e;
        break;
      }
    entries[at] = {code, 1};
  }
  HandlerReply r{status::Success, {}, 0};
  for (auto [den, n] : entries) {
    r.body.push_back(den);
    PutU24(r.body, n > 0xFFFFFF ? 0xFFFFFF : n);
  }
  return r;
}

// Detect: per coin denomination, serial number, AN.
HandlerReply Detect(Call& c) {
  size_t n = 0;
  if (!SplitEntries(c.payload, 21, n)) return Status(c.payload.empty() ? status::InvalidCoinsCount : status::InvalidPacketLength);
  Reader rd(c.payload);
  std::vector<bool> passed;
  for (size_t i = 0; i < n; i++) {
    CoinKey k{rd.U8(), rd.U32()};
    An an = rd.Block16();
    Check ch = CheckAn(c.state, k, an, c.hdr.sh);
    if (ch == Check::Error) return Status(status::InternalError, static_cast<int>(n));
    passed.push_back(ch == Check::Pass);
  }
  return MixedReply(passed);
}

// DetectSum: per coin denomination and serial number, then the XOR of their ANs.
HandlerReply DetectSum(Call& c) {
  if (c.payload.size() < 16 + 5 || (c.payload.size() - 16) % 5 != 0) return Status(status::InvalidPacketLength);
  size_t n = (c.payload.size() - 16) / 5;
  Reader rd(c.payload);
  An sum{};
  bool all = true;
  for (size_t i = 0; i < n; i++) {
    CoinKey k{rd.U8(), rd.U32()};
    if (auto v = c.state.verdicts.find(k); v != c.state.verdicts.end()) {
      if (v->second == Verdict::Error) return Status(status::InternalError, static_cast<int>(n));
      if (v->second == Verdict::Fail) all = false;
    }
    auto it = c.state.coins.find(k);
    if (it == c.state.coins.end() || it->second.shard != c.hdr.sh) {
      all = false;
      continue;
    }
    for (size_t b = 0; b < 16; b++) sum[b] ^= it->second.an[b];
  }
  An given = rd.Block16();
  return Status(all && sum == given ? status::AllPass : status::AllFail, static_cast<int>(n));
}

// Pown: per coin denomination, serial number, AN, PAN; where the AN matches, the PAN is stored.
HandlerReply Pown(Call& c) {
  size_t n = 0;
  if (!SplitEntries(c.payload, 37, n)) return Status(c.payload.empty() ? status::InvalidCoinsCount : status::InvalidPacketLength);
  struct Entry {
    CoinKey k;
    An an, pan;
  };
  std::vector<Entry> entries;
  Reader rd(c.payload);
  for (size_t i = 0; i < n; i++) {
    Entry e;
    e.k = {rd.U8(), rd.U32()};
    e.an = rd.Block16();
    e.pan = rd.Block16();
    entries.push_back(e);
  }
  std::vector<bool> passed;
  for (const auto& e : entries)
    if (CheckAn(c.state, e.k, e.an, c.hdr.sh) == Check::Error) return Status(status::InternalError, static_cast<int>(n));
  for (const auto& e : entries) {
    bool ok = CheckAn(c.state, e.k, e.an, c.hdr.sh) == Check::Pass;
    if (ok) {
      c.state.coins[e.k].an = e.pan;
      c.state.stats.pown++;
      c.state.stats.pownValue += DenominationValue(e.k.den);
    }
    passed.push_back(ok);
  }
  return MixedReply(passed);
}

// Find: per coin denomination, serial number, AN, PAN; says which of the two the server holds.
HandlerReply Find(Call& c) {
  size_t n = 0;
  if (!SplitEntries(c.payload, 37, n)) return Status(c.payload.empty() ? status::InvalidCoinsCount : status::InvalidPacketLength);
  Reader rd(c.payload);
  Bytes per;
  for (size_t i = 0; i < n; i++) {
    CoinKey k{rd.U8(), rd.U32()};
    An an = rd.Block16();
    An pan = rd.Block16();
    Check byAn = CheckAn(c.state, k, an);
    Check byPan = CheckAn(c.state, k, pan);
    if (byAn == Check::Error || byPan == Check::Error) return Status(status::InternalError, static_cast<int>(n));
    per.push_back(byAn == Check::Pass ? 1 : byPan == Check::Pass ? 2 : 0);
  }
  bool allSame = std::all_of(per.begin(), per.end(), [&](uint8_t b) { return b == per[0]; });
  if (allSame) {
    static constexpr std::array<uint8_t, 3> kAll = {status::FindAllFail, status::FindAllAn, status::FindAllPan};
    return Status(kAll[per[0]], static_cast<int>(n));
  }
  return HandlerReply{status::FindMixed, std::move(per), static_cast<int>(n)};
}

// GetTicket: per coin denomination, serial number, AN; one ticket covers the coins that passed.
HandlerReply GetTicket(Call& c) {
  size_t n = 0;
  if (!SplitEntries(c.payload, 21, n)) return Status(c.payload.empty() ? status::InvalidCoinsCount : status::InvalidPacketLength);
  Reader rd(c.payload);
  std::vector<bool> passed;
  std::vector<CoinKey> good;
  for (size_t i = 0; i < n; i++) {
    CoinKey k{rd.U8(), rd.U32()};
    An an = rd.Block16();
    Check ch = CheckAn(c.state, k, an);
    if (ch == Check::Error) return Status(status::InternalError, static_cast<int>(n));
    passed.push_back(ch == Check::Pass);
    if (ch == Check::Pass) good.push_back(k);
  }
  HandlerReply r = MixedReply(passed);
  if (!good.empty()) PutU32(r.body, c.net.IssueTicket(c.server, std::move(good)));
  return r;
}

// Fix: per coin denomination and serial number, then pg (16 bytes), then the 25 tickets. A coin
// is fixed when 13 or more of the tickets are valid for it; its new number here is the MD5 of
// this server's index, the denomination, the serial number and pg.
HandlerReply Fix(Call& c) {
  constexpr size_t kTail = 16 + 25 * 4;
  if (c.payload.size() < kTail + 5 || (c.payload.size() - kTail) % 5 != 0) return Status(status::InvalidPacketLength);
  size_t n = (c.payload.size() - kTail) / 5;
  Reader rd(c.payload);
  std::vector<CoinKey> keys;
  for (size_t i = 0; i < n; i++) keys.push_back({rd.U8(), rd.U32()});
  An pg = rd.Block16();
  std::array<uint32_t, kMaxServers> tickets{};
  for (auto& t : tickets) t = rd.U32();

  std::vector<bool> passed;
  for (const CoinKey& k : keys) {
    if (auto v = c.state.verdicts.find(k); v != c.state.verdicts.end()) {
      if (v->second == Verdict::Error) return Status(status::InternalError, static_cast<int>(n));
      if (v->second == Verdict::Fail) {
        passed.push_back(false);
        continue;
      }
    }
    int valid = 0;
    for (int j = 0; j < kMaxServers; j++)
      if (tickets[j] != 0 && c.net.TicketCovers(tickets[j], j, k)) valid++;
    bool ok = valid >= 13 && IsValidDenomination(k.den);
    if (ok) {
      Bytes in;
      in.push_back(static_cast<uint8_t>(c.server));
      in.push_back(k.den);
      PutU32(in, k.sn);
      in.insert(in.end(), pg.begin(), pg.end());
      auto md5 = utils::GetMD5Bytes(in);
      StoredCoin& sc = c.state.coins[k];
      std::copy(md5.begin(), md5.end(), sc.an.begin());
    }
    passed.push_back(ok);
  }
  return MixedReply(passed);
}

}  // namespace

void RegisterCoreHandlers(Network& net) {
  net.Register(0, 0, Echo);
  net.Register(0, 1, Version);
  net.Register(0, 2, ShowStats);
  net.Register(0, 3, Audit);
  net.Register(1, 10, Detect);
  net.Register(1, 11, DetectSum);
  net.Register(1, 20, Pown);
  net.Register(2, 40, GetTicket);
  net.Register(2, 60, Find);
  net.Register(2, 80, Fix);
}

}  // namespace zm::testnet
