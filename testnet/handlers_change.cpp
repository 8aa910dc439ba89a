// Change making, serial-number administration and the shard switch on the servers' side. Every
// server offers the lowest serial numbers it neither holds nor has promised to an open session,
// so servers with the same tables offer the same numbers; a session remembers what it was
// offered until the command that uses it (or until it is among the oldest of too many).
#include "testnet/handlers_change.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <httplib.h>

#include "config/config.hpp"
#include "testnet/tls.hpp"
#include "testnet/control_json.hpp"
#include "utils/utils.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::testnet {

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxSessions = 1024;  // per server; the oldest are forgotten first
constexpr uint8_t kInvalidShard = 46;

// The first half of a session's key. The same session id may thus be open once for change, once
// for creation and once for pickup without clashing.
enum Kind { kChange = 0, kCreate = 1, kPickup = 2 };

// What one client was offered. The commands that create coins accept only numbers listed in sns
// under the matching code; op, den and target stay 0 for creation and pickup sessions.
struct Session {
  int op = 0;
  uint8_t den = 0;     // ShowChange: the code it was given
  uint8_t target = 0;  // ShowChange: the code of the offered numbers
  std::map<uint8_t, std::set<uint32_t>> sns;
};

// The reserved set is the union of the numbers in the sessions' offers, kept by number alone, so a
// number offered under one code is withheld from the others. The order queue holds session keys,
// oldest first, and decides who is dropped when there are too many.
struct ServerChange {
  std::map<std::pair<int, uint32_t>, Session> sessions;
  std::deque<std::pair<int, uint32_t>> order;
  std::set<uint32_t> reserved;
  bool disagree = false;
  // Serial numbers in use without coin records (POST /serials): code → first → last.
  std::map<uint8_t, std::map<uint32_t, uint32_t>> ranges;
};

// mu covers the change data of all servers, but not the coin table in Call::state. Handlers take
// mu only after entry, so code that holds mu must not go on to wait for a server's state.
struct ChangeState {
  std::mutex mu;
  std::array<ServerChange, kMaxServers> servers;
};

std::mutex regMu;
std::map<const Network*, std::shared_ptr<ChangeState>> registry;

std::shared_ptr<ChangeState> StateOf(Network& net) {
  std::lock_guard g(regMu);
  auto& p = registry[&net];
  if (!p) p = std::make_shared<ChangeState>();
  return p;
}

HandlerReply Status(uint8_t st, int coins = 0) { return HandlerReply{st, {}, coins}; }

void Forget(ServerChange& sc, std::pair<int, uint32_t> key) {
  auto it = sc.sessions.find(key);
  // An unknown key is normal: a used session's key stays in the order queue, and its later removal
  // from there must do nothing.
  if (it == sc.sessions.end()) return;
  for (const auto& [den, sns] : it->second.sns)
    for (uint32_t sn : sns) sc.reserved.erase(sn);
  sc.sessions.erase(it);
}

// Callers allocate before they call this, so a repeated request still sees its old numbers as
// reserved. If a session was offered 1 to 10, asking again yields 11 to 20, and only then are 1 to
// 10 released.
void Remember(ServerChange& sc, std::pair<int, uint32_t> key, Session s) {
  Forget(sc, key);
  // Reserved before the move on the next line, which empties s.
  for (const auto& [den, sns] : s.sns) sc.reserved.insert(sns.begin(), sns.end());
  sc.sessions[key] = std::move(s);
  sc.order.push_back(key);
  while (sc.order.size() > kMaxSessions) {
    Forget(sc, sc.order.front());
    sc.order.pop_front();
  }
}

// ---- serial numbers in use without coin records ----

using Ranges = std::map<uint32_t, uint32_t>;

// The range of r that holds sn, or r.end().
Ranges::const_iterator RangeOf(const Ranges& r, uint32_t sn) {
  // Relies on ranges that do not overlap, so only the last one starting at or before sn can hold
  // it. With the single range 10..20, 15 finds it, while 21 steps back to it and fails the end
  // test.
  auto it = r.upper_bound(sn);
  if (it == r.begin()) return r.end();
  --it;
  return sn <= it->second ? it : r.end();
}

bool InRange(const ServerChange& sc, uint8_t den, uint32_t sn) {
  auto d = sc.ranges.find(den);
  return d != sc.ranges.end() && RangeOf(d->second, sn) != d->second.end();
}

// Adds first..last, merged with the ranges it overlaps or touches.
void AddRange(Ranges& r, uint32_t first, uint32_t last) {
  // For ranges 1..5 and 10..12, adding 6..9 first joins the left neighbour, giving 1..9, then
  // takes in 10..12 and leaves the single range 1..12. Without merging, RangeOf could miss a
  // number covered by an earlier range.
  auto it = r.upper_bound(first);
  // The sums are done in 64 bits, so a range that ends at the largest 32-bit number does not wrap
  // to 0 and merge wrongly.
  if (it != r.begin() && std::prev(it)->second + uint64_t{1} >= first) {
    --it;
    first = it->first;
    last = std::max(last, it->second);
  }
  while (it != r.end() && it->first <= uint64_t{last} + 1) {
    last = std::max(last, it->second);
    it = r.erase(it);
  }
  r[first] = last;
}

