// The chat servers' side of the identity-coin commands.
#include <httplib.h>  // transport.hpp destroys its HTTPS servers inline

#include "testnet/chat.hpp"
#include "utils/utils.hpp"

namespace zm::testnet::chat {

namespace {

using An = std::array<uint8_t, 16>;
constexpr size_t kCoinEntry = 19;  // serial number (3) and number (16)

// Reads three bytes, high byte first: 00 01 02 gives 258. The caller must have made sure that
// three bytes are there.
uint32_t Sn(const uint8_t* p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }

// Copies 16 bytes without a length check, so callers test the size of their buffer before they
// call.
An AnAt(const uint8_t* p) {
  An a{};
  std::copy(p, p + 16, a.begin());
  return a;
}

Bytes Random(size_t n) { return utils::GenerateRandomBytes(n); }

// Per coin of the body: passes on this server. Nothing when the body is malformed; error when a
// coin's verdict is error.
struct Judged {
  // Handlers must test this first. A malformed body leaves pass empty, and detect would read that
  // as all passed, since 0 of 0 coins pass.
  bool malformed = false;
  bool error = false;
  std::vector<bool> pass;
  std::vector<uint32_t> sns;
};

// Locks net.mu for the judging only and releases it on return; getticket takes it again to store
// its ticket.
Judged Judge(ChatNet& net, const Request& rq) {
  Judged j;
  // 38 bytes are two coins; 0 or 40 bytes are malformed.
  if (rq.body.empty() || rq.body.size() % kCoinEntry != 0) {
    j.malformed = true;
    return j;
  }
  std::lock_guard g(net.mu);
  const auto& table = net.tables.coins[static_cast<size_t>(rq.server)];
  for (size_t off = 0; off < rq.body.size(); off += kCoinEntry) {
    uint32_t sn = Sn(rq.body.data() + off);
    An an = AnAt(rq.body.data() + off + 3);
    // A verdict set by a test comes before the comparison. Fail makes the coin fail even with the
    // right number. Error on one coin marks the whole request, and the handlers then answer 252
    // without looking at pass.
    auto v = net.tables.verdicts.find({rq.server, sn});
    if (v != net.tables.verdicts.end() && v->second == Verdict::Error) j.error = true;
    bool ok = v == net.tables.verdicts.end() || v->second != Verdict::Fail;
    auto it = table.find(sn);
    // A serial number this server does not hold is a plain fail, not an error.
    j.pass.push_back(ok && it != table.end() && it->second == an);
    j.sns.push_back(sn);
  }
  return j;
}

// Coin k is bit k % 8 of byte k / 8, lowest bit first. Ten coins take (10 + 7) / 8 = 2 bytes, and
// the last one, k = 9, is bit 1 of the second byte. Unused bits stay 0.
Bytes Bitmap(const std::vector<bool>& pass) {
  Bytes b((pass.size() + 7) / 8, 0);
  for (size_t k = 0; k < pass.size(); k++)
    if (pass[k]) b[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
  return b;
}

}  // namespace

void RegisterIdCoinCommands(ChatNet& net) {
  // freeid: a new serial number gets a random number on this server; a known one 251.
  net.Register(30, [](ChatNet& n, const Request& rq) {
    if (rq.body.size() != 3) return std::pair<int, Bytes>{16, {}};
    uint32_t sn = Sn(rq.body.data());
    std::lock_guard g(n.mu);
    auto& table = n.tables.coins[static_cast<size_t>(rq.server)];
    // Serial number 0 is refused like a known one. The test and the insert share one lock, so two
    // requests cannot both be given the same serial number here.
    if (sn == 0 || table.contains(sn)) return std::pair<int, Bytes>{251, {}};
    Bytes an = Random(16);
    table[sn] = AnAt(an.data());
    return std::pair<int, Bytes>{250, an};
  });

  // detect: 241 all pass, 242 none, 243 and the bitmap.
  net.Register(1, [](ChatNet& n, const Request& rq) {
    Judged j = Judge(n, rq);
    if (j.malformed) return std::pair<int, Bytes>{16, {}};
    if (j.error) return std::pair<int, Bytes>{252, {}};
    // With three coins of which only the first passes, the answer is 243 and the single byte 01.
    size_t passed = std::count(j.pass.begin(), j.pass.end(), true);
    if (passed == j.pass.size()) return std::pair<int, Bytes>{241, {}};
    if (passed == 0) return std::pair<int, Bytes>{242, {}};
    return std::pair<int, Bytes>{243, Bitmap(j.pass)};
  });

  // getticket: one ticket for the passing coins: 241 + ticket, 243 + ticket + bitmap, 242.
  net.Register(11, [](ChatNet& n, const Request& rq) {
    Judged j = Judge(n, rq);
    if (j.malformed) return std::pair<int, Bytes>{16, {}};
    if (j.error) return std::pair<int, Bytes>{252, {}};
    TicketEntry e;
    // fix2 compares this with the ticket's position, so a ticket counts only in its issuer's
    // place.
    e.server = rq.server;
    for (size_t k = 0; k < j.pass.size(); k++)
      if (j.pass[k]) e.sns.push_back(j.sns[k]);
    // Leaves before a ticket is drawn, so tickets without coins are not stored.
    if (e.sns.empty()) return std::pair<int, Bytes>{242, {}};
    Bytes t;
    uint32_t key = 0;
    {
      std::lock_guard g(n.mu);
      // Draws again on 0 or on a key in use. fix2 skips key 0, so a ticket with that key could not
      // count, and a repeated key would overwrite another ticket.
      do {
        t = Random(4);
        key = uint32_t{t[0]} << 24 | uint32_t{t[1]} << 16 | uint32_t{t[2]} << 8 | t[3];
      } while (key == 0 || n.tables.tickets.contains(key));
      n.tables.tickets[key] = e;
    }
    if (e.sns.size() == j.pass.size()) return std::pair<int, Bytes>{241, t};
    Bytes body = t;
    Bytes bm = Bitmap(j.pass);
    body.insert(body.end(), bm.begin(), bm.end());
    return std::pair<int, Bytes>{243, body};
  });

  // fix2: with 13 or more tickets that the server at their position issued for the serial number,
  // this server takes the number (241); else 242.
  net.Register(50, [](ChatNet& n, const Request& rq) {
    // 119 bytes: serial number (3), the new number (16), then 25 tickets of 4 bytes.
    if (rq.body.size() != 3 + 16 + 25 * 4) return std::pair<int, Bytes>{16, {}};
    uint32_t sn = Sn(rq.body.data());
    An an = AnAt(rq.body.data() + 3);
    std::lock_guard g(n.mu);
    int good = 0;
    for (int k = 0; k < kChatServers; k++) {
      // Tickets start at byte 19, so position 2 is read from byte 27. The key is built high byte
      // first, as getticket does.
      const uint8_t* p = rq.body.data() + 19 + 4 * k;
      uint32_t key = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
      auto it = n.tables.tickets.find(key);
      // Because the issuer must be k, one ticket repeated in all 25 positions still counts at most
      // once.
      if (key == 0 || it == n.tables.tickets.end() || it->second.server != k) continue;
      if (std::find(it->second.sns.begin(), it->second.sns.end(), sn) != it->second.sns.end()) good++;
    }
    if (good < 13) return std::pair<int, Bytes>{242, {}};
    // Adds the coin or replaces its number. The tickets are looked up but not removed, so the same
    // set can be shown to several servers.
    n.tables.coins[static_cast<size_t>(rq.server)][sn] = an;
    return std::pair<int, Bytes>{241, {}};
  });
}

// Turns the per-server tables into one row per serial number, in ascending order because the map
// is sorted.
nlohmann::ordered_json ChatNet::CoinsJson() {
  std::map<uint32_t, std::vector<std::string>> all;
  std::lock_guard g(mu);
  for (int i = 0; i < kChatServers; i++) {
    for (const auto& [sn, an] : tables.coins[static_cast<size_t>(i)]) {
      auto& v = all[sn];
      // The first server that holds the coin creates 25 empty texts; servers without it keep "",
      // which LoadCoins skips.
      if (v.empty()) v.assign(kChatServers, "");
      v[static_cast<size_t>(i)] = utils::ToHex(an);
    }
  }
  auto arr = nlohmann::ordered_json::array();
  for (const auto& [sn, ans] : all) arr.push_back({{"sn", sn}, {"ans", ans}});
  return arr;
}

// Checks the whole list into puts before it touches the tables, so an error leaves them as they
// were.
Result<> ChatNet::LoadCoins(const nlohmann::json& coins) {
  if (!coins.is_array()) return Fail(4100, "\"coins\" must be a list");
  std::vector<std::tuple<uint32_t, int, An>> puts;
  for (const auto& c : coins) {
    if (!c.is_object() || !c.contains("sn") || !c["sn"].is_number_unsigned() || !c.contains("ans") ||
        !c["ans"].is_array() || c["ans"].size() != static_cast<size_t>(kChatServers))
      return Fail(4100, "each coin needs \"sn\" and 25 \"ans\"");
    uint32_t sn = c["sn"].get<uint32_t>();
    if (sn == 0 || sn > 0xFFFFFF) return Fail(4100, "\"sn\" must be 1 to 16777215");
    for (int i = 0; i < kChatServers; i++) {
      const auto& a = c["ans"][static_cast<size_t>(i)];
      if (!a.is_string()) return Fail(4100, "each number must be a text");
      // An empty text stores nothing and also leaves a number the server already has in place.
      if (a.get<std::string>().empty()) continue;
      auto b = utils::FromHex(a.get<std::string>());
      if (!b || b->size() != 16) return Fail(4100, "each number must be 32 hex digits");
      puts.emplace_back(sn, i, AnAt(b->data()));
    }
  }
  std::lock_guard g(mu);
  for (const auto& [sn, i, an] : puts) tables.coins[static_cast<size_t>(i)][sn] = an;
  return {};
}

}  // namespace zm::testnet::chat
