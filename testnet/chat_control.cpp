// The control routes of the chat servers: /chat/faults, /chat/script, /chat/requests.
#include <httplib.h>

#include "testnet/chat.hpp"
#include "testnet/control_json.hpp"
#include <fmt/format.h>

#include "utils/utils.hpp"

namespace zm::testnet::chat {

namespace {

using json = nlohmann::ordered_json;

using control_json::Reply;
using control_json::Error;
using control_json::Body;

// "server": an index, a list, "all", or absent (all).
std::optional<std::vector<int>> Servers(const nlohmann::json& j) {
  std::vector<int> out;
  // Doubles as the predicate of std::all_of below, so checking and collecting happen in one pass.
  // It stops at the first bad value, and what was collected up to then is dropped because the
  // caller returns nullopt.
  auto add = [&](const nlohmann::json& v) {
    // The value is compared as int64_t before it is narrowed to int: 4294967296 would narrow to 0
    // and pass as server 0, but here it is refused.
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() >= kChatServers) return false;
    out.push_back(v.get<int>());
    return true;
  };
  if (!j.contains("server") || (j["server"].is_string() && j["server"] == "all")) {
    for (int i = 0; i < kChatServers; i++) out.push_back(i);
    return out;
  }
  const auto& s = j["server"];
  // An empty list passes, since all_of over nothing is true: the result is then an empty vector,
  // not nullopt, and the routes apply their setting to no server. Repeated indexes are kept, so
  // [3,3] yields 3 twice.
  bool ok = s.is_array() ? std::all_of(s.begin(), s.end(), add) : add(s);
  if (!ok) return std::nullopt;
  return out;
}

// An absent key gives empty bytes and nullopt is kept for a value that is not a hex string. A
// caller that must tell absent from empty has to test for the key itself, as the script route does
// for "raw".
std::optional<Bytes> Hex(const nlohmann::json& j, const char* key) {
  if (!j.contains(key)) return Bytes{};
  if (!j[key].is_string()) return std::nullopt;
  auto b = utils::FromHex(j[key].get<std::string>());
  if (!b) return std::nullopt;
  return Bytes(b->begin(), b->end());
}

// A value of another type counts as absent: "5" in quotes or 2.5 gives dflt, not an error.
int64_t IntOr(const nlohmann::json& j, const char* key, int64_t dflt) {
  return j.contains(key) && j[key].is_number_integer() ? j[key].get<int64_t>() : dflt;
}

}  // namespace