// Takes sn out of its range, splitting it.
void RemoveFromRanges(ServerChange& sc, uint8_t den, uint32_t sn) {
  auto d = sc.ranges.find(den);
  if (d == sc.ranges.end()) return;
  auto it = RangeOf(d->second, sn);
  if (it == d->second.end()) return;
  // Both ends are copied because the erase below invalidates the iterator.
  const uint32_t first = it->first, last = it->second;
  d->second.erase(it);
  // Taking 4 out of 1..10 leaves 1..3 and 5..10. At either end one of the tests fails, so no empty
  // range is stored and neither sn - 1 nor sn + 1 can wrap.
  if (first < sn) d->second[first] = sn - 1;
  if (sn < last) d->second[sn + 1] = last;
}

// The last serial number of a range of any code that holds sn, or 0.
uint32_t RangeEndAt(const ServerChange& sc, uint32_t sn) {
  // Zero can stand for "none" because ranges start at 1 or above, as POST /serials demands.
  uint32_t end = 0;
  for (const auto& [den, r] : sc.ranges)
    if (auto it = RangeOf(r, sn); it != r.end()) end = std::max(end, it->second);
  return end;
}

// Sets the bits first..last of a bitmap (bit sn % 8 of byte sn / 8), growing it as needed.
void SetBits(Bytes& bitmap, uint32_t first, uint32_t last) {
  if (bitmap.size() <= last / 8) bitmap.resize(last / 8 + 1, 0);
  // Single bits up to a byte boundary, then whole bytes, then the rest: 3..20 sets bits 3 to 7 of
  // byte 0, all of byte 1 and bits 0 to 4 of byte 2. The 64-bit counter can step past the largest
  // 32-bit last, so the loops end.
  uint64_t sn = first;
  for (; sn <= last && sn % 8 != 0; sn++) bitmap[sn / 8] |= static_cast<uint8_t>(1u << (sn % 8));
  for (; sn + 7 <= last; sn += 8) bitmap[sn / 8] = 0xFF;
  for (; sn <= last; sn++) bitmap[sn / 8] |= static_cast<uint8_t>(1u << (sn % 8));
}

// Held by this server under any code (the current ones and the legacy 25 and 100).
bool Held(const ServerState& st, uint32_t sn) {
  for (uint8_t d : config::AllDenominations)
    if (st.coins.contains(CoinKey{d, sn})) return true;
  return st.coins.contains(CoinKey{25, sn}) || st.coins.contains(CoinKey{100, sn});
}

// count free serial numbers, ascending, reserved for no session yet. A coin stored in a locker
// has left the coin table but still exists: its serial number is not free.
std::vector<uint32_t> Allocate(const ServerState& st, const ServerChange& sc, int server, size_t count,
                               std::set<uint32_t>& taken) {
  // Locker coins go into the caller's set, which is shared between the calls of one request, so
  // numbers given to one denomination are not given to the next.
  for (const auto& [slot, locker] : st.lockers)
    for (const auto& [k, coin] : locker.coins) taken.insert(k.sn);
  std::vector<uint32_t> out;
  // A disagreeing server starts elsewhere, and each such server at its own place: server 3 begins
  // at 50300000. Its offers then differ from those that start at 1.
  uint32_t sn = sc.disagree ? 50000000u + static_cast<uint32_t>(server) * 100000u : 1u;
  // The result can be shorter than count when the number space runs out, so callers work with what
  // was returned.
  while (out.size() < count && sn < 0xFFFFFFFFu) {
    if (uint32_t end = RangeEndAt(sc, sn); end != 0) {
      // Jumps over the whole range at once instead of testing each number in it. At the very top
      // sn stays at the limit, which ends the loop, because adding 1 would wrap to 0.
      sn = end == 0xFFFFFFFFu ? end : end + 1;
      continue;
    }
    if (!Held(st, sn) && !sc.reserved.contains(sn) && !taken.contains(sn)) {
      out.push_back(sn);
      taken.insert(sn);
    }
    sn++;
  }
  return out;
}

// One block of code, ranges and single serial numbers; sns ascending, at most 255 runs of each kind.
void PutRangeBlock(Bytes& out, uint8_t den, const std::vector<uint32_t>& sns) {
  // The numbers 1, 2, 3, 7 give one range, 1 to 3, and one single, 7: three header bytes, 8 bytes
  // for the range and 4 for the single, 15 in all. Callers ask for at most 255 numbers at a time,
  // so both counts fit their byte.
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  std::vector<uint32_t> singles;
  for (size_t i = 0; i < sns.size();) {
    size_t j = i;
    while (j + 1 < sns.size() && sns[j + 1] == sns[j] + 1) j++;
    if (j > i)
      ranges.emplace_back(sns[i], sns[j]);
    else
      singles.push_back(sns[i]);
    i = j + 1;
  }
  out.push_back(den);
  out.push_back(static_cast<uint8_t>(ranges.size()));
  out.push_back(static_cast<uint8_t>(singles.size()));
  for (auto [a, b] : ranges) {
    PutU32(out, a);
    PutU32(out, b);
  }
  for (uint32_t s : singles) PutU32(out, s);
}

bool KeyOk(const Network& net, ByteView key) {
  const An& want = net.Opts().adminKey;
  // Length is compared before content, since std::equal would otherwise read beyond a short key.
  return key.size() == want.size() && std::equal(want.begin(), want.end(), key.begin());
}

// Codes are bytes that also stand for negative values, so 0 steps down to 255 through the cast.
// 248 is the bottom of the scale and has nothing below it.
std::optional<uint8_t> Lower(uint8_t d) {
  if (d == 248 || !IsValidDenomination(d)) return std::nullopt;
  return static_cast<uint8_t>(d - 1);
}

