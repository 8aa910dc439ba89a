#include "testnet/handlers_exchange.hpp"

#include <httplib.h>

#include <map>
#include <set>

#include "testnet/handlers_locker.hpp"
#include "testnet/control_json.hpp"
#include "utils/utils.hpp"

namespace zm::testnet {

namespace {

using json = nlohmann::ordered_json;

const std::vector<std::string> kTickers = {"BTC"};

struct Reservation {
  std::string ticker;
  uint64_t amount = 0;
  std::string receipt, tag;
};

struct DepositCoin {
  CoinKey k;
  std::array<An, kMaxServers> ans{};
};

struct Deposit {
  Bytes txn;
  bool confirmed = false;
  std::set<int> servers;  // the servers that know it
  std::vector<DepositCoin> coins;
  std::set<std::pair<int, std::string>> waitingChecks;  // server, code
  std::set<int> done;                                   // servers that filled a locker with it
};

struct Payout {
  int server = 0;
  std::string address;
  uint64_t cost = 0, value = 0;
  std::string receipt, tag;
};

struct ExchangeState {
  std::mutex mu;
  std::array<std::map<std::string, Reservation>, kMaxServers> reservations;
  std::vector<Deposit> deposits;
  std::vector<Payout> payouts;
  std::array<std::map<std::string, uint64_t>, kMaxServers> rates;
};

std::mutex regMu;
std::map<const Network*, std::shared_ptr<ExchangeState>> registry;

std::shared_ptr<ExchangeState> StateOf(const Network& net) {
  std::lock_guard g(regMu);
  auto& p = registry[&net];
  if (!p) p = std::make_shared<ExchangeState>();
  return p;
}

HandlerReply Status(uint8_t st) { return HandlerReply{st, {}, 0}; }

// The code field's text: its bytes up to the first zero.
std::string CodeOf(ByteView field) {
  std::string s(field.begin(), field.end());
  return s.substr(0, s.find('\0'));
}

// The known ticker the payload holds at offset off, or none.
std::optional<std::string> TickerAt(ByteView p, size_t off) {
  for (const auto& t : kTickers)
    if (p.size() >= off + t.size() && std::equal(t.begin(), t.end(), p.begin() + static_cast<long>(off))) return t;
  return std::nullopt;
}

std::string Hex(ByteView b) { return utils::ToHex(b); }

// Puts the deposit's coins into the code's locker on one server (the state's lock held by the
// caller; the server's own lock is taken by PutInLocker, which must not be held here).
void FillLocker(Network& net, const Deposit& d, int server, const std::string& code) {
  auto keys = LockerKeysOf(code);
  if (!keys) return;
  for (const auto& c : d.coins) net.PutInLocker(server, (*keys)[server], c.k, StoredCoin{c.ans[server], 3});
}

// ReserveLocker: code field, ticker, amount, 32 and 32 address bytes, receipt id, tag.
HandlerReply Reserve(Call& c) {
  if (c.payload.size() < 16) return Status(status::InvalidPacketLength);
  auto t = TickerAt(c.payload, 16);
  if (!t) return Status(status::InvalidParameter);
  size_t off = 16 + t->size();
  if (c.payload.size() < off + 8 + 1 + 32 + 16) return Status(status::InvalidPacketLength);
  Reservation r;
  r.ticker = *t;
  for (int i = 0; i < 8; i++) r.amount = r.amount << 8 | c.payload[off + i];
  off += 8 + 1 + 32;
  r.receipt = Hex(c.payload.subspan(off, 16));
  auto tag = c.payload.subspan(off + 16);
  r.tag.assign(tag.begin(), tag.end());
  auto st = StateOf(c.net);
  std::lock_guard g(st->mu);
  st->reservations[c.server][CodeOf(c.payload.first(16))] = r;
  return Status(status::Success);
}

// CheckDepository: code field, ticker, then the transaction id (matched against the registered
// ones: the body carries no lengths), receipt id, tag.
HandlerReply CheckDeposit(Call& c) {
  if (c.payload.size() < 16) return Status(status::InvalidPacketLength);
  auto t = TickerAt(c.payload, 16);
  if (!t) return Status(status::InvalidParameter);
  const std::string code = CodeOf(c.payload.first(16));
  ByteView rest = c.payload.subspan(16 + t->size());
  auto st = StateOf(c.net);
  std::unique_lock g(st->mu);
  Deposit* d = nullptr;
  for (auto& x : st->deposits)
    if (rest.size() >= x.txn.size() && std::equal(x.txn.begin(), x.txn.end(), rest.begin())) d = &x;
  if (!d || !d->servers.contains(c.server)) return Status(191);
  if (!st->reservations[c.server].contains(code)) return Status(179);
  if (!d->confirmed) {
    d->waitingChecks.insert({c.server, code});
    return Status(150);
  }
  if (d->done.contains(c.server)) return Status(177);
  d->done.insert(c.server);
  // This server's state is locked for the handler: put the coins straight into its table.
  auto keys = LockerKeysOf(code);
  if (keys) {
    Locker& l = c.state.lockers[LockerSlot((*keys)[c.server])];
    if (l.key != (*keys)[c.server]) l = Locker{(*keys)[c.server], {}};
    for (const auto& coin : d->coins) l.coins[coin.k] = StoredCoin{coin.ans[c.server], 3};
  }
  return Status(status::Success);
}

// WithdrawFromDepository: code field, ticker, cost, address length and address, receipt id, tag.
HandlerReply Withdraw(Call& c) {
  if (c.payload.size() < 16) return Status(status::InvalidPacketLength);
  auto t = TickerAt(c.payload, 16);
  if (!t) return Status(status::InvalidParameter);
  size_t off = 16 + t->size();
  if (c.payload.size() < off + 9) return Status(status::InvalidPacketLength);
  Payout p;
  p.server = c.server;
  for (int i = 0; i < 8; i++) p.cost = p.cost << 8 | c.payload[off + i];
  size_t alen = c.payload[off + 8];
  off += 9;
  if (c.payload.size() < off + alen + 16) return Status(status::InvalidPacketLength);
  p.address.assign(c.payload.begin() + static_cast<long>(off), c.payload.begin() + static_cast<long>(off + alen));
  off += alen;
  p.receipt = Hex(c.payload.subspan(off, 16));
  auto tag = c.payload.subspan(off + 16);
  p.tag.assign(tag.begin(), tag.end());
  auto keys = LockerKeysOf(CodeOf(c.payload.first(16)));
  if (!keys) return Status(179);
  auto it = c.state.lockers.find(LockerSlot((*keys)[c.server]));
  if (it == c.state.lockers.end() || it->second.key != (*keys)[c.server] || it->second.coins.empty())
    return Status(179);
  for (const auto& [k, coin] : it->second.coins) p.value += DenominationValue(k.den);
  it->second.coins.clear();
  auto st = StateOf(c.net);
  std::lock_guard g(st->mu);
  st->payouts.push_back(p);
  return Status(status::Success);
}

HandlerReply Rate(Call& c) {
  auto t = TickerAt(c.payload, 0);
  if (!t || t->size() != c.payload.size()) return Status(status::InvalidParameter);
  auto st = StateOf(c.net);
  std::lock_guard g(st->mu);
  uint64_t rate = kDefaultBtcRate;
  if (auto it = st->rates[c.server].find(*t); it != st->rates[c.server].end()) rate = it->second;
  HandlerReply r{status::Success, {}, 0};
  for (int s = 56; s >= 0; s -= 8) r.body.push_back(static_cast<uint8_t>(rate >> s));
  return r;
}

using control_json::Reply;
using control_json::Error;
using control_json::Body;

// "servers"/"server": an index, a list, "all" or absent (all).
std::optional<std::set<int>> ServerSet(const nlohmann::json& j, const char* key) {
  std::set<int> out;
  if (!j.contains(key) || j[key] == "all") {
    for (int i = 0; i < kMaxServers; i++) out.insert(i);
    return out;
  }
  auto add = [&](const nlohmann::json& v) {
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() >= kMaxServers) return false;
    out.insert(v.get<int>());
    return true;
  };
  const auto& v = j[key];
  if (v.is_array() ? std::all_of(v.begin(), v.end(), add) : add(v)) return out;
  return std::nullopt;
}

}  // namespace