// The handlers and the hook capture net by reference, so net must outlive the server's use of
// these routes. A hook already present in ExtraFaults is kept, which means one set before this
// call replaces the handling of records and verdicts below.
void AddControlRoutes(httplib::Server& s, ChatNet& net) {
  // Per-coin verdicts ride on /chat/faults: {"server":I,"sn":S,"verdict":"fail|error|ok"}.
  if (!net.ExtraFaults) {
    // Locks net.mu itself, and std::mutex is not recursive, so it must be called without that lock
    // held. "records" is looked at first and ends the call: in a body with both keys the verdict
    // is not applied.
    net.ExtraFaults = [&net](const nlohmann::json& j, const std::vector<int>& servers) -> std::optional<std::string> {
      if (j.contains("records")) {
        // A value that is not a string becomes "", which fails the check below, so wrong types and
        // unknown words share one error.
        std::string m = j["records"].is_string() ? j["records"].get<std::string>() : "";
        if (m != "dup" && m != "extraid" && m != "ok") return std::string("\"records\" must be dup, extraid or ok");
        std::lock_guard g(net.mu);
        for (int i : servers)
          net.tables.records[static_cast<size_t>(i)] = m == "dup" ? Records::Dup : m == "extraid" ? Records::ExtraId : Records::Ok;
        return std::string();
      }
      if (!j.contains("verdict")) return std::nullopt;
      if (!j.contains("sn") || !j["sn"].is_number_unsigned()) return std::string("\"verdict\" needs \"sn\"");
      std::string v = j["verdict"].is_string() ? j["verdict"].get<std::string>() : "";
      if (v != "fail" && v != "error" && v != "ok") return std::string("\"verdict\" must be fail, error or ok");
      uint32_t sn = j["sn"].get<uint32_t>();
      std::lock_guard g(net.mu);
      for (int i : servers) {
        if (v == "ok") {
          // This route stores ok as the absence of an entry, so an unknown coin needs no entry and
          // erasing one that is not there does nothing.
          net.tables.verdicts.erase({i, sn});
        } else {
          net.tables.verdicts[{i, sn}] = v == "fail" ? Verdict::Fail : Verdict::Error;
        }
      }
      return std::string();
    };
  }

  s.Post("/dns/seeds", [&net](const httplib::Request& rq, httplib::Response& rs) {
    auto j = Body(rq, rs);
    if (!j) return;
    std::vector<int> seeds;
    if (!j->contains("seed") || ((*j)["seed"].is_string() && (*j)["seed"] == "all")) {
      seeds = {0, 1, 2};
    } else if ((*j)["seed"].is_number_integer() && (*j)["seed"].get<int>() >= 0 && (*j)["seed"].get<int>() < 3) {
      seeds = {(*j)["seed"].get<int>()};
    } else {
      return Error(rs, "\"seed\" must be 0 to 2 or \"all\"");
    }
    // An absent or non-string mode means ok, while an unknown word is an error. A body with
    // neither "seed" nor "mode" thus puts all three seeds back to ok.
    auto mode = j->contains("mode") && (*j)["mode"].is_string() ? ParseSeedMode((*j)["mode"].get<std::string>())
                                                                 : std::optional<ChatNet::SeedMode>(ChatNet::SeedMode::Ok);
    if (!mode) return Error(rs, "\"mode\" must be ok, different, incomplete, silent or nxdomain");
    int shift = static_cast<int>(IntOr(*j, "shift", 1));
    for (int k : seeds) net.SetSeedMode(k, *mode, shift);
    Reply(rs, 200, json{{"seeds", net.SeedsJson()}});
  });

  s.Post("/chat/coins", [&net](const httplib::Request& rq, httplib::Response& rs) {
    auto j = Body(rq, rs);
    if (!j) return;
    if (!j->contains("coins")) return Error(rs, "\"coins\" is required");
    if (auto r = net.LoadCoins((*j)["coins"]); !r) return Error(rs, r.error().Message);
    Reply(rs, 200, json{{"coins", (*j)["coins"].size()}});
  });
  s.Get(R"(/chat/coins/(\d+))", [&net](const httplib::Request& rq, httplib::Response& rs) {
    uint32_t sn = static_cast<uint32_t>(std::strtoul(rq.matches[1].str().c_str(), nullptr, 10));
    // One slot per server, filled by index, so the position in "ans" is the server's number and a
    // server without the coin keeps its empty text.
    std::vector<std::string> ans(kChatServers);
    std::lock_guard g(net.mu);
    for (int i = 0; i < kChatServers; i++) {
      const auto& t = net.tables.coins[static_cast<size_t>(i)];
      if (auto it = t.find(sn); it != t.end()) ans[static_cast<size_t>(i)] = utils::ToHex(it->second);
    }
    Reply(rs, 200, json{{"sn", sn}, {"ans", ans}});
  });
  s.Delete(R"(/chat/coins/(\d+))", [&net](const httplib::Request& rq, httplib::Response& rs) {
    uint32_t sn = static_cast<uint32_t>(std::strtoul(rq.matches[1].str().c_str(), nullptr, 10));
    std::lock_guard g(net.mu);
    // Erasing an absent key does nothing, so the reply is the same whether or not a server held
    // the coin. Only the coin tables change: verdicts and tickets for the serial number stay.
    for (auto& t : net.tables.coins) t.erase(sn);
    Reply(rs, 200, json{{"sn", sn}, {"deleted", true}});
  });
  s.Post("/chat/messages", [&net](const httplib::Request& rq, httplib::Response& rs) {
    auto j = Body(rq, rs);
    if (!j) return;
    // is_number_unsigned refuses negative numbers as well as other types, so -1 never wraps into a
    // large serial number or id.
    for (const char* k : {"to", "from", "id", "time"})
      if (!j->contains(k) || !(*j)[k].is_number_unsigned()) return Error(rs, std::string("\"") + k + "\" is required");
    // The list is indexed by server, so it must hold all 25 entries even when "servers" names
    // fewer: with "servers":[3] only chunks[3] is stored.
    if (!j->contains("chunks") || !(*j)["chunks"].is_array() || (*j)["chunks"].size() != static_cast<size_t>(kChatServers))
      return Error(rs, "\"chunks\" must hold 25 hex texts");
    std::vector<int> servers;
    if (j->contains("servers")) {
      if (!(*j)["servers"].is_array()) return Error(rs, "\"servers\" must be a list");
      for (const auto& v : (*j)["servers"]) {
        if (!v.is_number_integer() || v.get<int>() < 0 || v.get<int>() >= kChatServers) return Error(rs, "bad server");
        servers.push_back(v.get<int>());
      }
    } else {
      for (int i = 0; i < kChatServers; i++) servers.push_back(i);
    }
    std::vector<Bytes> chunks;
    for (const auto& c : (*j)["chunks"]) {
      // A non-string entry is turned into the same failed result as bad hex. Only success is
      // tested, so the code and text given here never reach the reply.
      auto b = c.is_string() ? utils::FromHex(c.get<std::string>()) : std::unexpected(perror::New(4100, "hex"));
      if (!b) return Error(rs, "each chunk must be hex");
      chunks.emplace_back(b->begin(), b->end());
    }
    // Locked only after every chunk has been decoded, so a bad one leaves the tables untouched.
    // Messages are appended without looking for an equal id, and "fetched" keeps its default of
    // false.
    std::lock_guard g(net.mu);
    for (int i : servers)
      net.tables.messages[static_cast<size_t>(i)].push_back({(*j)["to"].get<uint32_t>(), (*j)["from"].get<uint32_t>(),
                                                             (*j)["id"].get<uint32_t>(), (*j)["time"].get<uint32_t>(),
                                                             chunks[static_cast<size_t>(i)]});
    Reply(rs, 200, json{{"servers", servers}});
  });
  s.Get("/chat/messages", [&net](const httplib::Request& rq, httplib::Response& rs) {
    std::optional<uint32_t> to;
    if (rq.has_param("to")) to = static_cast<uint32_t>(std::strtoul(rq.get_param_value("to").c_str(), nullptr, 10));
    json arr = json::array();
    std::lock_guard g(net.mu);
    for (int i = 0; i < kChatServers; i++)
      for (const auto& m : net.tables.messages[static_cast<size_t>(i)])
        if (!to || m.to == *to)
          arr.push_back({{"server", i}, {"to", m.to}, {"from", m.from}, {"id", m.id}, {"time", m.time},
                         {"chunk", utils::ToHex(m.chunk)}, {"fetched", m.fetched}});
    Reply(rs, 200, json{{"messages", arr}});
  });
  s.Get("/chat/tickets", [&net](const httplib::Request&, httplib::Response& rs) {
    json arr = json::array();
    std::lock_guard g(net.mu);
    // The ticket key is shown as eight hex digits with leading zeros: 255 becomes "000000ff".
    for (const auto& [key, e] : net.tables.tickets)
      arr.push_back({{"ticket", fmt::format("{:08x}", key)}, {"server", e.server}, {"sns", e.sns}});
    Reply(rs, 200, json{{"tickets", arr}});
  });

  s.Post("/chat/faults", [&net](const httplib::Request& rq, httplib::Response& rs) {
    auto j = Body(rq, rs);
    if (!j) return;
    auto servers = Servers(*j);
    if (!servers) return Error(rs, "\"server\" must be 0 to 24, a list of them, or \"all\"");
    uint8_t transports = kBoth;
    if (j->contains("transport")) {
      std::string t = (*j)["transport"].is_string() ? (*j)["transport"].get<std::string>() : "";
      if (t == "tcp") transports = kTcp;
      else if (t == "ws") transports = kWs;
      else if (t != "both") return Error(rs, "\"transport\" must be tcp, ws or both");
    }
    // Must run before ParseMode, as Mode has no value for nochunk and flipbit. A body taken here
    // is answered at once, so its "transport", "records" and "verdict" have no effect.
    if (auto r = SetMessageFault(net, *j, *servers)) {
      if (!r->empty()) return Error(rs, *r);
      return Reply(rs, 200, json{{"servers", *servers}});
    }
    Fault f;
    if (j->contains("mode")) {
      auto m = (*j)["mode"].is_string() ? ParseMode((*j)["mode"].get<std::string>()) : std::nullopt;
      if (!m) return Error(rs, "\"mode\" must be ok, silent, slow, error, close, badcert, wrongname, nochunk or flipbit");
      f.mode = *m;
    }
    f.status = static_cast<int>(IntOr(*j, "status", -1));
    if (f.status > 255) return Error(rs, "\"status\" must be 0 to 255");
    f.delayMs = IntOr(*j, "delay_ms", -1);
    if (f.mode == Mode::Slow && f.delayMs < 0) return Error(rs, "\"slow\" needs \"delay_ms\"");
    bool handled = false;
    // Faults are set only when "mode" is given. Without this test a body carrying just a verdict
    // would overwrite the servers' faults with a default Fault, that is, ok.
    if (j->contains("mode")) {
      for (int i : *servers) net.SetFault(i, transports, f);
      handled = true;
    }
    if (net.ExtraFaults) {
      if (auto r = net.ExtraFaults(*j, *servers)) {
        if (!r->empty()) return Error(rs, *r);
        handled = true;
      }
    }
    // "status" and "delay_ms" only qualify a mode: a body with "status":7 and neither "mode" nor a
    // key of the hook ends here.
    if (!handled) return Error(rs, "Nothing to set");
    Reply(rs, 200, json{{"servers", *servers}});
  });

  s.Post("/chat/script", [&net](const httplib::Request& rq, httplib::Response& rs) {
    auto j = Body(rq, rs);
    if (!j) return;
    auto servers = Servers(*j);
    if (!servers) return Error(rs, "\"server\" must be 0 to 24, a list of them, or \"all\"");
    if (!j->contains("command") || !(*j)["command"].is_number_integer()) return Error(rs, "\"command\" is required");
    int command = (*j)["command"].get<int>();
    std::vector<ScriptReply> replies;
    if (j->contains("replies")) {
      if (!(*j)["replies"].is_array()) return Error(rs, "\"replies\" must be a list");
      // The whole list is parsed before any SetScript call, so an error in the third reply leaves
      // every server's script as it was.
      for (const auto& r : (*j)["replies"]) {
        if (!r.is_object()) return Error(rs, "each reply must be an object");
        ScriptReply sr;
        sr.status = static_cast<int>(IntOr(r, "status", kStatusOk));
        // The status travels as a single byte (Frame takes a uint8_t), hence the range. Without
        // "status" the reply uses 250.
        if (sr.status < 0 || sr.status > 255) return Error(rs, "\"status\" must be 0 to 255");
        auto body = Hex(r, "body");
        if (!body) return Error(rs, "\"body\" must be hex");
        sr.body = *body;
        sr.cut = IntOr(r, "cut", -1);
        sr.tailMs = IntOr(r, "tail_ms", 0);
        // The key is tested first because sr.raw being set is what selects raw bytes over a frame.
        // Hex alone would return empty bytes for an absent key and turn each reply into a raw one.
        if (r.contains("raw")) {
          auto raw = Hex(r, "raw");
          if (!raw) return Error(rs, "\"raw\" must be hex");
          sr.raw = *raw;
        }
        replies.push_back(std::move(sr));
      }
    }
    // SetScript takes the list by value, so each server gets its own copy and replies is still
    // intact for the count below.
    for (int i : *servers) net.SetScript(i, command, replies);
    Reply(rs, 200, json{{"servers", *servers}, {"command", command}, {"replies", replies.size()}});
  });

  s.Get("/chat/requests", [&net](const httplib::Request& rq, httplib::Response& rs) {
    std::optional<int> only;
    if (rq.has_param("server")) only = std::atoi(rq.get_param_value("server").c_str());
    json arr = json::array();
    // Requests returns the log by value, so the loop walks a snapshot and needs no lock while the
    // servers go on logging.
    for (const auto& r : net.Requests()) {
      if (only && r.server != *only) continue;
      arr.push_back({{"server", r.server},
                     {"command", r.command},
                     {"transport", r.transport},
                     {"length", r.length},
                     {"status", r.status},
                     {"time_ms", r.unixMs},
                     {"checksum_byte", r.checksumByte}});
    }
    Reply(rs, 200, json{{"requests", arr}});
  });
  AddAIControlRoutes(s, net);
}

}  // namespace zm::testnet::chat