// ---- change making ----

HandlerReply ShowChange(ChangeState& cs, Call& c) {
  if (c.payload.size() != 6) return Status(status::InvalidPacketLength);
  Reader rd(c.payload);
  uint32_t sid = rd.U32();
  int op = rd.U8();
  uint8_t d = rd.U8();
  // Operation 1 breaks a coin into the next lower code; another value joins coins into the next
  // higher one, where the cast takes 255 on to 0.
  std::optional<uint8_t> t = op == 1 ? Lower(d) : std::optional<uint8_t>(static_cast<uint8_t>(d + 1));
  if (!t || !IsValidDenomination(d) || !IsValidDenomination(*t)) return Status(status::InvalidParameter);
  std::lock_guard g(cs.mu);
  ServerChange& sc = cs.servers[c.server];
  std::set<uint32_t> taken;
  // Ten numbers for the pieces of a broken coin, or one for the joined coin. They stay reserved
  // through Remember until Break or Join uses them or the session is dropped.
  auto sns = Allocate(c.state, sc, c.server, op == 1 ? 10 : 1, taken);
  Session s{op, d, *t, {}};
  s.sns[*t].insert(sns.begin(), sns.end());
  Remember(sc, {kChange, sid}, std::move(s));
  HandlerReply r{status::Success, {}, 0};
  r.body.push_back(*t);
  for (uint32_t sn : sns) PutU32(r.body, sn);
  return r;
}

struct Entry {
  CoinKey k;
  An n;
};

// session id, then 11 entries of code, serial number and a number.
bool ReadChangeBody(ByteView p, uint32_t& sid, std::vector<Entry>& e) {
  // The size is fixed: 4 + 11 * 21 = 235 bytes. Entry 0 is the larger coin and entries 1 to 10 the
  // smaller ones, for breaking and joining alike.
  if (p.size() != 4 + 21 * 11) return false;
  Reader rd(p);
  sid = rd.U32();
  for (int i = 0; i < 11; i++) {
    Entry x;
    // Braces evaluate from left to right, so the code is read before the serial number. Function
    // arguments would not promise that order.
    x.k = {rd.U8(), rd.U32()};
    x.n = rd.Block16();
    e.push_back(x);
  }
  return true;
}

// The numbers to create are free, offered to the session and named once each.
bool Offered(const ServerState& st, const Session& s, std::span<const Entry> fresh) {
  // Inserting into seen catches a number named twice, which would otherwise leave fewer coins than
  // were paid for. The coin table is checked again because the number may have been filled since
  // the offer.
  std::set<CoinKey> seen;
  for (const auto& e : fresh) {
    auto it = s.sns.find(e.k.den);
    if (e.k.den != s.target || it == s.sns.end() || !it->second.contains(e.k.sn) || !seen.insert(e.k).second ||
        st.coins.contains(e.k))
      return false;
  }
  return true;
}

// Entry 0 is given up and entries 1 to 10 are created. The checks all come before the first change
// to the table, so a refused request leaves the coins and the session as they were and can be sent
// again.
HandlerReply Break(ChangeState& cs, Call& c) {
  uint32_t sid = 0;
  std::vector<Entry> e;
  if (!ReadChangeBody(c.payload, sid, e)) return Status(status::InvalidPacketLength);
  std::lock_guard g(cs.mu);
  ServerChange& sc = cs.servers[c.server];
  auto it = sc.sessions.find({kChange, sid});
  // The session must come from a ShowChange for breaking, and for the very code of the coin now
  // handed in.
  if (it == sc.sessions.end() || it->second.op != 1 || it->second.den != e[0].k.den) return Status(status::InvalidParameter, 10);
  Check ch = CheckAn(c.state, e[0].k, e[0].n);
  if (ch == Check::Error) return Status(status::InternalError, 10);
  if (ch == Check::Fail) return Status(status::AllFail, 10);
  if (!Offered(c.state, it->second, std::span<const Entry>(e).subspan(1))) return Status(status::InvalidParameter, 10);
  c.state.coins.erase(e[0].k);
  for (size_t i = 1; i < e.size(); i++) c.state.coins[e[i].k] = StoredCoin{e[i].n, 3};
  // Ends the session, so the same offer cannot be used twice. The numbers lose their reservation
  // but now have coins, which keeps Allocate away from them.
  Forget(sc, {kChange, sid});
  return Status(status::Success, 10);
}

// The mirror of Break: entry 0 is the new coin, checked against the offer, and entries 1 to 10 are
// the coins that pay for it. Nothing is erased until all ten have passed.
HandlerReply Join(ChangeState& cs, Call& c) {
  uint32_t sid = 0;
  std::vector<Entry> e;
  if (!ReadChangeBody(c.payload, sid, e)) return Status(status::InvalidPacketLength);
  std::lock_guard g(cs.mu);
  ServerChange& sc = cs.servers[c.server];
  auto it = sc.sessions.find({kChange, sid});
  if (it == sc.sessions.end() || it->second.op == 1) return Status(status::InvalidParameter, 10);
  if (!Offered(c.state, it->second, std::span<const Entry>(e).first(1))) return Status(status::InvalidParameter, 10);
  std::set<CoinKey> seen;
  bool all = true;
  for (size_t i = 1; i < e.size(); i++) {
    // Each paying coin must have the code named to ShowChange and appear once; otherwise one coin
    // could count several times towards the ten.
    if (e[i].k.den != it->second.den || !seen.insert(e[i].k).second) return Status(status::InvalidParameter, 10);
    Check ch = CheckAn(c.state, e[i].k, e[i].n);
    if (ch == Check::Error) return Status(status::InternalError, 10);
    // A failed coin does not end the loop, so a later coin's error or a duplicate still decides
    // the status.
    all = all && ch == Check::Pass;
  }
  if (!all) return Status(status::AllFail, 10);
  for (size_t i = 1; i < e.size(); i++) c.state.coins.erase(e[i].k);
  c.state.coins[e[0].k] = StoredCoin{e[0].n, 3};
  Forget(sc, {kChange, sid});
  return Status(status::Success, 10);
}