void RegisterExchangeHandlers(Network& net) {
  net.Register(11, 110, Reserve);
  net.Register(11, 111, CheckDeposit);
  net.Register(11, 112, Withdraw);
  net.Register(11, 114, Rate);
}

void ResetExchange(Network& net) {
  auto st = StateOf(net);
  std::lock_guard g(st->mu);
  for (auto& r : st->reservations) r.clear();
  for (auto& r : st->rates) r.clear();
  st->deposits.clear();
  st->payouts.clear();
}

void ApplyExchangeRoutes(httplib::Server& s, Network& net) {
  // Registers a deposit (new coins, the same numbers on every confirming server) or changes its
  // state; confirming a waiting deposit fills the lockers of the checks it answered 150 to.
  s.Post("/deposits", [&net](const httplib::Request& rq, httplib::Response& rs) {
    auto j = Body(rq, rs);
    if (!j) return;
    if (!j->contains("txn") || !(*j)["txn"].is_string()) return Error(rs, "\"txn\" must be hex");
    auto txn = utils::FromHex((*j)["txn"].get<std::string>());
    if (!txn || txn->empty()) return Error(rs, "\"txn\" must be hex");
    std::string state = j->value("state", "confirmed");
    if (state != "confirmed" && state != "waiting") return Error(rs, "\"state\" must be confirmed or waiting");
    auto servers = ServerSet(*j, "servers");
    if (!servers) return Error(rs, "\"servers\" must be 0 to 24, a list of them, or \"all\"");
    std::vector<std::pair<uint8_t, int>> want;
    if (j->contains("coins")) {
      if (!(*j)["coins"].is_array()) return Error(rs, "\"coins\" must be a list");
      for (const auto& c : (*j)["coins"]) {
        if (!c.is_object() || !c.contains("den") || !c["den"].is_number_integer()) return Error(rs, "Each coin needs \"den\"");
        int64_t den = c["den"].get<int64_t>();
        if (den >= -8 && den < 0) den += 256;
        int64_t count = c.value("count", 1);
        if (den < 0 || den > 255 || !IsValidDenomination(static_cast<uint8_t>(den)) || count < 1 || count > 1000)
          return Error(rs, "Invalid \"den\" or \"count\"");
        want.emplace_back(static_cast<uint8_t>(den), static_cast<int>(count));
      }
    }
    // Serial numbers in use, read before the depository's lock (handlers take it under their
    // server's lock).
    std::set<uint32_t> used;
    for (const auto& [k, per] : net.AllCoins()) used.insert(k.sn);
    for (const auto& [i, l] : net.AllLockers())
      for (const auto& [k, c] : l.coins) used.insert(k.sn);
    auto st = StateOf(net);
    std::vector<std::pair<int, std::string>> fill;
    Deposit snapshot;
    {
      std::lock_guard g(st->mu);
      Deposit* d = nullptr;
      for (auto& x : st->deposits)
        if (x.txn == Bytes(txn->begin(), txn->end())) d = &x;
      if (!d) {
        st->deposits.push_back(Deposit{});
        d = &st->deposits.back();
        d->txn.assign(txn->begin(), txn->end());
        std::set<uint32_t> taken;
        for (const auto& x : st->deposits)
          for (const auto& c : x.coins) taken.insert(c.k.sn);
        uint32_t sn = 800000;
        for (auto [den, count] : want)
          for (int k = 0; k < count; k++) {
            while (taken.contains(sn) || used.contains(sn)) sn++;
            taken.insert(sn);
            DepositCoin dc{{den, sn}, {}};
            for (auto& a : dc.ans) {
              Bytes r = utils::GenerateRandomBytes(16);
              std::copy(r.begin(), r.end(), a.begin());
            }
            d->coins.push_back(dc);
          }
      }
      d->servers = *servers;
      bool wasWaiting = !d->confirmed;
      d->confirmed = state == "confirmed";
      if (d->confirmed && wasWaiting) {
        for (const auto& [server, code] : d->waitingChecks)
          if (!d->done.contains(server)) {
            d->done.insert(server);
            fill.emplace_back(server, code);
          }
        d->waitingChecks.clear();
      }
      snapshot = *d;
    }
    for (const auto& [server, code] : fill) FillLocker(net, snapshot, server, code);
    json coins = json::array();
    for (const auto& c : snapshot.coins) coins.push_back({{"den", c.k.den}, {"sn", c.k.sn}});
    Reply(rs, 200, json{{"txn", utils::ToHex(snapshot.txn)}, {"state", state}, {"coins", coins}, {"filled", fill.size()}});
  });

  s.Post("/rates", [&net](const httplib::Request& rq, httplib::Response& rs) {
    auto j = Body(rq, rs);
    if (!j) return;
    std::string ticker = j->value("ticker", "BTC");
    if (!j->contains("rate") || !(*j)["rate"].is_number_unsigned()) return Error(rs, "\"rate\" must be a whole number");
    auto servers = ServerSet(*j, "server");
    if (!servers) return Error(rs, "\"server\" must be 0 to 24, a list of them, or \"all\"");
    auto st = StateOf(net);
    std::lock_guard g(st->mu);
    for (int i : *servers) st->rates[i][ticker] = (*j)["rate"].get<uint64_t>();
    Reply(rs, 200, json{{"servers", *servers}});
  });

  s.Get("/depository", [&net](const httplib::Request&, httplib::Response& rs) {
    auto st = StateOf(net);
    std::lock_guard g(st->mu);
    json res = json::array(), deps = json::array(), pays = json::array();
    for (int i = 0; i < kMaxServers; i++)
      for (const auto& [code, r] : st->reservations[i])
        res.push_back({{"server", i}, {"code", code}, {"ticker", r.ticker}, {"amount", r.amount}, {"receipt", r.receipt}, {"tag", r.tag}});
    for (const auto& d : st->deposits) {
      json coins = json::array();
      for (const auto& c : d.coins) coins.push_back({{"den", c.k.den}, {"sn", c.k.sn}});
      deps.push_back({{"txn", utils::ToHex(d.txn)}, {"state", d.confirmed ? "confirmed" : "waiting"},
                      {"servers", d.servers}, {"coins", coins}, {"filled", d.done}});
    }
    for (const auto& p : st->payouts)
      pays.push_back({{"server", p.server}, {"address", p.address}, {"cost", p.cost}, {"value", p.value},
                      {"receipt", p.receipt}, {"tag", p.tag}});
    Reply(rs, 200, json{{"reservations", res}, {"deposits", deps}, {"payouts", pays}});
  });
}

