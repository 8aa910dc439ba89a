// The control API: JSON over HTTP on 127.0.0.1, for tests to read and set the network's state.
#include <sys/socket.h>

#include <charconv>

#include <httplib.h>
#include <fmt/format.h>

#include "testnet/app.hpp"
#include "testnet/dns.hpp"
#include "testnet/chat.hpp"
#include "testnet/guardians.hpp"
#include "testnet/filestore.hpp"
#include "testnet/handlers_change.hpp"
#include "testnet/handlers_exchange.hpp"
#include "testnet/handlers_locker.hpp"
#include "testnet/latestversion.hpp"
#include "testnet/transport.hpp"
#include "testnet/control_json.hpp"
#include "utils/utils.hpp"

namespace zm::testnet {

namespace {

using json = nlohmann::ordered_json;

using control_json::Reply;

void Error(httplib::Response& rs, int code, std::string_view msg) { Reply(rs, code, json{{"error", msg}}); }

// The request body as a JSON object, or an answer of 400.
std::optional<nlohmann::json> Body(const httplib::Request& rq, httplib::Response& rs) {
  // An empty body counts as {}, so a request without options needs no body. The last argument
  // turns exceptions off; bad JSON comes back as a discarded value, which is tested next.
  auto j = nlohmann::json::parse(rq.body.empty() ? std::string("{}") : rq.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    Error(rs, 400, "The body must be a JSON object");
    return std::nullopt;
  }
  return j;
}

// "server": an index, a list of indexes, "all", or absent (all).
std::optional<std::vector<int>> Servers(const nlohmann::json& j, std::string& err) {
  std::vector<int> out;
  // Checks one index and appends it in the same step, so it can serve both a single value and
  // all_of over a list. A fraction such as 3.0 is refused, since it is not an integer in JSON
  // terms.
  auto add = [&](const nlohmann::json& v) {
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() >= kMaxServers) return false;
    out.push_back(v.get<int>());
    return true;
  };
  if (!j.contains("server") || (j["server"].is_string() && j["server"] == "all")) {
    for (int i = 0; i < kMaxServers; i++) out.push_back(i);
    return out;
  }
  const auto& s = j["server"];
  // all_of stops at the first bad entry, and the partly filled out is then dropped. An empty list
  // passes and selects no server.
  bool ok = s.is_array() ? std::all_of(s.begin(), s.end(), add) : add(s);
  if (!ok) {
    err = "\"server\" must be 0 to 24, a list of them, or \"all\"";
    return std::nullopt;
  }
  return out;
}

// {"server":..,"audit_code":C}, a request of its own: those servers' Audit also lists code C
// until a reset or a "mode":"ok". False, with the reason,
// for a code that is not 0 to 255 (or -8 to -1).
bool AddAuditCode(Network& net, const nlohmann::json& j, const std::vector<int>& servers, std::string& err) {
  const auto& v = j["audit_code"];
  // A value that is not an integer becomes -1000, which the range test below refuses, so one error
  // covers both cases.
  int64_t code = v.is_number_integer() ? v.get<int64_t>() : -1000;
  // Negative codes are the signed reading of the same byte: -1 becomes 255 and -8 becomes 248.
  if (code >= -8 && code < 0) code += 256;
  if (code < 0 || code > 255) {
    err = "\"audit_code\" must be 0 to 255 (or -8 to -1)";
    return false;
  }
  for (int i : servers) net.AddAuditCode(i, static_cast<uint8_t>(code));
  return true;
}

// Reads the coin's key from its "den" and "sn". A denomination may be given signed or as a byte,
// so -1 and 255 name the same coin. The ranges are tested in 64 bits before the casts, which would
// otherwise cut a larger value down to some other coin.
std::optional<CoinKey> Coin(const nlohmann::json& c) {
  if (!c.is_object() || !c.contains("den") || !c.contains("sn") || !c["den"].is_number_integer() || !c["sn"].is_number_integer())
    return std::nullopt;
  int64_t den = c["den"].get<int64_t>(), sn = c["sn"].get<int64_t>();
  if (den >= -8 && den < 0) den += 256;
  if (den < 0 || den > 255 || sn < 0 || sn > 0xFFFFFFFFll) return std::nullopt;
  return CoinKey{static_cast<uint8_t>(den), static_cast<uint32_t>(sn)};
}

// A number that does not fit 64 bits gives nothing instead of wrapping, so an overlong one in a
// path ends as a 400.
std::optional<int64_t> Int(std::string_view s) {
  int64_t v = 0;
  if (s.empty() || std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc{}) return std::nullopt;
  return v;
}

// "command": [group, code] or a list of such pairs.
bool Commands(const nlohmann::json& v, std::vector<std::pair<uint8_t, uint8_t>>& out) {
  // Tests both values before it appends, so out receives complete pairs only.
  auto pair = [&](const nlohmann::json& p) {
    if (!p.is_array() || p.size() != 2) return false;
    for (const auto& x : p)
      if (!x.is_number_integer() || x.get<int64_t>() < 0 || x.get<int64_t>() > 255) return false;
    out.emplace_back(p[0].get<uint8_t>(), p[1].get<uint8_t>());
    return true;
  };
  // The first element decides the form: [[1,2],[3,4]] is a list of pairs, [1,2] a single one. An
  // empty list goes to pair, which refuses it for its size.
  if (v.is_array() && !v.empty() && v[0].is_array()) return std::all_of(v.begin(), v.end(), pair);
  return pair(v);
}

// The parts of a command's fault beyond mode, delay and status: "body" (hex, or null), "raw",
// "run" and "count". An error text, or empty.
std::string ReadCommandFault(const nlohmann::json& j, CommandFault& f) {
  // A null body is the same as none. An empty text is different: it sets a body of zero bytes,
  // which the faults handler counts as a fault to keep.
  if (j.contains("body") && !j["body"].is_null()) {
    if (!j["body"].is_string()) return "\"body\" must be a hex string";
    std::string hex = j["body"].get<std::string>();
    if (hex.empty()) {
      f.body = Bytes{};
    } else {
      auto b = utils::FromHex(hex);
      if (!b) return "\"body\" must be a hex string";
      f.body = Bytes(b->begin(), b->end());
    }
  }
  // Handles both switches in one loop through pointers into f. A key that is absent leaves its
  // field at the default.
  for (auto [key, flag] : {std::pair{"raw", &f.raw}, std::pair{"run", &f.run}}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_boolean()) return fmt::format("\"{}\" must be true or false", key);
    *flag = j[key].get<bool>();
  }
  if (j.contains("count")) {
    if (!j["count"].is_number_integer() || j["count"].get<int64_t>() < 1) return "\"count\" must be 1 or more";
    f.remaining = j["count"].get<int64_t>();
  }
  return {};
}

}  // namespace