// ---- serial-number administration ----

HandlerReply GetAvailableSNs(ChangeState& cs, Call& c) {
  // A 4-byte session id, the 16-byte key, then one count byte per code in the order of
  // AllDenominations.
  if (c.payload.size() != 36) return Status(status::InvalidPacketLength);
  Reader rd(c.payload);
  uint32_t sid = rd.U32();
  if (!KeyOk(c.net, rd.Take(16))) return Status(status::AuthenticationFailed);
  std::lock_guard g(cs.mu);
  ServerChange& sc = cs.servers[c.server];
  Session s;
  // One set serves all the codes: Remember reserves the numbers only at the end, so without it
  // each code would be offered the same lowest numbers.
  std::set<uint32_t> taken;
  HandlerReply r{status::Success, {}, 0};
  for (uint8_t den : config::AllDenominations) {
    uint8_t count = rd.U8();
    // A code with a zero count gets no block at all in the answer.
    if (count == 0) continue;
    auto sns = Allocate(c.state, sc, c.server, count, taken);
    s.sns[den].insert(sns.begin(), sns.end());
    PutRangeBlock(r.body, den, sns);
  }
  Remember(sc, {kCreate, sid}, std::move(s));
  return r;
}

HandlerReply GetAllSNs(ChangeState& cs, Call& c) {
  if (c.payload.size() != 17) return Status(status::InvalidPacketLength);
  if (!KeyOk(c.net, c.payload.first(16))) return Status(status::AuthenticationFailed);
  uint8_t den = c.payload[16];
  if (!IsValidDenomination(den)) return Status(status::InvalidParameter);
  Bytes bitmap;
  // Keys sort by code and then by number, so the coins of one code are adjacent and the scan stops
  // at the next code.
  for (auto it = c.state.coins.lower_bound(CoinKey{den, 0}); it != c.state.coins.end() && it->first.den == den; ++it) {
    size_t byte = it->first.sn / 8;
    // The bitmap grows only as far as the highest number in use and is empty when there is none.
    // Number 10 sets bit 2 of byte 1.
    if (bitmap.size() <= byte) bitmap.resize(byte + 1, 0);
    bitmap[byte] |= static_cast<uint8_t>(1u << (it->first.sn % 8));
  }
  {
    std::lock_guard g(cs.mu);
    const ServerChange& sc = cs.servers[c.server];
    // Marked ranges are added to the same bitmap, so the reader cannot tell them from coins with
    // records.
    if (auto d = sc.ranges.find(den); d != sc.ranges.end())
      for (const auto& [first, last] : d->second) SetBits(bitmap, first, last);
  }
  HandlerReply r{status::Success, {}, 0};
  r.body.push_back(den);
  PutU32(r.body, static_cast<uint32_t>(bitmap.size()));
  r.body.insert(r.body.end(), bitmap.begin(), bitmap.end());
  return r;
}

// A session id of 4 bytes or none, the key, then code and serial number per coin.
bool ReadCoinList(ByteView p, ByteView& key, std::vector<CoinKey>& coins) {
  size_t s = 0;
  // The two layouts cannot be confused: with the session id the length is a multiple of 5, without
  // it the remainder is 1. So 30 bytes mean an id and two coins, 26 bytes two coins without an id.
  if (p.size() >= 20 && (p.size() - 20) % 5 == 0)
    s = 4;
  else if (p.size() >= 16 && (p.size() - 16) % 5 == 0)
    s = 0;
  else
    return false;
  Reader rd(p);
  rd.Take(s);
  key = rd.Take(16);
  while (rd.Remaining() >= 5) coins.push_back({rd.U8(), rd.U32()});
  return true;
}

HandlerReply CreateCoins(ChangeState& cs, Call& c) {
  ByteView key;
  std::vector<CoinKey> coins;
  if (!ReadCoinList(c.payload, key, coins)) return Status(status::InvalidPacketLength);
  if (!KeyOk(c.net, key)) return Status(status::AuthenticationFailed);
  // The codes are all checked before any coin is made, so one bad code leaves the table unchanged.
  for (const auto& k : coins)
    if (!IsValidDenomination(k.den)) return Status(status::InvalidParameter, static_cast<int>(coins.size()));
  std::lock_guard g(cs.mu);
  ServerChange& sc = cs.servers[c.server];
  HandlerReply r{status::Success, {}, static_cast<int>(coins.size())};
  for (const auto& k : coins) {
    // A coin the server already holds keeps its number (someone owns it): 16 zero bytes instead.
    if (c.state.coins.contains(k) || InRange(sc, k.den, k.sn)) {
      // The zeros keep the answer at 16 bytes per requested coin, so the caller can match numbers
      // to coins by position. A coin listed twice gets its number the first time and zeros the
      // second.
      r.body.insert(r.body.end(), 16, 0);
      continue;
    }
    Bytes b = utils::GenerateRandomBytes(16);
    An an{};
    std::copy(b.begin(), b.end(), an.begin());
    c.state.coins[k] = StoredCoin{an, 3};
    // The coin record now blocks the number, so the reservation is no longer needed.
    sc.reserved.erase(k.sn);
    r.body.insert(r.body.end(), an.begin(), an.end());
  }
  return r;
}

