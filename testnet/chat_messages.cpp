// The chat servers' side of the message commands: a post stores the chunk for its recipient,
// poll lists what waits for the caller and it has not fetched yet, get returns the records and
// chunks of the asked ids (and marks them fetched). A caller whose number this server does not
// hold for its serial number gets 251. Faults: "nochunk" answers posts and keeps nothing,
// "flipbit" inverts bit 0 of the last byte of each chunk it gives.
#include <httplib.h>  // transport.hpp destroys its HTTPS servers inline

#include "testnet/chat.hpp"
#include "utils/utils.hpp"

namespace zm::testnet::chat {

namespace {

uint32_t U24(const uint8_t* p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }
uint32_t U32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void Put(Bytes& b, uint64_t v, int n) {
  for (int k = n - 1; k >= 0; k--) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// Inverts bit 0 of the last byte of every chunk, the chunks lying one after another in found's order.
void FlipLastBits(const std::vector<const StoredMessage*>& found, Bytes& chunks) {
  size_t end = 0;
  for (const auto* m : found) {
    end += m->chunk.size();
    if (!m->chunk.empty()) chunks[end - 1] ^= 1;
  }
}

}  // namespace

std::optional<uint32_t> CheckedCaller(ChatNet& net, const Request& rq) {
  if (rq.body.size() < 19) return std::nullopt;
  uint32_t sn = U24(rq.body.data());
  const auto& t = net.tables.coins[static_cast<size_t>(rq.server)];
  auto it = t.find(sn);
  if (it == t.end() || !std::equal(it->second.begin(), it->second.end(), rq.body.begin() + 3)) return std::nullopt;
  return sn;
}

std::optional<std::string> SetMessageFault(ChatNet& net, const nlohmann::json& j, const std::vector<int>& servers) {
  if (!j.contains("mode") || !j["mode"].is_string()) return std::nullopt;
  const std::string m = j["mode"].get<std::string>();
  if (m != "nochunk" && m != "flipbit" && m != "ok") return std::nullopt;
  const MessageFault f = m == "nochunk" ? MessageFault::NoChunk : m == "flipbit" ? MessageFault::FlipBit : MessageFault::None;
  std::lock_guard g(net.mu);
  for (int i : servers) net.tables.messageFaults[static_cast<size_t>(i)] = f;
  if (m == "ok") return std::nullopt;
  return std::string();
}

void RegisterMessageCommands(ChatNet& net) {
  net.Register(173, [](ChatNet& n, const Request& rq) {
    std::lock_guard g(n.mu);
    auto who = CheckedCaller(n, rq);
    if (!who) return std::pair<int, Bytes>{251, {}};
    if (rq.body.size() < 32) return std::pair<int, Bytes>{16, {}};
    if (n.tables.messageFaults[static_cast<size_t>(rq.server)] == MessageFault::NoChunk)
      return std::pair<int, Bytes>{250, {}};
    const uint8_t* p = rq.body.data() + 19;
    StoredMessage m{U24(p), *who, U32(p + 3), U32(p + 9), Bytes(rq.body.begin() + 32, rq.body.end())};
    n.tables.messages[static_cast<size_t>(rq.server)].push_back(std::move(m));
    return std::pair<int, Bytes>{250, {}};
  });

  net.Register(172, [](ChatNet& n, const Request& rq) {
    std::lock_guard g(n.mu);
    auto who = CheckedCaller(n, rq);
    if (!who) return std::pair<int, Bytes>{251, {}};
    Bytes body;
    bool dup = n.tables.records[static_cast<size_t>(rq.server)] == Records::Dup;
    for (const auto& m : n.tables.messages[static_cast<size_t>(rq.server)]) {
      if (m.to != *who || m.fetched) continue;
      for (int k = 0; k < (dup ? 2 : 1); k++) {
        Put(body, m.id, 4);
        Put(body, m.from, 3);
        Put(body, m.chunk.size(), 2);
      }
    }
    return std::pair<int, Bytes>{250, body};
  });

  net.Register(174, [](ChatNet& n, const Request& rq) {
    std::lock_guard g(n.mu);
    auto who = CheckedCaller(n, rq);
    if (!who) return std::pair<int, Bytes>{251, {}};
    if ((rq.body.size() - 19) % 4 != 0) return std::pair<int, Bytes>{16, {}};
    std::vector<uint32_t> ids;
    for (size_t off = 19; off + 4 <= rq.body.size(); off += 4) ids.push_back(U32(rq.body.data() + off));
    Records mode = n.tables.records[static_cast<size_t>(rq.server)];
    std::vector<const StoredMessage*> found;
    for (uint32_t id : ids)
      for (auto& m : n.tables.messages[static_cast<size_t>(rq.server)])
        if (m.to == *who && m.id == id) {
          m.fetched = true;
          for (int k = 0; k < (mode == Records::Dup ? 2 : 1); k++) found.push_back(&m);
        }
    Bytes records, chunks;
    for (const auto* m : found) {
      Put(records, m->from, 3);
      Put(records, m->id, 4);
      Put(records, m->time, 4);
      Put(records, static_cast<uint64_t>(rq.server), 2);
      chunks.insert(chunks.end(), m->chunk.begin(), m->chunk.end());
    }
    size_t count = found.size();
    if (mode == Records::ExtraId && !found.empty()) {
      uint32_t extra = found.back()->id + 1;
      while (std::find(ids.begin(), ids.end(), extra) != ids.end()) extra++;
      Put(records, found.back()->from, 3);
      Put(records, extra, 4);
      Put(records, found.back()->time, 4);
      Put(records, static_cast<uint64_t>(rq.server), 2);
      count++;
    }
    if (n.tables.messageFaults[static_cast<size_t>(rq.server)] == MessageFault::FlipBit) FlipLastBits(found, chunks);
    Bytes body;
    Put(body, count, 2);
    body.insert(body.end(), records.begin(), records.end());
    body.insert(body.end(), chunks.begin(), chunks.end());
    return std::pair<int, Bytes>{250, body};
  });
}

}  // namespace zm::testnet::chat