// Routes are set before the port is bound, and the thread starts last. Binding happens on the
// caller's thread, so a port in use is returned as an error and controlPort_ is known before the
// first request is served.
Result<> App::StartControl() {
  control_ = std::make_unique<httplib::Server>();
  control_->set_socket_options([](socket_t s) {
    // Lets a restarted process bind a fixed port while connections of the previous run are still
    // in TIME_WAIT.
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
  ApplyRoutes(*control_);
  // Every change made through the control API is in the state file before its answer goes out.
  control_->set_post_routing_handler([this](const httplib::Request& rq, httplib::Response&) {
    if (rq.method != "GET") SaveIfChanged();
  });
  // With port 0 the system picks a free one. A failed bind to a fixed port is turned into -1, so
  // one test covers both ways.
  int port = opt_.controlPort == 0 ? control_->bind_to_any_port("127.0.0.1")
                                   : (control_->bind_to_port("127.0.0.1", opt_.controlPort) ? opt_.controlPort : -1);
  if (port <= 0) return Fail(4100, fmt::format("Failed to listen on 127.0.0.1:{} (control)", opt_.controlPort));
  controlPort_ = port;
  // The thread borrows this pointer, so control_ must not be destroyed before the thread has
  // ended.
  httplib::Server* raw = control_.get();
  controlThread_ = std::thread([raw] { raw->listen_after_bind(); });
  // Gives the new thread time to enter its loop before the caller goes on. The wait is bounded, at
  // 5000 pauses of 1 ms.
  for (int i = 0; i < 5000 && !raw->is_running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

// The handlers capture this, so the App must outlive the server. The chat, rate, DNS and
// latest-version objects are handed on as they are now, so they must be created before this call
// and not be replaced while the server runs.
void App::ApplyRoutes(httplib::Server& s) {
  // httplib tries routes in the order they were added, so the chat routes come before those below.
  // Without chat servers these paths do not exist.
  if (chat_) chat::AddControlRoutes(s, *chat_);
  s.Get("/status", [this](const httplib::Request&, httplib::Response& rs) { Reply(rs, 200, StatusJson()); });

  s.Get("/config", [this](const httplib::Request&, httplib::Response& rs) {
    rs.status = 200;
    rs.set_content(ConfigToml(), "text/plain");
  });

  s.Get("/coins", [this](const httplib::Request&, httplib::Response& rs) {
    json arr = json::array();
    for (const auto& [k, per] : net_->AllCoins()) {
      // The position in the list is the server's index, so a server without the coin must still
      // add an empty text. The shard is not listed; posting this answer back to /coins stores the
      // default shard.
      std::vector<std::string> ans;
      for (const auto& c : per) ans.push_back(c ? utils::ToHex(c->an) : "");
      arr.push_back({{"den", k.den}, {"sn", k.sn}, {"ans", ans}});
    }
    Reply(rs, 200, json{{"coins", arr}});
  });

  s.Get(R"(/coins/(\d+)/(\d+))", [this](const httplib::Request& rq, httplib::Response& rs) {
    auto den = Int(rq.matches[1].str()), sn = Int(rq.matches[2].str());
    // The path pattern admits digits only, so there is no negative case; a denomination must be
    // given here as 255, not -1.
    if (!den || !sn || *den > 255 || *sn > 0xFFFFFFFFll) return Error(rs, 400, "Invalid denomination or serial number");
    CoinKey k{static_cast<uint8_t>(*den), static_cast<uint32_t>(*sn)};
    std::vector<std::string> ans;
    for (int i = 0; i < kMaxServers; i++) {
      auto c = net_->GetCoin(i, k);
      ans.push_back(c ? utils::ToHex(c->an) : "");
    }
    Reply(rs, 200, json{{"ans", ans}});
  });

  s.Delete(R"(/coins/(\d+)/(\d+))", [this](const httplib::Request& rq, httplib::Response& rs) {
    auto den = Int(rq.matches[1].str()), sn = Int(rq.matches[2].str());
    if (!den || !sn || *den > 255 || *sn > 0xFFFFFFFFll) return Error(rs, 400, "Invalid denomination or serial number");
    CoinKey k{static_cast<uint8_t>(*den), static_cast<uint32_t>(*sn)};
    std::vector<int> servers;
    // Without "server" the coin is removed from all of them.
    if (rq.has_param("server")) {
      auto i = Int(rq.get_param_value("server"));
      if (!i || *i < 0 || *i >= kMaxServers) return Error(rs, 400, "\"server\" must be 0 to 24");
      servers.push_back(static_cast<int>(*i));
    } else {
      for (int i = 0; i < kMaxServers; i++) servers.push_back(i);
    }
    for (int i : servers) net_->RemoveCoin(i, k);
    // Counts the servers addressed, whether or not they held the coin.
    Reply(rs, 200, json{{"removed", servers.size()}});
  });

  s.Post("/coins", [this](const httplib::Request& rq, httplib::Response& rs) {
    auto j = Body(rq, rs);
    if (!j) return;
    if (!j->contains("coins") || !(*j)["coins"].is_array()) return Error(rs, 400, "\"coins\" must be a list");
    struct Item {
      CoinKey k;
      uint8_t shard;
      std::vector<std::optional<An>> ans;
    };
    // Coins are collected here first and stored after the last one has been checked, so a 400 for
    // the third coin means that the first two were not stored either.
    std::vector<Item> items;
    for (const auto& c : (*j)["coins"]) {
      auto k = Coin(c);
      if (!k) return Error(rs, 400, "Each coin needs \"den\" and \"sn\"");
      if (!c.contains("ans") || !c["ans"].is_array() || c["ans"].size() != kMaxServers)
        return Error(rs, 400, "Each coin needs \"ans\": 25 hex strings");
      // The shard is 3 unless the coin names one.
      Item it{*k, 3, {}};
      // "split" is accepted as another name for "shard". It is read second, so with "shard" 1 and
      // "split" 2 the coin gets 2.
      for (const char* key : {"shard", "split"}) if (c.contains(key)) {
        if (!c[key].is_number_integer() || c[key].get<int64_t>() < 0 || c[key].get<int64_t>() > 255)
          return Error(rs, 400, "\"shard\" must be 0 to 255");
        it.shard = static_cast<uint8_t>(c[key].get<int>());
      }
      for (const auto& a : c["ans"]) {
        if (!a.is_string()) return Error(rs, 400, "An AN must be a string");
        std::string hex = a.get<std::string>();
        if (hex.empty()) {
          // An empty place keeps the later numbers at their servers' positions.
          it.ans.emplace_back();
          continue;
        }
        auto b = utils::FromHex(hex);
        if (!b || b->size() != 16) return Error(rs, 400, "An AN must be 32 hex digits or empty");
        An an{};
        std::copy(b->begin(), b->end(), an.begin());
        it.ans.emplace_back(an);
      }
      items.push_back(std::move(it));
    }
    // A server whose place is empty is passed over, and a coin it already holds stays as it is.
    for (const auto& it : items)
      for (int i = 0; i < kMaxServers; i++)
        if (it.ans[i]) net_->PutCoin(i, it.k, StoredCoin{*it.ans[i], it.shard});
    Reply(rs, 200, json{{"added", items.size()}});
  });

  // Serves both /faults and /control. The request is read and checked in full before a setting
  // changes, so an error leaves the servers as they were. Settings that are absent stay empty here
  // and are not applied, except that mode ok also resets others.
  auto faults = [this](const httplib::Request& rq, httplib::Response& rs) {
    auto j = Body(rq, rs);
    if (!j) return;
    std::string err;
    auto servers = Servers(*j, err);
    if (!servers) return Error(rs, 400, err);
    // Such a request ends here: a mode, delay or coin beside the code is not read.
    if (j->contains("audit_code")) {
      if (!AddAuditCode(*net_, *j, *servers, err)) return Error(rs, 400, err);
      return Reply(rs, 200, json{{"servers", *servers}});
    }
    std::optional<Mode> mode;
    // "fault" is another name for "mode" and is read second, so it wins when both are given.
    for (const char* key : {"mode", "fault"}) {
      if (!j->contains(key)) continue;
      if (!(*j)[key].is_string() || !(mode = ParseMode((*j)[key].get<std::string>())))
        return Error(rs, 400, "\"mode\" must be ok, silent, slow, error, garbage, badhash or close");
    }
    std::optional<int64_t> delay;
    if (j->contains("delay_ms")) {
      if (!(*j)["delay_ms"].is_number_integer() || (*j)["delay_ms"].get<int64_t>() < 0 || (*j)["delay_ms"].get<int64_t>() > 3600000)
        return Error(rs, 400, "\"delay_ms\" must be 0 to 3600000");
      delay = (*j)["delay_ms"].get<int64_t>();
    }
    // Has three states: empty leaves the forced status alone, -1 clears it, and 0 to 255 forces
    // that status.
    std::optional<int> forced;
    if (j->contains("status")) {
      const auto& v = (*j)["status"];
      if (v.is_null()) {
        forced = -1;
      } else if (!v.is_number_integer() || v.get<int64_t>() < -1 || v.get<int64_t>() > 255) {
        return Error(rs, 400, "\"status\" must be 0 to 255, or -1 or null to clear");
      } else {
        forced = v.get<int>();
      }
    }
    std::optional<CoinKey> coin;
    std::optional<Verdict> verdict;
    // Either key requires the other. Since j is not const, [] turns a missing key into null, and
    // the two checks below refuse null.
    if (j->contains("coin") || j->contains("verdict")) {
      if (!(coin = Coin((*j)["coin"]))) return Error(rs, 400, "\"coin\" needs \"den\" and \"sn\"");
      if (!(*j)["verdict"].is_string() || !(verdict = ParseVerdict((*j)["verdict"].get<std::string>())))
        return Error(rs, 400, "\"verdict\" must be fail, error or ok");
    }
    // Refused here so that slow is not set without a length.
    if (mode == Mode::Slow && !delay) return Error(rs, 400, "\"slow\" needs \"delay_ms\"");
    if (j->contains("command")) {
      std::vector<std::pair<uint8_t, uint8_t>> commands;
      if (!Commands((*j)["command"], commands))
        return Error(rs, 400, "\"command\" must be [group, code] or a list of them, each 0 to 255");
      CommandFault f;
      if (auto r = ReadCommandFault(*j, f); !r.empty()) return Error(rs, 400, r);
      // A delay without a mode means slow: "command":[0,1] with "delay_ms":500 makes that command
      // wait 500 ms.
      f.mode = mode.value_or(delay ? Mode::Slow : Mode::Ok);
      f.delayMs = delay;
      f.forcedStatus = forced.value_or(-1);
      // Mode ok with nothing else set removes the command's fault instead of storing one. A status
      // of null or -1 counts as nothing; an empty body does not. "raw", "run" and "count" alone do
      // not keep the fault.
      bool clears = f.mode == Mode::Ok && !delay && f.forcedStatus < 0 && !f.body;
      for (int i : *servers) {
        for (auto [g, c] : commands) {
          if (clears)
            net_->ClearCommandFault(i, g, c);
          else
            net_->SetCommandFault(i, g, c, f);
        }
        // The verdict belongs to the server and the coin, not to a command, so it is set once per
        // server outside the inner loop.
        if (coin) net_->SetVerdict(i, *coin, *verdict);
      }
      return Reply(rs, 200, json{{"servers", *servers}});
    }
    for (int i : *servers) {
      if (mode) net_->SetMode(i, *mode);
      // Mode ok also undoes the other faults, but what the same request gives explicitly wins.
      // {"mode":"ok","status":7} returns to the configured delay, drops command faults and audit
      // codes, and forces status 7. Verdicts on coins are not cleared here.
      if (mode == Mode::Ok && !delay) net_->SetDelay(i, opt_.net.delayMs);
      if (delay) net_->SetDelay(i, *delay);
      if (forced) net_->SetForcedStatus(i, *forced);
      if (mode == Mode::Ok && !forced) net_->SetForcedStatus(i, -1);
      if (mode == Mode::Ok) net_->ClearCommandFaults(i);
      if (mode == Mode::Ok) net_->ClearAuditCodes(i);
      if (coin) net_->SetVerdict(i, *coin, *verdict);
    }
    Reply(rs, 200, json{{"servers", *servers}});
  };
  s.Post("/faults", faults);
  s.Post("/control", faults);

  s.Post("/reset", [this](const httplib::Request& rq, httplib::Response& rs) {
    auto j = Body(rq, rs);
    if (!j) return;
    // Only a JSON true counts; 1 or "true" reads as false, so coins are not wiped by a loosely
    // written request.
    bool coins = j->contains("coins") && (*j)["coins"].is_boolean() && (*j)["coins"].get<bool>();
    net_->Reset(coins);
    ResetChange(*net_, coins);
    ResetExchange(*net_);
    if (rateHost_) rateHost_->Reset();
    // Stored files go only together with the coins. The parts tested for null around this line are
    // optional and are skipped when they do not run.
    if (coins) ResetFileStore(*net_);
    if (guardians_) guardians_->ResetAll();
    if (dns_) dns_->Reset();
    if (latest_) latest_->Reset();
    if (chat_) chat_->Reset();
    Reply(rs, 200, json{{"reset", true}, {"coins", coins}});
  });

  s.Get("/requests", [this](const httplib::Request& rq, httplib::Response& rs) {
    std::optional<int64_t> only;
    if (rq.has_param("server")) only = Int(rq.get_param_value("server"));
    json arr = json::array();
    for (const auto& r : net_->Requests()) {
      // An empty filter keeps all requests; otherwise the server's index must match exactly.
      if (only && r.server != *only) continue;
      arr.push_back({{"server", r.server},
                     {"group", r.group},
                     {"command", r.command},
                     {"coins", r.coins},
                     {"en", r.en},
                     {"shard", r.shard},
                     {"status", r.status},
                     {"transport", r.transport},
                     {"time_ms", r.unixMs}});
    }
    Reply(rs, 200, json{{"requests", arr}});
  });

  s.Get("/stats", [this](const httplib::Request&, httplib::Response& rs) {
    json arr = json::array();
    // Lists the servers by index, including those that have had no requests.
    for (int i = 0; i < kMaxServers; i++) {
      Stats st = net_->StatsOf(i);
      arr.push_back({{"server", i},
                     {"echo_count", st.echo},
                     {"pown_count", st.pown},
                     {"pown_value_count", st.pownValue},
                     {"request_count", st.requests}});
    }
    Reply(rs, 200, json{{"stats", arr}});
  });

  s.Post("/mint", [this](const httplib::Request& rq, httplib::Response& rs) {
    auto j = Body(rq, rs);
    if (!j) return;
    // Either key hands the whole request to MintOlder, before the checks below are made.
    if (j->contains("layout") || j->contains("split")) return MintOlder(rs, *j, *net_, opt_.mintRoot);
    // A missing or non-integer "den" becomes an empty optional, so the range test below can refuse
    // it with the same message as a bad code. Negative codes are folded first: -1 becomes 255.
    auto den = (*j).contains("den") && (*j)["den"].is_number_integer() ? std::optional<int64_t>((*j)["den"].get<int64_t>()) : std::nullopt;
    if (den && *den >= -8 && *den < 0) *den += 256;
    if (!den || *den < 0 || *den > 255) return Error(rs, 400, "\"den\" must be a denomination code");
    if (!j->contains("count") || !(*j)["count"].is_number_integer()) return Error(rs, 400, "\"count\" must be a number");
    if (!j->contains("dir") || !(*j)["dir"].is_string()) return Error(rs, 400, "\"dir\" must be a folder");
    bool oneFile = j->contains("one_file") && (*j)["one_file"].is_boolean() && (*j)["one_file"].get<bool>();
    int64_t count = (*j)["count"].get<int64_t>();
    // Tested in 64 bits, so the cast to int in the call below cannot change the count.
    if (count < 1 || count > 1000000) return Error(rs, 400, "\"count\" must be 1 to 1000000");
    auto r = Mint(static_cast<uint8_t>(*den), static_cast<int>(count), (*j)["dir"].get<std::string>(), oneFile);
    if (!r) return Error(rs, 400, r.error().Message);
    json arr = json::array();
    for (const auto& c : *r) arr.push_back({{"den", c.den}, {"sn", c.sn}, {"file", c.file}});
    Reply(rs, 200, json{{"coins", arr}});
  });

  s.Post("/guardians", [this](const httplib::Request& rq, httplib::Response& rs) {
    auto j = Body(rq, rs);
    if (!j) return;
    if (!guardians_) return Error(rs, 400, "No guardians are running");
    if (!j->contains("guardian") || !(*j)["guardian"].is_number_integer()) return Error(rs, 400, "\"guardian\" must be an index");
    std::optional<GuardianMode> mode;
    if (!j->contains("mode") || !(*j)["mode"].is_string() || !(mode = ParseGuardianMode((*j)["mode"].get<std::string>())))
      return Error(rs, 400, "\"mode\" must be ok, different, broken, stall, 404 or body");
    std::string body;
    // The text is required and read only for the mode that serves it; with other modes a "body" in
    // the request is ignored.
    if (*mode == GuardianMode::Body) {
      if (!j->contains("body") || !(*j)["body"].is_string()) return Error(rs, 400, "\"body\" must be a text");
      body = (*j)["body"].get<std::string>();
    }
    // Set reports an index it does not know by returning false, so the index needs no range test
    // here.
    if (!guardians_->Set((*j)["guardian"].get<int>(), *mode, std::move(body))) return Error(rs, 400, "No such guardian");
    Reply(rs, 200, json{{"guardians", guardians_->Modes()}});
  });

  s.Post("/state/save", [this](const httplib::Request&, httplib::Response& rs) {
    // A missing option is the caller's error and gets 400; a save that fails gets 500.
    if (opt_.stateFile.empty()) return Error(rs, 400, "No state file was given (--state)");
    if (auto r = SaveState(); !r) return Error(rs, 500, r.error().Message);
    Reply(rs, 200, json{{"saved", opt_.stateFile}});
  });

  ApplyChangeRoutes(s, *net_);
  ApplyLockerRoutes(s, *net_);
  ApplyExchangeRoutes(s, *net_);
  // The pointers here and in the DNS and latest-version calls are null when that part does not
  // run; the routes are registered either way.
  ApplyRateFileRoute(s, rateHost_.get());
  ApplyFileStoreRoutes(s, *net_);
  ApplyDnsRoutes(s, dns_.get());
  ApplyLatestVersionRoutes(s, latest_.get());

  s.set_error_handler([](const httplib::Request&, httplib::Response& rs) {
    // httplib calls this for error statuses. A body already written by Error is kept; an unknown
    // path has none and gets {"error":"status 404"}, so clients can parse errors as JSON in both
    // cases.
    if (rs.body.empty()) {
      rs.set_content(json{{"error", fmt::format("status {}", rs.status)}}.dump() + "\n", "application/json");
    }
  });
}

}  // namespace zm::testnet