HandlerReply FreeCoins(ChangeState& cs, Call& c) {
  ByteView key;
  std::vector<CoinKey> coins;
  if (!ReadCoinList(c.payload, key, coins)) return Status(status::InvalidPacketLength);
  if (!KeyOk(c.net, key)) return Status(status::AuthenticationFailed);
  std::lock_guard g(cs.mu);
  ServerChange& sc = cs.servers[c.server];
  // Coins the server does not hold are passed over without an error, and the reply counts the
  // coins listed, not those removed.
  for (const auto& k : coins) {
    c.state.coins.erase(k);
    RemoveFromRanges(sc, k.den, k.sn);
  }
  return Status(status::Success, static_cast<int>(coins.size()));
}

// ---- shard switch ----

HandlerReply SwitchShard(ChangeState& cs, Call& c) {
  // The 22 fixed bytes are a 4-byte session id, the shard, one unused byte and the 16-byte XOR of
  // the coins' numbers. At least one coin must follow.
  if (c.payload.size() < 22 + 5 || (c.payload.size() - 22) % 5 != 0) return Status(status::InvalidPacketLength);
  Reader rd(c.payload);
  uint32_t sid = rd.U32();
  uint8_t shard = rd.U8();
  rd.U8();
  An sum = rd.Block16();
  std::vector<CoinKey> coins;
  while (rd.Remaining() >= 5) coins.push_back({rd.U8(), rd.U32()});
  const int n = static_cast<int>(coins.size());
  // Coins already in shard 3 have nowhere to go, since pickup stores new coins there. The shard in
  // the body must also agree with the one in the header.
  if (shard == 3 || c.hdr.sh != shard) return Status(kInvalidShard, n);
  std::set<CoinKey> seen;
  An x{};
  for (const auto& k : coins) {
    // A repeated coin must be refused: it would cancel itself out of the XOR and yet be counted
    // twice in the value.
    if (!seen.insert(k).second) return Status(status::InvalidParameter, n);
    if (auto v = c.state.verdicts.find(k); v != c.state.verdicts.end() && v->second != Verdict::Normal)
      return Status(v->second == Verdict::Error ? status::InternalError : status::AllFail, n);
    auto it = c.state.coins.find(k);
    if (it == c.state.coins.end()) return Status(status::AllFail, n);
    if (it->second.shard != shard) return Status(kInvalidShard, n);
    for (size_t b = 0; b < 16; b++) x[b] ^= it->second.an[b];
  }
  if (x != sum) return Status(status::AllFail, n);

  // The value in whole coins: 85.125 for each coin of the older binary layout, otherwise the
  // legacy code of each coin.
  uint64_t value = 0;
  if (shard == 2)
    value = uint64_t{85125} * static_cast<uint64_t>(n) / 1000;
  else
    for (const auto& k : coins) value += k.den;

  std::lock_guard g(cs.mu);
  ServerChange& sc = cs.servers[c.server];
  Session s;
  std::set<uint32_t> taken;
  HandlerReply r{status::Success, {}, n};
  // Each decimal digit becomes that many coins of the code equal to its place: 681 gives 1 coin of
  // code 0, 8 of code 1 and 6 of code 2.
  for (uint8_t den = 0; den <= 6 && value > 0; den++, value /= 10) {
    size_t digit = value % 10;
    if (digit == 0) continue;
    auto sns = Allocate(c.state, sc, c.server, digit, taken);
    s.sns[den].insert(sns.begin(), sns.end());
    PutRangeBlock(r.body, den, sns);
  }
  // Erased only after allocation, so Held still sees the old coins and their numbers are not
  // offered in this same answer.
  for (const auto& k : coins) c.state.coins.erase(k);
  Remember(sc, {kPickup, sid}, std::move(s));
  return r;
}

// Coins may be fetched in several requests: each one removes its own numbers from the session and
// leaves the rest for later. The session itself is not closed here.
HandlerReply PickupCoins(ChangeState& cs, Call& c) {
  if (c.payload.size() < 20 + 5 || (c.payload.size() - 20) % 5 != 0) return Status(status::InvalidPacketLength);
  Reader rd(c.payload);
  uint32_t sid = rd.U32();
  ByteView seed = rd.Take(16);
  std::vector<CoinKey> coins;
  while (rd.Remaining() >= 5) coins.push_back({rd.U8(), rd.U32()});
  const int n = static_cast<int>(coins.size());
  std::lock_guard g(cs.mu);
  ServerChange& sc = cs.servers[c.server];
  auto it = sc.sessions.find({kPickup, sid});
  if (it == sc.sessions.end()) return Status(status::InvalidParameter, n);
  std::set<CoinKey> seen;
  // A first pass over the whole list, so one number that was not offered, is repeated or already
  // has a coin refuses the request before any coin is stored.
  for (const auto& k : coins) {
    auto d = it->second.sns.find(k.den);
    if (d == it->second.sns.end() || !d->second.contains(k.sn) || !seen.insert(k).second || c.state.coins.contains(k))
      return Status(status::InvalidParameter, n);
  }
  for (const auto& k : coins) {
    // The new number: MD5 of the code, the serial number (big-endian) and bytes 5 to 15 of the seed.
    Bytes in;
    in.push_back(k.den);
    PutU32(in, k.sn);
    // The MD5 input is 1 + 4 + 11 = 16 bytes and contains no server index, so the result depends
    // only on the coin and on the seed sent to this server.
    in.insert(in.end(), seed.begin() + 5, seed.end());
    auto md5 = utils::GetMD5Bytes(in);
    An an{};
    std::copy(md5.begin(), md5.end(), an.begin());
    c.state.coins[k] = StoredCoin{an, 3};
    // Removed from the offer so that the same number cannot be picked up again, even if its coin
    // is later freed.
    it->second.sns[k.den].erase(k.sn);
    sc.reserved.erase(k.sn);
  }
  return Status(status::Success, n);
}