Result<> RateHost::Start(int port) {
  auto srv = std::make_unique<httplib::SSLServer>(ca_.ServerCert(), ca_.ServerKey());
  if (!srv->is_valid()) return Fail(4100, "Failed to make the rate host");
  srv->set_socket_options([](socket_t s) {
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
  srv->Get("/zm_to_usd.txt", [this](const httplib::Request&, httplib::Response& rs) {
    std::lock_guard g(mu_);
    rs.status = status_;
    rs.set_content(body_, "text/plain");
  });
  port_ = BindAndServe(std::move(srv), port, 0, servers_, threads_);
  if (port_ <= 0) return Fail(4100, "Failed to listen on 127.0.0.1:" + std::to_string(port) + " (rate host)");
  WaitRunning(servers_);
  return {};
}

RateHost::RateHost(const TestCA& ca) : ca_(ca) {}
RateHost::~RateHost() { Stop(); }

void RateHost::Stop() { StopAll(servers_, threads_); }

void RateHost::Set(std::string body, int status) {
  std::lock_guard g(mu_);
  body_ = std::move(body);
  status_ = status;
}

void ApplyRateFileRoute(httplib::Server& s, RateHost* host) {
  s.Post("/ratefile", [host](const httplib::Request& rq, httplib::Response& rs) {
    auto j = Body(rq, rs);
    if (!j) return;
    if (!host) return Error(rs, "No rate host is running (--rate-port)");
    if (j->contains("body") && !(*j)["body"].is_string()) return Error(rs, "\"body\" must be a text");
    int st = 200;
    if (j->contains("status")) {
      if (!(*j)["status"].is_number_integer() || (*j)["status"].get<int>() < 100 || (*j)["status"].get<int>() > 599)
        return Error(rs, "\"status\" must be 100 to 599");
      st = (*j)["status"].get<int>();
    }
    host->Set(j->value("body", std::string("0.25\n")), st);
    Reply(rs, 200, json{{"status", st}});
  });
}

}  // namespace zm::testnet
