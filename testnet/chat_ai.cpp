// The chat servers' AI side. A post stays on the server that took it; its answer comes from the
// post's recipient and is "assistant: echo: " followed by what the prompt holds after its last
// "user: ". It grows in two stages: first up to its last blank, with 0 consumed tokens, then
// whole, with more. A poll lists, for each of the caller's prompts on that server not yet fetched
// whole, the length of the stage the next get returns; a get returns that stage and moves it on,
// and still answers once the answer was fetched whole. A payment is kept per server with its
// coin type and bytes; a refused coin type answers 251. A caller whose number this server does not
// hold for its serial number gets 251.
#include <httplib.h>  // transport.hpp destroys its HTTPS servers inline

#include <chrono>

#include "testnet/chat.hpp"
#include "testnet/wire.hpp"
#include "utils/utils.hpp"

namespace zm::testnet::chat {

namespace {

using json = nlohmann::ordered_json;

constexpr size_t kAuth = 19;              // serial number and number
constexpr size_t kCoinBody = 407;         // a wallet coin's body in a payment
constexpr size_t kMaxAnswer = 0xFFFF;     // the poll's length field


std::string Whole(const AIPrompt& p) {
  std::string text(p.prompt.begin(), p.prompt.end());
  const auto k = text.rfind("user: ");
  std::string answer = "assistant: echo: " + (k == std::string::npos ? text : text.substr(k + 6));
  if (answer.size() > kMaxAnswer) answer.resize(kMaxAnswer);
  return answer;
}

// The text of the stage a get returns next.
std::string StageText(const AIPrompt& p) {
  std::string whole = Whole(p);
  if (p.stage > 0) return whole;
  const auto k = whole.rfind(' ');
  return k == std::string::npos ? whole : whole.substr(0, k);
}

uint32_t Words(std::string_view s) {
  uint32_t n = 0;
  bool in = false;
  for (char c : s) {
    bool blank = c == ' ' || c == '\n';
    if (!blank && !in) n++;
    in = !blank;
  }
  return n;
}

std::vector<uint32_t> CoinSns(const Bytes& data) {
  std::vector<uint32_t> sns;
  if (data.size() % kCoinBody != 0) return sns;
  for (size_t off = 0; off < data.size(); off += kCoinBody) sns.push_back(GetU32(data.data() + off + 3));
  return sns;
}

std::pair<int, Bytes> Refuse() { return {251, {}}; }

}  // namespace

void RegisterAICommands(ChatNet& net) {
  // post: recipient (3), message id (4), time (4), conversation id (2), the prompt.
  net.Register(186, [](ChatNet& n, const Request& rq) {
    std::lock_guard g(n.mu);
    auto who = CheckedCaller(n, rq);
    if (!who) return Refuse();
    if (rq.body.size() < kAuth + 13) return std::pair<int, Bytes>{16, {}};
    const uint8_t* p = rq.body.data() + kAuth;
    AIPrompt a{*who, GetU24(p), GetU32(p + 3), GetU32(p + 7), static_cast<uint16_t>(p[11] << 8 | p[12]),
               Bytes(rq.body.begin() + kAuth + 13, rq.body.end()), 0};
    n.tables.ai.prompts[static_cast<size_t>(rq.server)].push_back(std::move(a));
    return std::pair<int, Bytes>{250, {}};
  });

  // poll: 11-byte records of id, sender, length, conversation id.
  net.Register(182, [](ChatNet& n, const Request& rq) {
    std::lock_guard g(n.mu);
    auto who = CheckedCaller(n, rq);
    if (!who) return Refuse();
    Bytes body;
    for (const auto& a : n.tables.ai.prompts[static_cast<size_t>(rq.server)]) {
      if (a.from != *who || a.stage >= 2) continue;
      PutU32(body, static_cast<uint32_t>(a.id));
      PutU24(body, a.to);
      PutU16(body, static_cast<uint16_t>(StageText(a).size()));
      PutU16(body, static_cast<uint16_t>(a.conversation));
    }
    return std::pair<int, Bytes>{250, body};
  });

  // get: the id asked; count 1, sender, id, time, prompt and consumed tokens, the text.
  net.Register(184, [](ChatNet& n, const Request& rq) {
    std::lock_guard g(n.mu);
    auto who = CheckedCaller(n, rq);
    if (!who) return Refuse();
    if (rq.body.size() != kAuth + 4) return std::pair<int, Bytes>{16, {}};
    const uint32_t id = GetU32(rq.body.data() + kAuth);
    for (auto& a : n.tables.ai.prompts[static_cast<size_t>(rq.server)]) {
      if (a.from != *who || a.id != id) continue;
      std::string text = StageText(a);
      const std::string_view prompt(reinterpret_cast<const char*>(a.prompt.data()), a.prompt.size());
      const uint32_t consumed = a.stage == 0 ? 0 : std::max<uint32_t>(1, Words(text));
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
      Bytes body;
      PutU16(body, static_cast<uint16_t>(1));
      PutU24(body, a.to);
      PutU32(body, static_cast<uint32_t>(a.id));
      PutU32(body, static_cast<uint32_t>(static_cast<uint64_t>(now)));
      PutU32(body, static_cast<uint32_t>(Words(prompt)));
      PutU32(body, static_cast<uint32_t>(consumed));
      body.insert(body.end(), text.begin(), text.end());
      if (a.stage < 2) a.stage++;
      return std::pair<int, Bytes>{250, body};
    }
    return Refuse();
  });

  // pay: coin type (1), the coin data.
  net.Register(185, [](ChatNet& n, const Request& rq) {
    std::lock_guard g(n.mu);
    auto who = CheckedCaller(n, rq);
    if (!who) return Refuse();
    if (rq.body.size() < kAuth + 1) return std::pair<int, Bytes>{16, {}};
    const int type = rq.body[kAuth];
    if (n.tables.ai.refused.contains({rq.server, type})) return Refuse();
    n.tables.ai.payments[static_cast<size_t>(rq.server)].push_back(
        {*who, type, Bytes(rq.body.begin() + kAuth + 1, rq.body.end())});
    return std::pair<int, Bytes>{250, {}};
  });
}

void AddAIControlRoutes(httplib::Server& s, ChatNet& net) {
  auto reply = [](httplib::Response& rs, int code, const json& j) {
    rs.status = code;
    rs.set_content(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", "application/json");
  };
  auto only = [](const httplib::Request& rq) -> std::optional<int> {
    if (!rq.has_param("server")) return std::nullopt;
    return std::atoi(rq.get_param_value("server").c_str());
  };

  s.Get("/chat/ai/prompts", [&net, reply, only](const httplib::Request& rq, httplib::Response& rs) {
    auto server = only(rq);
    json arr = json::array();
    std::lock_guard g(net.mu);
    for (int i = 0; i < kChatServers; i++) {
      if (server && *server != i) continue;
      for (const auto& a : net.tables.ai.prompts[static_cast<size_t>(i)])
        arr.push_back({{"server", i}, {"from", a.from}, {"to", a.to}, {"id", a.id}, {"time", a.time},
                       {"conversation_id", a.conversation}, {"prompt", std::string(a.prompt.begin(), a.prompt.end())},
                       {"length", a.prompt.size()}, {"stage", a.stage}});
    }
    reply(rs, 200, json{{"prompts", arr}});
  });

  s.Get("/chat/ai/payments", [&net, reply, only](const httplib::Request& rq, httplib::Response& rs) {
    auto server = only(rq);
    json arr = json::array();
    std::lock_guard g(net.mu);
    for (int i = 0; i < kChatServers; i++) {
      if (server && *server != i) continue;
      for (const auto& p : net.tables.ai.payments[static_cast<size_t>(i)])
        arr.push_back({{"server", i}, {"from", p.from}, {"type", p.type}, {"length", p.data.size()},
                       {"hex", utils::ToHex(p.data)}, {"sns", CoinSns(p.data)}});
    }
    reply(rs, 200, json{{"payments", arr}});
  });

  // {"server":I|[..]|"all","type":T,"refuse":true|false}
  s.Post("/chat/ai/refuse", [&net, reply](const httplib::Request& rq, httplib::Response& rs) {
    auto j = nlohmann::json::parse(rq.body.empty() ? std::string("{}") : rq.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return reply(rs, 400, json{{"error", "The body must be a JSON object"}});
    if (!j.contains("type") || !j["type"].is_number_integer() || j["type"].get<int64_t>() < 0 ||
        j["type"].get<int64_t>() > 255)
      return reply(rs, 400, json{{"error", "\"type\" must be 0 to 255"}});
    std::vector<int> servers;
    const auto add = [&](const nlohmann::json& v) {
      if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() >= kChatServers) return false;
      servers.push_back(v.get<int>());
      return true;
    };
    bool ok = true;
    if (!j.contains("server") || j["server"] == "all") {
      for (int i = 0; i < kChatServers; i++) servers.push_back(i);
    } else if (j["server"].is_array()) {
      ok = std::all_of(j["server"].begin(), j["server"].end(), add);
    } else {
      ok = add(j["server"]);
    }
    if (!ok) return reply(rs, 400, json{{"error", "\"server\" must be 0 to 24, a list of them, or \"all\""}});
    const bool refuse = !j.contains("refuse") || j["refuse"] != false;
    const int type = j["type"].get<int>();
    std::lock_guard g(net.mu);
    for (int i : servers) {
      if (refuse) net.tables.ai.refused.insert({i, type});
      else net.tables.ai.refused.erase({i, type});
    }
    reply(rs, 200, json{{"servers", servers}, {"type", type}, {"refuse", refuse}});
  });
}

}  // namespace zm::testnet::chat