// ---- control ----

using ojson = nlohmann::ordered_json;

using control_json::Reply;

bool Inside(const fs::path& root, const fs::path& path) {
  auto r = fs::weakly_canonical(fs::absolute(root));
  auto p = fs::weakly_canonical(fs::absolute(path));
  // Compares path components and not characters, so "/mint2" does not count as inside "/mint".
  // Symbolic links and ".." were resolved just before, as far as the path exists.
  auto [ri, pi] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  return ri == r.end();
}

// The serial number range of a legacy code in JSON stacks.
std::optional<std::pair<uint32_t, uint32_t>> LegacyRange(int64_t code) {
  switch (code) {
    case 1: return std::pair<uint32_t, uint32_t>{1, 2097152};
    case 5: return std::pair<uint32_t, uint32_t>{2097153, 4194304};
    case 25: return std::pair<uint32_t, uint32_t>{4194305, 6291456};
    case 100: return std::pair<uint32_t, uint32_t>{6291457, 14680064};
    case 250: return std::pair<uint32_t, uint32_t>{14680065, 16777216};
    default: return std::nullopt;
  }
}

}  // namespace

void RegisterChangeHandlers(Network& net) {
  auto st = std::make_shared<ChangeState>();
  {
    std::lock_guard g(regMu);
    // Replaces any earlier state, unlike StateOf, so a Network starts empty. Call this before the
    // functions that use StateOf, because settings made earlier stay in the old object and the
    // handlers do not see them.
    registry[&net] = st;
  }
  // Each handler keeps st alive through this capture. The lock is not taken here: the handlers
  // check the payload first and lock cs.mu themselves.
  auto bind = [st](HandlerReply (*f)(ChangeState&, Call&)) { return [st, f](Call& c) { return f(*st, c); }; };
  net.Register(9, 91, bind(ShowChange));
  net.Register(9, 92, bind(Break));
  net.Register(9, 93, bind(Join));
  net.Register(3, 120, bind(GetAvailableSNs));
  net.Register(3, 130, bind(CreateCoins));
  net.Register(3, 150, bind(FreeCoins));
  net.Register(3, 160, bind(GetAllSNs));
  net.Register(10, 170, bind(SwitchShard));
  net.Register(10, 171, bind(PickupCoins));
}

void SetDisagree(Network& net, int server, bool on) {
  if (server < 0 || server >= kMaxServers) return;
  auto st = StateOf(net);
  std::lock_guard g(st->mu);
  // Only later offers are affected; sessions already open keep the numbers they were given.
  st->servers[server].disagree = on;
}

bool Disagrees(Network& net, int server) {
  if (server < 0 || server >= kMaxServers) return false;
  auto st = StateOf(net);
  std::lock_guard g(st->mu);
  return st->servers[server].disagree;
}

void ResetChange(Network& net, bool serials) {
  auto st = StateOf(net);
  std::lock_guard g(st->mu);
  for (auto& s : st->servers) {
    // The ranges are moved aside because the assignment below clears the whole record, including
    // sessions, reservations and the disagree flag. They return unless serials asks for them to go
    // too.
    auto ranges = std::move(s.ranges);
    s = ServerChange{};
    if (!serials) s.ranges = std::move(ranges);
  }
}

namespace {

// "server" (or another key): absent or "all" for every server, else an index or a list of them.
bool ServerList(const nlohmann::json& j, const char* key, std::vector<int>& servers) {
  auto add = [&](const nlohmann::json& v) {
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() >= kMaxServers) return false;
    servers.push_back(v.get<int>());
    return true;
  };
  if (!j.contains(key) || j[key] == "all") {
    for (int i = 0; i < kMaxServers; i++) servers.push_back(i);
    return true;
  }
  return j[key].is_array() ? std::all_of(j[key].begin(), j[key].end(), add) : add(j[key]);
}

// The largest serial number a range may reach: GetAllSNs answers a bitmap up to it.
constexpr int64_t kMaxRangeSn = (int64_t{1} << 25) - 1;

}  // namespace

