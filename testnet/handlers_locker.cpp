/*
 * Answers the locker requests of the simulated servers and offers control routes to inspect and
 * fill lockers. A request handler works on one server's state, moving coins between its coin table
 * and its locker table; the control routes go through Network and span the servers. StoreSum puts
 * coins in, Peek lists them and Remove takes them out, all three finding a locker by LockerSlot
 * and then comparing the full key. The control routes derive their keys from a transmit code with
 * LockerKeysOf, while the JSON pair at the end saves and restores lockers under raw keys.
 */
#include "testnet/handlers_locker.hpp"
#include "testnet/control_json.hpp"

#include <httplib.h>

#include <set>
#include <string>

#include "utils/utils.hpp"

namespace zm::testnet {

namespace {

using json = nlohmann::ordered_json;

// Builds a reply without a body. Checks that fail before the coin count is known leave coins at 0.
HandlerReply Status(uint8_t st, int coins = 0) { return HandlerReply{st, {}, coins}; }

// StoreSum: per coin denomination and serial number, then the XOR of the coins' numbers on this
// server and the locker key. Every coin held and the sum right: the coins move into the locker.
HandlerReply StoreSum(Call& c) {
  // Five bytes per coin plus two 16-byte blocks: 42 bytes give (42 - 32) / 5 = 2 coins, while 40
  // bytes are refused.
  if (c.payload.size() < 32 || (c.payload.size() - 32) % 5 != 0) return Status(status::InvalidPacketLength);
  size_t n = (c.payload.size() - 32) / 5;
  if (n == 0) return Status(status::InvalidCoinsCount);
  Reader rd(c.payload);
  std::vector<CoinKey> keys;
  An sum{};
  bool all = true;
  std::set<CoinKey> seen;
  for (size_t i = 0; i < n; i++) {
    // Braces evaluate their arguments left to right, so the denomination byte is read before the
    // serial number.
    CoinKey k{rd.U8(), rd.U32()};
    keys.push_back(k);
    if (!seen.insert(k).second) all = false;  // the same coin twice would cancel out of the sum
    // A set verdict acts even on a coin the server holds: Error ends the whole request at once,
    // Fail only spoils the result.
    if (auto v = c.state.verdicts.find(k); v != c.state.verdicts.end()) {
      if (v->second == Verdict::Error) return Status(status::InternalError, static_cast<int>(n));
      if (v->second == Verdict::Fail) all = false;
    }
    auto it = c.state.coins.find(k);
    if (it == c.state.coins.end()) {
      // The loop goes on after a missing coin, because a later coin's Error verdict must still
      // turn the answer into InternalError.
      all = false;
      continue;
    }
    for (size_t b = 0; b < 16; b++) sum[b] ^= it->second.an[b];
  }
  An given = rd.Block16();
  An key = rd.Block16();
  // Nothing has been changed up to here, so a refused request leaves both tables as they were.
  if (!all || sum != given) return Status(status::AllFail, static_cast<int>(n));
  Locker& l = c.state.lockers[LockerSlot(key)];
  // Indexing creates an absent slot, whose key then differs from the requested one. A slot with
  // another key starts over empty; with the same key the new coins join those already there.
  if (l.key != key) l = Locker{key, {}};
  for (const auto& k : keys) {
    l.coins[k] = c.state.coins[k];
    c.state.coins.erase(k);
  }
  return Status(status::AllPass, static_cast<int>(n));
}

// Peek: the locker key; the locker was found by the header (EN 2) and its records are answered in
// ascending order.
HandlerReply Peek(Call& c) {
  if (c.payload.size() != 16) return Status(status::InvalidPacketLength);
  An key{};
  std::copy(c.payload.begin(), c.payload.end(), key.begin());
  // An absent locker and a slot holding another key both answer EncryptionError; a matching locker
  // without coins answers AllFail, so the two cases stay distinguishable.
  auto it = c.state.lockers.find(LockerSlot(key));
  if (it == c.state.lockers.end() || it->second.key != key) return Status(status::EncryptionError);
  if (it->second.coins.empty()) return Status(status::AllFail);
  HandlerReply r{status::AllPass, {}, static_cast<int>(it->second.coins.size())};
  for (const auto& [k, coin] : it->second.coins) {
    r.body.push_back(k.den);
    PutU32(r.body, k.sn);
  }
  return r;
}

// Remove: the locker key, then per coin denomination, serial number and its new number. Each
// listed coin the locker holds goes back to the coin table under that number.
HandlerReply Remove(Call& c) {
  // Each coin takes 1 + 4 + 16 = 21 bytes after the key: 58 bytes give (58 - 16) / 21 = 2 coins.
  if (c.payload.size() < 16 || (c.payload.size() - 16) % 21 != 0) return Status(status::InvalidPacketLength);
  size_t n = (c.payload.size() - 16) / 21;
  if (n == 0) return Status(status::InvalidCoinsCount);
  Reader rd(c.payload);
  An key = rd.Block16();
  auto it = c.state.lockers.find(LockerSlot(key));
  // Without a matching locker the request is not refused outright: l stays null and each coin is
  // marked as failed, unless an Error verdict ends the request first.
  Locker* l = (it != c.state.lockers.end() && it->second.key == key) ? &it->second : nullptr;
  // One entry per listed coin, in request order, from which MixedReply forms the answer.
  std::vector<bool> passed;
  for (size_t i = 0; i < n; i++) {
    CoinKey k{rd.U8(), rd.U32()};
    An pan = rd.Block16();
    if (auto v = c.state.verdicts.find(k); v != c.state.verdicts.end()) {
      if (v->second == Verdict::Error) return Status(status::InternalError, static_cast<int>(n));
      if (v->second == Verdict::Fail) {
        passed.push_back(false);
        continue;
      }
    }
    // The value-initialised iterator is only a placeholder for a null l; the test of !l comes
    // first below, so it is not compared.
    auto ci = l ? l->coins.find(k) : decltype(l->coins.end()){};
    if (!l || ci == l->coins.end()) {
      passed.push_back(false);
      continue;
    }
    // Copying the record keeps its other data, such as the shard, and replaces only the number. As
    // the coin is then erased from the locker, a second listing of it in the same request fails.
    StoredCoin back = ci->second;
    back.an = pan;
    c.state.coins[k] = back;
    l->coins.erase(ci);
    passed.push_back(true);
  }
  return MixedReply(passed);
}

using control_json::Reply;
using control_json::Error;

json CoinsJson(const Locker& l) {
  json arr = json::array();
  for (const auto& [k, coin] : l.coins)
    arr.push_back({{"den", k.den}, {"sn", k.sn}, {"an", utils::ToHex(coin.an)}, {"shard", coin.shard}});
  return arr;
}

// A free serial number: held by no server, in no locker, not taken yet by this request.
uint32_t FreeSn(const Network& net, std::set<uint32_t>& taken) {
  // Serial numbers are compared without their denomination, so a number in use under one
  // denomination is not handed out for another. With 900000 in a locker and 900001 in taken, the
  // search goes on at 900002.
  std::set<uint32_t> inLockers;
  for (const auto& [i, l] : net.AllLockers())
    for (const auto& [k, c] : l.coins) inLockers.insert(k.sn);
  for (uint32_t sn = 900000;; sn++)
    if (!taken.contains(sn) && !inLockers.contains(sn) && !net.SnInUse(sn)) {
      taken.insert(sn);
      return sn;
    }
}

}  // namespace

void RegisterLockerHandlers(Network& net) {
  net.Register(8, 82, StoreSum);
  net.Register(8, 83, Peek);
  net.Register(8, 84, Remove);
}

// For "AB-CD-EF" the first part is "AB" and the second "CD"; anything from the second hyphen on is
// ignored. Server 3 therefore hashes "3AB-CD" and keeps the first 12 bytes of the digest.
std::optional<std::array<An, kMaxServers>> LockerKeysOf(std::string_view code) {
  size_t h = code.find('-');
  if (h == std::string_view::npos) return std::nullopt;
  std::string_view first = code.substr(0, h), rest = code.substr(h + 1);
  std::string_view second = rest.substr(0, rest.find('-'));
  std::array<An, kMaxServers> keys{};
  for (int i = 0; i < kMaxServers; i++) {
    std::string text = std::to_string(i) + std::string(first) + "-" + std::string(second);
    auto d = utils::GetMD5Bytes(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    std::copy(d.begin(), d.end(), keys[i].begin());
    for (int b = 12; b < 16; b++) keys[i][b] = 0xFF;
  }
  return keys;
}

// The handlers hold net by reference, so it must outlive the server they are registered on.
void ApplyLockerRoutes(httplib::Server& s, Network& net) {
  s.Get(R"(/lockers/(.+))", [&net](const httplib::Request& rq, httplib::Response& rs) {
    auto keys = LockerKeysOf(rq.matches[1].str());
    if (!keys) return Error(rs, "A transmit code needs a hyphen");
    json servers = json::array();
    // Counts on how many servers each coin lies in the code's locker; a coin found on 20 of them
    // is reported with "servers": 20.
    std::map<CoinKey, int> votes;
    for (int i = 0; i < kMaxServers; i++) {
      auto l = net.GetLocker(i, (*keys)[i]);
      json e{{"server", i}, {"key", utils::ToHex((*keys)[i])}, {"exists", l.has_value()}};
      e["coins"] = l ? CoinsJson(*l) : json::array();
      if (l)
        for (const auto& [k, c] : l->coins) votes[k]++;
      servers.push_back(e);
    }
    json coins = json::array();
    for (const auto& [k, n] : votes) coins.push_back({{"den", k.den}, {"sn", k.sn}, {"servers", n}});
    Reply(rs, 200, json{{"coins", coins}, {"servers", servers}});
  });

  // Fills a code's locker on the chosen servers with new coins (random numbers per server; a
  // missing "sn" takes a free one). The coins are in no server's coin table.
  s.Post("/lockers", [&net](const httplib::Request& rq, httplib::Response& rs) {
    // With exceptions turned off, malformed text yields a discarded value, tested next. An empty
    // body counts as {} and so fails on the missing "code".
    auto j = nlohmann::json::parse(rq.body.empty() ? std::string("{}") : rq.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Error(rs, "The body must be a JSON object");
    if (!j.contains("code") || !j["code"].is_string()) return Error(rs, "\"code\" must be a transmit code");
    auto keys = LockerKeysOf(j["code"].get<std::string>());
    if (!keys) return Error(rs, "A transmit code needs a hyphen");
    std::vector<int> servers;
    if (!j.contains("servers") || j["servers"] == "all") {
      for (int i = 0; i < kMaxServers; i++) servers.push_back(i);
    } else if (j["servers"].is_array()) {
      for (const auto& v : j["servers"]) {
        if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() >= kMaxServers)
          return Error(rs, "\"servers\" must list 0 to 24");
        servers.push_back(v.get<int>());
      }
    } else {
      return Error(rs, "\"servers\" must be a list or \"all\"");
    }
    if (!j.contains("coins") || !j["coins"].is_array()) return Error(rs, "\"coins\" must be a list");
    std::set<uint32_t> taken;
    std::vector<CoinKey> coins;
    for (const auto& c : j["coins"]) {
      if (!c.is_object() || !c.contains("den") || !c["den"].is_number_integer()) return Error(rs, "Each coin needs \"den\"");
      int64_t den = c["den"].get<int64_t>();
      // A denomination may also be given as a signed byte: -3 becomes 253, the value stored in the
      // key.
      if (den >= -8 && den < 0) den += 256;
      if (den < 0 || den > 255 || !IsValidDenomination(static_cast<uint8_t>(den))) return Error(rs, "Invalid \"den\"");
      uint32_t sn = 0;
      if (c.contains("sn")) {
        if (!c["sn"].is_number_integer() || c["sn"].get<int64_t>() < 1 || c["sn"].get<int64_t>() > 0xFFFFFFll)
          return Error(rs, "\"sn\" must be 1 to 16777215");
        sn = c["sn"].get<uint32_t>();
        // Recorded so that FreeSn does not pick this number for a later coin of the same request.
        taken.insert(sn);
      } else {
        sn = FreeSn(net, taken);
      }
      coins.push_back({static_cast<uint8_t>(den), sn});
    }
    // The whole request has been checked by now, so a bad coin or server entry is refused before
    // any locker is touched.
    json out = json::array();
    for (const auto& k : coins) {
      for (int i : servers) {
        Bytes r = utils::GenerateRandomBytes(16);
        StoredCoin sc;
        std::copy(r.begin(), r.end(), sc.an.begin());
        net.PutInLocker(i, (*keys)[i], k, sc);
      }
      out.push_back({{"den", k.den}, {"sn", k.sn}});
    }
    // An empty coin list makes no PutInLocker call above, so this call is what reaches the chosen
    // servers' lockers in that case.
    for (int i : servers) net.PutLocker(i, (*keys)[i]);
    Reply(rs, 200, json{{"coins", out}, {"servers", servers}});
  });
}

nlohmann::ordered_json LockersJson(const Network& net) {
  json arr = json::array();
  for (const auto& [i, l] : net.AllLockers())
    arr.push_back({{"server", i}, {"key", utils::ToHex(l.key)}, {"coins", CoinsJson(l)}});
  return arr;
}

// Entries are applied while they are read: when a later one is malformed and the result is false,
// the lockers and coins before it have already been put into net.
bool LoadLockersJson(Network& net, const nlohmann::json& j) {
  if (!j.is_array()) return false;
  for (const auto& e : j) {
    if (!e.is_object() || !e.contains("server") || !e["server"].is_number_integer() || !e.contains("key") ||
        !e["key"].is_string() || !e.contains("coins") || !e["coins"].is_array())
      return false;
    int server = e["server"].get<int>();
    auto kb = utils::FromHex(e["key"].get<std::string>());
    if (server < 0 || server >= kMaxServers || !kb || kb->size() != 16) return false;
    An key{};
    std::copy(kb->begin(), kb->end(), key.begin());
    // Done before the coins, so that a locker saved with an empty list is put back too.
    net.PutLocker(server, key);
    for (const auto& c : e["coins"]) {
      // Parsed negative numbers are not unsigned and are refused here, unlike in POST /lockers,
      // which accepts -8 to -1 as a denomination.
      if (!c.is_object() || !c.contains("den") || !c["den"].is_number_unsigned() || c["den"].get<uint64_t>() > 255 ||
          !c.contains("sn") || !c["sn"].is_number_unsigned() || c["sn"].get<uint64_t>() > 0xFFFFFFFFull ||
          !c.contains("an") || !c["an"].is_string())
        return false;
      auto ab = utils::FromHex(c["an"].get<std::string>());
      if (!ab || ab->size() != 16) return false;
      StoredCoin sc;
      std::copy(ab->begin(), ab->end(), sc.an.begin());
      // The shard is optional: a missing or unfit value keeps StoredCoin's default instead of
      // failing the load.
      if (c.contains("shard") && c["shard"].is_number_unsigned() && c["shard"].get<uint64_t>() <= 255)
        sc.shard = c["shard"].get<uint8_t>();
      net.PutInLocker(server, key, {c["den"].get<uint8_t>(), c["sn"].get<uint32_t>()}, sc);
    }
  }
  return true;
}

}  // namespace zm::testnet
