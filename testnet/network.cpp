/*
 * Keeps the state of the simulated coin servers and turns one raw request into the reply, or the
 * silence, a server would give. Each server's tables sit behind its own mutex; tickets and the
 * request log have separate ones. The constructor registers handlers by group and command. Handle
 * reads the faults in force, checks and deciphers the request, runs the handler under the server's
 * lock and frames the reply. It neither sleeps nor sends: the Outcome tells the caller the delay
 * and whether to answer, stay silent or close.
 */
#include "testnet/network.hpp"

#include <chrono>

#include "testnet/filestore.hpp"
#include "testnet/handlers_change.hpp"

#include "testnet/handlers_locker.hpp"
#include "utils/utils.hpp"

namespace zm::testnet {

void RegisterExchangeHandlers(Network& net);  // handlers_exchange.cpp

namespace {

// Wall-clock time for the request log. Handle measures durations with steady_clock instead, which
// does not jump when the system clock is set.
int64_t NowUnixMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The body cipher under a 16-byte key; counter mode, so the same call enciphers and deciphers.
std::optional<Bytes> Cipher(const An& key, uint32_t sn, ByteView data) {
  // Success with nothing to do, kept apart from nullopt, which means that the cipher failed.
  if (data.empty()) return Bytes{};
  auto r = utils::Encrypt(Context{}, utils::ToHex(key), sn, 0, data);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// A reply no client can take for a real one: the wrong server index and no sensible header.
Bytes GarbageReply(int server) {
  Bytes b = utils::GenerateRandomBytes(40);
  // Inverting the bits moves the index out of the valid range: server 3 gives 252 and server 24
  // gives 231.
  b[0] = static_cast<uint8_t>(server ^ 0xFF);
  return b;
}

}  // namespace

std::optional<Mode> ParseMode(std::string_view s) {
  if (s == "ok") return Mode::Ok;
  if (s == "silent") return Mode::Silent;
  if (s == "slow") return Mode::Slow;
  if (s == "error") return Mode::Error;
  if (s == "garbage") return Mode::Garbage;
  if (s == "badhash") return Mode::BadHash;
  if (s == "close") return Mode::Close;
  return std::nullopt;
}

std::string_view ModeName(Mode m) {
  switch (m) {
    case Mode::Ok: return "ok";
    case Mode::Silent: return "silent";
    case Mode::Slow: return "slow";
    case Mode::Error: return "error";
    case Mode::Garbage: return "garbage";
    case Mode::BadHash: return "badhash";
    case Mode::Close: return "close";
  }
  return "ok";
}

// Three spellings lead to Normal, but VerdictName gives back only "ok".
std::optional<Verdict> ParseVerdict(std::string_view s) {
  if (s == "ok" || s == "normal" || s == "pass") return Verdict::Normal;
  if (s == "fail") return Verdict::Fail;
  if (s == "error") return Verdict::Error;
  return std::nullopt;
}

std::string_view VerdictName(Verdict v) {
  switch (v) {
    case Verdict::Normal: return "ok";
    case Verdict::Fail: return "fail";
    case Verdict::Error: return "error";
  }
  return "ok";
}

bool IsValidDenomination(uint8_t den) { return den <= 6 || den >= 248; }

// The code, read as a signed byte, is a power of ten, counted in units of the smallest coin: 248
// is -8, so power is 0 and the value 1; 0 gives 10^8 and 6 gives 10^14, which fits uint64_t. An
// invalid code returns 0, a value no valid code has.
uint64_t DenominationValue(uint8_t den) {
  if (!IsValidDenomination(den)) return 0;
  int power = 8 + static_cast<int8_t>(den);
  uint64_t v = 1;
  for (int i = 0; i < power; i++) v *= 10;
  return v;
}

// Takes no lock, so the caller must hold the server's mutex, as Handle does while a handler runs.
// A Fail or Error verdict wins over the coin table, even for a coin that is not stored. A negative
// shard skips the shard test.
Check CheckAn(const ServerState& st, CoinKey k, const An& an, int shard) {
  if (auto v = st.verdicts.find(k); v != st.verdicts.end()) {
    if (v->second == Verdict::Error) return Check::Error;
    if (v->second == Verdict::Fail) return Check::Fail;
  }
  auto c = st.coins.find(k);
  if (c == st.coins.end()) return Check::Fail;
  if (shard >= 0 && c->second.shard != shard) return Check::Fail;
  return c->second.an == an ? Check::Pass : Check::Fail;
}

// Only a mix of results needs a body, a bitmap with coin k at bit k % 8 of byte k / 8: ten coins
// take (10 + 7) / 8 = 2 bytes, and coin 9 is bit 1 of the second. An empty list counts as all
// passed, since n and the size are both 0.
HandlerReply MixedReply(const std::vector<bool>& passed) {
  HandlerReply r;
  r.coins = static_cast<int>(passed.size());
  size_t n = 0;
  for (bool p : passed) n += p ? 1 : 0;
  if (n == passed.size()) {
    r.status = status::AllPass;
  } else if (n == 0) {
    r.status = status::AllFail;
  } else {
    r.status = status::Mixed;
    r.body.assign((passed.size() + 7) / 8, 0);
    for (size_t k = 0; k < passed.size(); k++)
      if (passed[k]) r.body[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
  }
  return r;
}

Network::Network(Options opt) : opt_(std::move(opt)) {
  if (opt_.servers < 0) opt_.servers = 0;
  if (opt_.servers > kMaxServers) opt_.servers = kMaxServers;
  // Every slot gets a Server, even when opt_.servers is lower, so the table methods can use any
  // index below kMaxServers while Handle closes on those not in service.
  for (auto& s : servers_) {
    s = std::make_unique<Server>();
    s->st.delayMs = opt_.delayMs;
  }
  RegisterCoreHandlers(*this);
  RegisterChangeHandlers(*this);
  RegisterLockerHandlers(*this);
  RegisterExchangeHandlers(*this);
  RegisterFileStoreHandlers(*this);
}

// Overwrites a coin already stored under k. An index out of range is ignored, as in the other
// per-server setters. changes_ moves with writes to coins and lockers, not with the fault setters.
void Network::PutCoin(int server, CoinKey k, StoredCoin c) {
  if (server < 0 || server >= kMaxServers) return;
  std::lock_guard g(servers_[server]->mu);
  servers_[server]->st.coins[k] = c;
  changes_++;
}

std::optional<StoredCoin> Network::GetCoin(int server, CoinKey k) const {
  if (server < 0 || server >= kMaxServers) return std::nullopt;
  std::lock_guard g(servers_[server]->mu);
  auto& coins = servers_[server]->st.coins;
  auto it = coins.find(k);
  if (it == coins.end()) return std::nullopt;
  return it->second;
}

void Network::RemoveCoin(int server, CoinKey k) {
  if (server < 0 || server >= kMaxServers) return;
  std::lock_guard g(servers_[server]->mu);
  servers_[server]->st.coins.erase(k);
  changes_++;
}

// Locks one server at a time, so a coin changed meanwhile may show its new state in some slots and
// its old one in others. A server without the coin leaves its slot empty.
std::map<CoinKey, std::array<std::optional<StoredCoin>, kMaxServers>> Network::AllCoins() const {
  std::map<CoinKey, std::array<std::optional<StoredCoin>, kMaxServers>> out;
  for (int i = 0; i < kMaxServers; i++) {
    std::lock_guard g(servers_[i]->mu);
    for (const auto& [k, c] : servers_[i]->st.coins) out[k][i] = c;
  }
  return out;
}

bool Network::SnInUse(uint32_t sn) const {
  // The tables are ordered by denomination, then serial number: one look-up per denomination
  // present, each a jump to the next denomination, so the cost does not grow with the coins.
  for (int i = 0; i < kMaxServers; i++) {
    std::lock_guard g(servers_[i]->mu);
    const auto& coins = servers_[i]->st.coins;
    for (auto it = coins.begin(); it != coins.end();) {
      const uint8_t den = it->first.den;
      if (coins.contains(CoinKey{den, sn})) return true;
      // den + 1 would wrap to 0 in the cast below and the walk would start again from the
      // beginning.
      if (den == 0xFF) break;
      it = coins.lower_bound(CoinKey{static_cast<uint8_t>(den + 1), 0});
    }
  }
  return false;
}

void Network::PutLocker(int server, const An& key) {
  if (server < 0 || server >= kMaxServers) return;
  std::lock_guard g(servers_[server]->mu);
  auto& l = servers_[server]->st.lockers[LockerSlot(key)];
  // The slot may be new or hold a locker of another key; either way an empty locker for this key
  // takes its place, and the other one's coins are dropped. Putting the same key again keeps the
  // contents.
  if (l.key != key) l = Locker{key, {}};
  changes_++;
}

void Network::PutInLocker(int server, const An& key, CoinKey k, StoredCoin c) {
  if (server < 0 || server >= kMaxServers) return;
  std::lock_guard g(servers_[server]->mu);
  auto& l = servers_[server]->st.lockers[LockerSlot(key)];
  if (l.key != key) l = Locker{key, {}};
  l.coins[k] = c;
  changes_++;
}

std::optional<Locker> Network::GetLocker(int server, const An& key) const {
  if (server < 0 || server >= kMaxServers) return std::nullopt;
  std::lock_guard g(servers_[server]->mu);
  const auto& ls = servers_[server]->st.lockers;
  auto it = ls.find(LockerSlot(key));
  // The slot alone does not prove the match, so the whole key is compared.
  if (it == ls.end() || it->second.key != key) return std::nullopt;
  return it->second;
}

std::vector<std::pair<int, Locker>> Network::AllLockers() const {
  std::vector<std::pair<int, Locker>> out;
  for (int i = 0; i < kMaxServers; i++) {
    std::lock_guard g(servers_[i]->mu);
    for (const auto& [slot, l] : servers_[i]->st.lockers) out.emplace_back(i, l);
  }
  return out;
}

void Network::SetMode(int server, Mode m) {
  if (server < 0 || server >= kMaxServers) return;
  std::lock_guard g(servers_[server]->mu);
  servers_[server]->st.mode = m;
}

void Network::SetDelay(int server, int64_t ms) {
  if (server < 0 || server >= kMaxServers) return;
  std::lock_guard g(servers_[server]->mu);
  servers_[server]->st.delayMs = ms < 0 ? 0 : ms;
}

void Network::SetForcedStatus(int server, int st) {
  if (server < 0 || server >= kMaxServers) return;
  std::lock_guard g(servers_[server]->mu);
  // -1 means no forced status to Handle, so a value such as 300 clears an earlier one.
  servers_[server]->st.forcedStatus = (st < 0 || st > 255) ? -1 : st;
}

void Network::SetVerdict(int server, CoinKey k, Verdict v) {
  if (server < 0 || server >= kMaxServers) return;
  std::lock_guard g(servers_[server]->mu);
  // Normal is the absence of an override, so it is erased rather than stored.
  if (v == Verdict::Normal)
    servers_[server]->st.verdicts.erase(k);
  else
    servers_[server]->st.verdicts[k] = v;
}

void Network::SetCommandFault(int server, uint8_t group, uint8_t command, CommandFault f) {
  if (server < 0 || server >= kMaxServers) return;
  std::lock_guard g(servers_[server]->mu);
  // Replaces an earlier fault of the same command, its count included. Handle counts a positive
  // remaining down: 2 covers the next two matching requests and then the entry goes, while 0 stays
  // until cleared.
  servers_[server]->st.commandFaults[CommandId(group, command)] = std::move(f);
}

void Network::ClearCommandFault(int server, uint8_t group, uint8_t command) {
  if (server < 0 || server >= kMaxServers) return;
  std::lock_guard g(servers_[server]->mu);
  servers_[server]->st.commandFaults.erase(CommandId(group, command));
}

void Network::ClearCommandFaults(int server) {
  if (server < 0 || server >= kMaxServers) return;
  std::lock_guard g(servers_[server]->mu);
  servers_[server]->st.commandFaults.clear();
}

void Network::ClearAuditCodes(int server) {
  if (server < 0 || server >= kMaxServers) return;
  std::lock_guard g(servers_[server]->mu);
  servers_[server]->st.auditCodes.clear();
}

void Network::AddAuditCode(int server, uint8_t code) {
  if (server < 0 || server >= kMaxServers) return;
  std::lock_guard g(servers_[server]->mu);
  servers_[server]->st.auditCodes.push_back(code);
}

FaultView Network::Faults(int server) const {
  FaultView f;
  if (server < 0 || server >= kMaxServers) return f;
  std::lock_guard g(servers_[server]->mu);
  const auto& st = servers_[server]->st;
  f.mode = st.mode;
  f.delayMs = st.delayMs;
  f.forcedStatus = st.forcedStatus;
  f.verdicts.assign(st.verdicts.begin(), st.verdicts.end());
  f.commands.assign(st.commandFaults.begin(), st.commandFaults.end());
  return f;
}

Stats Network::StatsOf(int server) const {
  if (server < 0 || server >= kMaxServers) return {};
  std::lock_guard g(servers_[server]->mu);
  return servers_[server]->st.stats;
}

// Faults, tickets and the log go in either case; coins, lockers and stats only when coins is true.
// Delays return to the common opt_.delayMs, not to a value set for one server.
void Network::Reset(bool coins) {
  changes_++;
  for (auto& s : servers_) {
    std::lock_guard g(s->mu);
    s->st.mode = Mode::Ok;
    s->st.delayMs = opt_.delayMs;
    s->st.forcedStatus = -1;
    s->st.verdicts.clear();
    s->st.commandFaults.clear();
    s->st.auditCodes.clear();
    if (coins) {
      s->st.coins.clear();
      s->st.lockers.clear();
      s->st.stats = {};
    }
  }
  {
    // The inner scope releases ticketMu_ before logMu_ is taken, so the two are never held
    // together here.
    std::lock_guard g(ticketMu_);
    tickets_.clear();
  }
  std::lock_guard g(logMu_);
  log_.clear();
}

uint32_t Network::IssueTicket(int server, std::vector<CoinKey> coins) {
  // Held from the search to the insertion, so two callers cannot settle on the same number. 0 is
  // never issued.
  std::lock_guard g(ticketMu_);
  uint32_t t = 0;
  do {
    Bytes b = utils::GenerateRandomBytes(4);
    t = GetU32(b.data());
  } while (t == 0 || tickets_.contains(t));
  tickets_[t] = Ticket{server, std::set<CoinKey>(coins.begin(), coins.end())};
  return t;
}

// Looking does not use the ticket up: it stays valid until Reset, but only for the server that
// issued it and the coins named then.
bool Network::TicketCovers(uint32_t ticket, int server, CoinKey k) const {
  std::lock_guard g(ticketMu_);
  auto it = tickets_.find(ticket);
  return it != tickets_.end() && it->second.server == server && it->second.coins.contains(k);
}

std::vector<RequestRecord> Network::Requests() const {
  std::lock_guard g(logMu_);
  return {log_.begin(), log_.end()};
}

void Network::Log(RequestRecord r) {
  std::lock_guard g(logMu_);
  log_.push_back(std::move(r));
  while (log_.size() > opt_.requestLogCap) log_.pop_front();
}

void Network::Register(uint8_t group, uint8_t command, Handler h) {
  // The key must agree with the CommandId look-up in Handle: group 2, command 5 becomes 0x0205. A
  // second registration replaces the first. groups_ lets Handle tell an unknown command of a known
  // group from an unknown group.
  handlers_[static_cast<uint16_t>(group << 8 | command)] = std::move(h);
  groups_.insert(group);
}

Outcome Network::Handle(int server, ByteView raw, std::string_view transport) {
  auto started = std::chrono::steady_clock::now();
  Outcome out;
  // Such a request is neither counted nor logged; the size test must come before the header is
  // parsed.
  if (server < 0 || server >= opt_.servers || raw.size() < kHeaderSize) {
    out.kind = Outcome::Kind::Close;
    return out;
  }
  Server& srv = *servers_[server];
  const RequestHeader hdr = ParseRequestHeader(raw);
  RequestRecord rec{server, hdr.cg, hdr.cm, 0, hdr.en, hdr.sh, -1, std::string(transport), NowUnixMs()};

  Mode mode;
  int forced;
  std::optional<CommandFault> cf;
  {
    std::lock_guard g(srv.mu);
    mode = srv.st.mode;
    forced = srv.st.forcedStatus;
    out.delayMs = srv.st.delayMs;
    srv.st.stats.requests++;
    if (auto it = srv.st.commandFaults.find(CommandId(hdr.cg, hdr.cm)); it != srv.st.commandFaults.end()) {
      // Copied before the count goes down, so the last permitted use still takes effect although
      // its entry is erased.
      cf = it->second;
      if (it->second.remaining > 0 && --it->second.remaining == 0) srv.st.commandFaults.erase(it);
    }
  }
  // A fault scoped to this command replaces the server's own behaviour for this request.
  bool runHandler = true;
  if (cf) {
    mode = cf->mode;
    forced = cf->forcedStatus;
    if (cf->delayMs) out.delayMs = *cf->delayMs;
    // A fault that only delays or spoils the hash leaves the command to run; one that supplies its
    // own answer skips it unless run is set. A scripted body with run unset thus changes no coins.
    bool answersInstead = forced >= 0 || cf->body || mode == Mode::Error || mode == Mode::Silent ||
                          mode == Mode::Close || mode == Mode::Garbage;
    runHandler = cf->run || !answersInstead;
  }
  // Ends before the request is even checked. With run set, the same modes wait until the handler
  // has done its work further down.
  if ((mode == Mode::Silent || mode == Mode::Close) && !(cf && cf->run)) {
    out.kind = mode == Mode::Silent ? Outcome::Kind::Silent : Outcome::Kind::Close;
    Log(std::move(rec));
    return out;
  }

  ByteView body = raw.subspan(kHeaderSize);
  uint8_t st = 0;
  Bytes replyBody;
  An hash{};
  std::optional<An> key;

  if (hdr.da != server) {
    st = status::WrongNovkaID;
  } else if (hdr.coinId != opt_.coinId) {
    st = status::InvalidCoinID;
  } else if (body.size() != hdr.bl || hdr.bl < kChallengeSize + kTrailerSize) {
    // These tests go in order and the first failure decides the status. This one also guards the
    // next: only when bl equals the real size and covers challenge and trailer are the two last
    // bytes at valid positions.
    st = status::InvalidPacketLength;
  } else if (body[hdr.bl - 2] != kTrailerByte || body[hdr.bl - 1] != kTrailerByte) {
    st = status::InvalidEndOfRequest;
  } else if (hdr.en != kEnClear && hdr.en != kEnCoin && hdr.en != kEnLocker) {
    st = status::InvalidParameter;
  } else {
    // The trailer is never enciphered, so it is cut off before deciphering.
    ByteView sealed = body.first(hdr.bl - kTrailerSize);
    Bytes clear(sealed.begin(), sealed.end());
    if (hdr.en != kEnClear) {
      std::lock_guard g(srv.mu);
      CoinKey k{hdr.de, hdr.sn};
      // The same pair of header fields names either a coin or a locker slot, depending on en. The
      // key is copied out because the lock ends with this block.
      if (hdr.en == kEnCoin) {
        if (auto it = srv.st.coins.find(k); it != srv.st.coins.end()) key = it->second.an;
      } else if (auto it = srv.st.lockers.find(k); it != srv.st.lockers.end()) {
        key = it->second.key;
      }
    }
    bool ok = true;
    if (hdr.en != kEnClear) {
      std::optional<Bytes> d = key ? Cipher(*key, hdr.sn, sealed) : std::nullopt;
      if (!d) {
        ok = false;
        // Without a key, a scripted body further down goes out in clear.
        key.reset();
        st = status::EncryptionError;
      } else {
        clear = std::move(*d);
      }
    }
    if (ok && !ChallengeCrcOk(ByteView(clear).first(kChallengeSize))) {
      ok = false;
      // Under the wrong key the challenge does not decipher to a valid one.
      st = hdr.en != kEnClear ? status::EncryptionError : status::CrcError;
      key.reset();
    }
    if (ok) {
      // The reply's hash shows that the server knows the key: challenge byte 0x5A with key byte
      // 0x0F gives 0x55. For a clear request it is the challenge itself, and after a failed check
      // it stays zero.
      for (size_t i = 0; i < kChallengeSize; i++) hash[i] = clear[i] ^ (key ? (*key)[i] : 0);
      auto h = handlers_.find(CommandId(hdr.cg, hdr.cm));
      if (!runHandler) {
        // The scripted answer below stands in for the command.
      } else if (h == handlers_.end()) {
        st = groups_.contains(hdr.cg) ? status::InvalidParameter : status::InvalidCommandGroup;
      } else {
        ByteView payload = ByteView(clear).subspan(kChallengeSize);
        // Held for the whole handler, so commands of one server run one after another. A handler
        // should use the state in Call; GetCoin or PutCoin for this server would lock the same
        // mutex again.
        std::lock_guard g(srv.mu);
        Call call{*this, server, hdr, payload, srv.st};
        HandlerReply hr = h->second(call);
        changes_++;
        st = hr.status;
        replyBody = std::move(hr.body);
        rec.coins = hr.coins;
      }
    }
  }

  if (mode == Mode::Silent || mode == Mode::Close) {  // the work done, the reply lost
    out.kind = mode == Mode::Silent ? Outcome::Kind::Silent : Outcome::Kind::Close;
    Log(std::move(rec));
    return out;
  }
  // A forced status wins over the one of error mode, and it applies in other modes too. Only the
  // answer is replaced: what the handler did to the tables stays.
  if (mode == Mode::Error || forced >= 0) {
    st = forced >= 0 ? static_cast<uint8_t>(forced) : status::InternalError;
    replyBody.clear();
  }
  bool rawBody = false;
  if (cf && cf->body) {
    // A scripted body counts as success unless a status is forced, the mode is error, or the
    // command ran and has its own status. A raw body skips both cipher and trailer below.
    if (forced < 0 && mode != Mode::Error && !cf->run) st = status::Success;
    replyBody = *cf->body;
    rawBody = cf->raw;
  }
  if (mode == Mode::BadHash) hash[0] ^= 0xFF;
  rec.status = st;

  if (mode == Mode::Garbage) {
    out.bytes = GarbageReply(server);
    Log(std::move(rec));
    return out;
  }

  // Mirrors the request: encipher first, then append the trailer in clear.
  if (!replyBody.empty() && key && !rawBody) {
    auto enc = Cipher(*key, hdr.sn, replyBody);
    if (enc) replyBody = std::move(*enc);
  }
  if (!replyBody.empty() && !rawBody) replyBody.insert(replyBody.end(), kTrailerSize, kTrailerByte);
  // The limit includes the trailer and holds for raw bodies too; a longer one becomes an empty
  // error reply.
  if (replyBody.size() > kMaxReplyBody) {
    st = status::InternalError;
    replyBody.clear();
  }

  ReplyHeader rh;
  rh.server = static_cast<uint8_t>(server);
  rh.status = st;
  rh.echo = {hdr.no[6], hdr.no[7]};
  rh.bodySize = static_cast<uint32_t>(replyBody.size());
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  // The field has 32 bits, so times above about 4.29 seconds stay at the maximum instead of
  // wrapping. The configured delay is not part of it, as the caller applies that.
  rh.execTime = ns > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(ns);
  rh.hash = hash;
  auto head = BuildReplyHeader(rh);
  out.bytes.reserve(kHeaderSize + replyBody.size());
  out.bytes.assign(head.begin(), head.end());
  out.bytes.insert(out.bytes.end(), replyBody.begin(), replyBody.end());
  Log(std::move(rec));
  return out;
}

}  // namespace zm::testnet