void ApplyChangeRoutes(httplib::Server& s, Network& net) {
  s.Post("/disagree", [&net](const httplib::Request& rq, httplib::Response& rs) {
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // turns into a 400. An empty body counts as an empty object and so means every server.
    auto j = nlohmann::json::parse(rq.body.empty() ? std::string("{}") : rq.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Reply(rs, 400, ojson{{"error", "The body must be a JSON object"}});
    std::vector<int> servers;
    if (!ServerList(j, "server", servers))
      return Reply(rs, 400, ojson{{"error", "\"server\" must be 0 to 24, a list of them, or \"all\""}});
    // A missing value switches disagreement on; one that is not a boolean counts as off.
    bool on = !j.contains("disagree") || (j["disagree"].is_boolean() && j["disagree"].get<bool>());
    for (int i : servers) SetDisagree(net, i, on);
    Reply(rs, 200, ojson{{"servers", servers}, {"disagree", on}});
  });

  // Marks first..last of a code in use on the chosen servers without coin records: GetAllSNs lists
  // them, CreateCoins keeps them as held, FreeCoins clears them, no offer hands them out.
  s.Post("/serials", [&net](const httplib::Request& rq, httplib::Response& rs) {
    auto j = nlohmann::json::parse(rq.body.empty() ? std::string("{}") : rq.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Reply(rs, 400, ojson{{"error", "The body must be a JSON object"}});
    auto num = [&](const char* k, int64_t& v) {
      if (!j.contains(k) || !j[k].is_number_integer()) return false;
      v = j[k].get<int64_t>();
      return true;
    };
    int64_t den = 0, first = 0, last = 0;
    if (!num("den", den)) return Reply(rs, 400, ojson{{"error", "\"den\" must be a denomination code"}});
    // A code may be given signed or as its byte: -8 becomes 248 and -1 becomes 255.
    if (den >= -8 && den < 0) den += 256;
    if (den < 0 || den > 255 || !IsValidDenomination(static_cast<uint8_t>(den)))
      return Reply(rs, 400, ojson{{"error", "\"den\" must be a denomination code"}});
    // Starting at 1 keeps 0 free as the "no range" answer of RangeEndAt. The top, 33554431, limits
    // the bitmap of GetAllSNs to 4194304 bytes.
    if (!num("first", first) || !num("last", last) || first < 1 || last < first || last > kMaxRangeSn)
      return Reply(rs, 400, ojson{{"error", fmt::format("\"first\" and \"last\" must be 1 <= first <= last <= {}", kMaxRangeSn)}});
    std::vector<int> servers;
    if (!ServerList(j, "servers", servers))
      return Reply(rs, 400, ojson{{"error", "\"servers\" must be 0 to 24, a list of them, or \"all\""}});
    auto st = StateOf(net);
    {
      std::lock_guard g(st->mu);
      for (int i : servers)
        AddRange(st->servers[i].ranges[static_cast<uint8_t>(den)], static_cast<uint32_t>(first), static_cast<uint32_t>(last));
    }
    Reply(rs, 200, ojson{{"den", den}, {"first", first}, {"last", last}, {"servers", servers}});
  });

  s.Get("/serials", [&net](const httplib::Request& rq, httplib::Response& rs) {
    int64_t den = 0;
    if (rq.has_param("den")) {
      const std::string v = rq.get_param_value("den");
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), den);
      // The whole text must be a number: "5x" stops early and is refused, and so is an empty
      // value. Without the parameter den stays 0.
      if (ec != std::errc{} || p != v.data() + v.size()) return Reply(rs, 400, ojson{{"error", "\"den\" must be a denomination code"}});
      if (den >= -8 && den < 0) den += 256;
    }
    if (den < 0 || den > 255) return Reply(rs, 400, ojson{{"error", "\"den\" must be a denomination code"}});
    auto st = StateOf(net);
    std::lock_guard g(st->mu);
    ojson servers = ojson::array();
    for (int i = 0; i < kMaxServers; i++) {
      ojson ranges = ojson::array();
      const auto& sc = st->servers[i];
      // Uses find, not the index operator, so asking about a code does not create an empty entry
      // for it.
      if (auto d = sc.ranges.find(static_cast<uint8_t>(den)); d != sc.ranges.end())
        for (const auto& [first, last] : d->second) ranges.push_back(ojson::array({first, last}));
      servers.push_back(ojson{{"server", i}, {"ranges", ranges}});
    }
    Reply(rs, 200, ojson{{"den", den}, {"servers", servers}});
  });
}

// Works in three stages: check the request, create the coins on the servers, write the files. The
// answer lists each coin with the file that holds it, which for "old" and "stack" is one shared
// file.
void MintOlder(httplib::Response& rs, const nlohmann::json& j, Network& net, const std::string& mintRoot) {
  auto bad = [&](std::string_view msg) { Reply(rs, 400, ojson{{"error", msg}}); };
  std::string layout = "bin";
  if (j.contains("layout")) {
    if (!j["layout"].is_string()) return bad("\"layout\" must be bin, old or stack");
    layout = j["layout"].get<std::string>();
  }
  if (layout != "bin" && layout != "old" && layout != "stack") return bad("\"layout\" must be bin, old or stack");
  if (!j.contains("count") || !j["count"].is_number_integer() || j["count"].get<int64_t>() < 1 ||
      j["count"].get<int64_t>() > 100000)
    return bad("\"count\" must be 1 to 100000");
  if (!j.contains("dir") || !j["dir"].is_string() || j["dir"].get<std::string>().empty()) return bad("\"dir\" must be a folder");
  const int count = j["count"].get<int>();
  const std::string dir = j["dir"].get<std::string>();
  // Must precede create_directories, or a refused request could already have made a folder outside
  // the root. An empty mintRoot means no limit.
  if (!mintRoot.empty() && !Inside(mintRoot, dir)) return bad("The folder is outside the mint root");
  int split = layout == "old" ? 2 : layout == "stack" ? 1 : 3;
  if (j.contains("split")) {
    if (!j["split"].is_number_integer() || j["split"].get<int64_t>() < 0 || j["split"].get<int64_t>() > 255)
      return bad("\"split\" must be 0 to 255");
    split = j["split"].get<int>();
  }
  int64_t den = layout == "stack" ? 1 : 0;
  if (j.contains("den")) {
    if (!j["den"].is_number_integer()) return bad("\"den\" must be a denomination code");
    den = j["den"].get<int64_t>();
    if (den >= -8 && den < 0) den += 256;
  }
  // The default limit of 0xFFFFFF matters for the "old" layout, which stores the serial number in
  // 24 bits.
  std::pair<uint32_t, uint32_t> range{1, 0xFFFFFF};
  if (layout == "stack") {
    auto r = LegacyRange(den);
    if (!r) return bad("\"den\" of a JSON stack must be 1, 5, 25, 100 or 250");
    range = *r;
  } else if (layout == "old") {
    // This layout has no place for a code, so whatever "den" was sent is replaced by 0.
    den = 0;
  } else if (den < 0 || den > 255 || !IsValidDenomination(static_cast<uint8_t>(den))) {
    return bad("\"den\" must be a denomination code");
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return bad("Failed to create " + dir + ": " + ec.message());

  static std::mutex mintMu;
  // One mint at a time: otherwise two requests could both find a number unused before either had
  // stored its coin.
  std::lock_guard g(mintMu);
  std::set<uint32_t> taken;
  std::vector<zelmark::Zelmark> coins;
  for (int n = 0; n < count; n++) {
    uint32_t sn = 0;
    do {
      sn = static_cast<uint32_t>(utils::GenerateRandomNumber(range.first, int64_t{range.second} + 1));
    } while (taken.contains(sn) || net.SnInUse(sn));
    taken.insert(sn);
    zelmark::Zelmark c = zelmark::NewFromData(net.Opts().coinId, static_cast<uint8_t>(den), sn, "");
    c.SplitNumber = static_cast<uint8_t>(split);
    for (int i = 0; i < kMaxServers; i++) {
      Bytes b = utils::GenerateRandomBytes(16);
      An an{};
      std::copy(b.begin(), b.end(), an.begin());
      c.SetAn(i, an);
      // Each server gets its own random number, and the coin keeps the same one at that server's
      // index, so the file and the servers agree.
      net.PutCoin(i, CoinKey{static_cast<uint8_t>(den), sn}, StoredCoin{an, static_cast<uint8_t>(split)});
    }
    coins.push_back(std::move(c));
  }

  ojson out = ojson::array();
  // Sends the 500 answer itself on failure, so callers just return and must not reply again.
  auto write = [&](const std::string& name, std::string_view data) -> bool {
    std::string path = (fs::path(dir) / name).string();
    if (auto r = WriteFileAtomic(path, data); !r) {
      Reply(rs, 500, ojson{{"error", r.error().Message}});
      return false;
    }
    return true;
  };
  auto record = [&](const zelmark::Zelmark& c, const std::string& name) {
    out.push_back({{"den", c.Denomination}, {"sn", c.Sn}, {"split", c.SplitNumber}, {"file", (fs::path(dir) / name).string()}});
  };
  if (layout == "bin") {
    for (const auto& c : coins) {
      auto data = c.GetData();
      if (!data) return Reply(rs, 500, ojson{{"error", data.error().Message}});
      std::string name = c.GetExportName("testnet");
      if (!write(name, std::string_view(reinterpret_cast<const char*>(data->data()), data->size()))) return;
      record(c, name);
    }
  } else if (layout == "old") {
    // A 32-byte header (byte 0 the format 0, byte 3 the coin id 1), then 416 bytes per coin: the
    // serial number in 24 bits, 13 bytes unused, the 25 numbers.
    Bytes data(32, 0);
    data[3] = 1;
    for (const auto& c : coins) {
      Bytes body(zelmark::OLD_BODY_SIZE, 0);
      // Highest byte first: serial number 0x012345 is written as 01 23 45.
      body[0] = static_cast<uint8_t>(c.Sn >> 16);
      body[1] = static_cast<uint8_t>(c.Sn >> 8);
      body[2] = static_cast<uint8_t>(c.Sn);
      for (int i = 0; i < kMaxServers; i++) {
        // Server 0 starts at byte 16 and server 24 at byte 400, so the last number ends exactly at
        // 416.
        std::copy(c.Ans[i].begin(), c.Ans[i].end(), body.begin() + 16 + 16 * i);
      }
      data.insert(data.end(), body.begin(), body.end());
    }
    // Named after the first coin, which exists because count is at least 1.
    std::string name = fmt::format("testnet.old.{}.{}coins.bin", coins[0].Sn, coins.size());
    if (!write(name, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))) return;
    for (const auto& c : coins) record(c, name);
  } else {
    ojson stack = ojson::array();
    for (const auto& c : coins) stack.push_back({{"sn", c.Sn}, {"an", zelmark::AnHexes(c.Ans)}, {"denomination", c.Denomination}});
    std::string name = fmt::format("testnet.stack.{}.{}coins.stack", coins[0].Sn, coins.size());
    if (!write(name, ojson{{"zelmark", stack}}.dump(1))) return;
    for (const auto& c : coins) record(c, name);
  }
  Reply(rs, 200, ojson{{"coins", out}});
}

}  // namespace zm::testnet
