#include "chatnovka/messages.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>

#include "chatnovka/wire.hpp"
#include "utils/utils.hpp"

namespace zm::chatnovka {

namespace {

constexpr int kQuorum = 13;

// One exchange with all 25 over TCP; the bodies of the servers that passed, or 4104.
zm::Result<std::array<Value, TOTAL_NOVKAS>> Exchange(const Context& ctx, std::vector<Bytes> rq) {
  const auto& L = logger::L(ctx);
  // The message commands leave the checksum byte at 0 at any length.
  Servant s = NewServant(nullptr);
  auto results = s.Novka.SendRequestToSpecificNSCommon(ctx, rq, std::nullopt, false);
  auto g = s.ProcessGenericResponsesCommonB(ctx, nullptr, results, s.SuccessFunction());
  s.Novka.CloseConnections();
  if (!IsQuorumCollected(g.PownArray)) {
    L.Errorf("Not enough valid responses from the NOVKA server. Quorum is not reached");
    for (const auto& r : results)
      if (r.ErrCode != ERR_NONE) L.Errorf("Novka{}: Error. {}: {}", r.Index, r.ErrCode, r.Message);
    return Fail(4104, "Not enough valid responses from the NOVKA servers");
  }
  std::array<Value, TOTAL_NOVKAS> bodies;
  for (size_t i = 0; i < bodies.size(); i++)
    if (g.PownArray[i] == CodePass) bodies[i] = std::move(g.Values[i]);
  return bodies;
}

}  // namespace

zm::Result<Bytes> RequestHead(uint16_t code, int i, const Zelmark& coin) {
  Bytes b = GetHeaderChat(code, i);
  Put24(b, coin.Sn);
  auto an = utils::FromHex(coin.Ans[static_cast<size_t>(i)]);
  if (!an || an->size() != 16) return Fail(4120, "Failed to decode PG");
  b.insert(b.end(), an->begin(), an->end());
  return b;
}

uint32_t UnixNow32() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

namespace {
std::atomic<bool> failMessageIDs{false};
}  // namespace

void SetMessageIDFailureForTesting(bool fail) { failMessageIDs.store(fail); }

zm::Result<uint32_t> DrawMessageID(const Context& ctx) {
  if (failMessageIDs.load()) return Fail(4156, "Failed to generate random string");
  auto hex = utils::GenerateHex(4);
  if (!hex) return Fail(hex.error());
  auto idBytes = utils::FromHex(*hex);
  if (!idBytes || idBytes->size() != 4) return Fail(4100, "Failed to generate message ID");
  uint32_t id = U32(idBytes->data());
  logger::L(ctx).Debugf("Generated message ID {} [{}]", *hex, id);
  return id;
}

zm::Result<> Post(const Context& ctx, const Zelmark& coin, uint32_t to, const std::array<Bytes, TOTAL_NOVKAS>& chunks) {
  const auto& L = logger::L(ctx);
  L.Debugf("Posting to the NOVKA from #{} to #{}", coin.Sn, to);
  const auto now = UnixNow32();
  auto drawn = DrawMessageID(ctx);
  if (!drawn) return Fail(drawn.error());  // no message id: nothing is sent
  const uint32_t id = *drawn;
  std::vector<Bytes> rq;
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    auto b = RequestHead(CmdPostMessage, i, coin);
    if (!b) return Fail(b.error());
    Put24(*b, to);
    Put32(*b, id);
    b->push_back(static_cast<uint8_t>(i >> 8));
    b->push_back(static_cast<uint8_t>(i));
    Put32(*b, now);
    const auto& c = chunks[static_cast<size_t>(i)];
    b->insert(b->end(), c.begin(), c.end());
    AppendSignature(*b);
    rq.push_back(std::move(*b));
  }
  auto bodies = Exchange(ctx, std::move(rq));
  if (!bodies) return Fail(bodies.error());
  L.Debug("Requests sent ");
  return {};
}

zm::Result<std::vector<MessageHeader>> Poll(const Context& ctx, const Zelmark& coin) {
  logger::L(ctx).Debug("Polling NOVKA for new messages");
  std::vector<Bytes> rq;
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    auto b = RequestHead(CmdPollMessages, i, coin);
    if (!b) return Fail(b.error());
    AppendSignature(*b);
    rq.push_back(std::move(*b));
  }
  auto bodies = Exchange(ctx, std::move(rq));
  if (!bodies) return Fail(bodies.error());
  return ReadPollBodies(ctx, *bodies);
}

std::vector<MessageHeader> ReadPollBodies(const Context& ctx, const std::array<Value, TOTAL_NOVKAS>& bodies) {
  const auto& L = logger::L(ctx);
  // id -> (sender, length) -> servers reporting it; each server's first record of an id only.
  std::map<uint32_t, std::map<std::pair<uint32_t, uint32_t>, std::vector<int>>> votes;
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    const auto& v = bodies[static_cast<size_t>(i)];
    if (!v) continue;
    if (v->size() % 9 != 0) {
      L.Debugf("Invalid response size {}, must be multiple of 9", v->size());
      continue;
    }
    std::set<uint32_t> seen;
    for (size_t off = 0; off + 9 <= v->size(); off += 9) {
      const uint8_t* p = v->data() + off;
      uint32_t id = U32(p), from = U24(p + 4), len = uint32_t{p[7]} << 8 | p[8];
      L.Debugf("NOVKA{}, MessageID {:x}, from {}, length={}", i, id, from, len);
      if (!seen.insert(id).second) continue;  // one vote per server
      votes[id][{from, len}].push_back(i);
    }
  }
  std::vector<MessageHeader> out;
  for (const auto& [id, bySender] : votes) {
    bool kept = false;
    int most = 0;
    for (const auto& [key, servers] : bySender) {
      most = std::max(most, static_cast<int>(servers.size()));
      if (static_cast<int>(servers.size()) < kQuorum) continue;
      out.push_back({id, key.second, static_cast<int>(servers.size()), key.first});
      kept = true;
      break;
    }
    if (!kept) L.Debugf("Message {} has too few votes from the NOVKA: {}. Skipping it", id, most);
  }
  return out;
}

zm::Result<std::vector<Message>> Get(const Context& ctx, const Zelmark& coin, const std::vector<MessageHeader>& ids) {
  const auto& L = logger::L(ctx);
  L.Debugf("Getting {} messages from the NOVKA", ids.size());
  if (ids.empty()) {
    L.Errorf("No message IDs to download");
    return Fail(4211, "ID list is empty");
  }
  std::vector<Bytes> rq;
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    auto b = RequestHead(CmdGetMessages, i, coin);
    if (!b) return Fail(b.error());
    for (const auto& h : ids) Put32(*b, h.ID);
    AppendSignature(*b);
    rq.push_back(std::move(*b));
  }
  auto bodies = Exchange(ctx, std::move(rq));
  if (!bodies) return Fail(bodies.error());
  return ReadGetBodies(ctx, *bodies, ids);
}

std::vector<Message> ReadGetBodies(const Context& ctx, const std::array<Value, TOTAL_NOVKAS>& bodies,
                                   const std::vector<MessageHeader>& ids) {
  const auto& L = logger::L(ctx);
  std::map<uint32_t, uint64_t> lengths;
  for (const auto& h : ids) lengths.emplace(h.ID, h.Length);
  struct Report {
    int server;
    uint32_t sn;
    int64_t time;
    std::optional<Bytes> chunk;
  };
  // id -> sender -> each server's first record of that id.
  std::map<uint32_t, std::map<uint32_t, std::vector<Report>>> votes;
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    const auto& v = bodies[static_cast<size_t>(i)];
    if (!v) continue;
    const uint64_t size = v->size();
    if (size < 2) {
      L.Debugf("NOVKA{} The data length ({}) is too small", i, size);
      continue;
    }
    const uint64_t n = uint64_t{(*v)[0]} << 8 | (*v)[1];
    if (size < 2 + 13 * n) {
      L.Debugf("NOVKA{} The data length ({}) is too small for {} messages. Skipping it", i, size, n);
      continue;
    }
    struct Rec {
      uint32_t sn, id;
      int64_t time;
    };
    std::vector<Rec> recs;
    bool unrequested = false;
    for (uint64_t k = 0; k < n; k++) {
      const uint8_t* p = v->data() + 2 + 13 * k;
      Rec r{U24(p), U32(p + 3), static_cast<int64_t>(U32(p + 7))};
      if (!lengths.contains(r.id)) {
        L.Errorf("NOVKA{} returned a message number {} that we didn't request ID{:x}. Giving up.", i, k, r.id);
        unrequested = true;
        break;
      }
      recs.push_back(r);
    }
    // The chunks, only when every record was read and the body holds all of them.
    std::vector<std::optional<Bytes>> chunks(recs.size());
    if (!unrequested) {
      uint64_t off = 2 + 13 * n;
      bool whole = true;
      for (size_t k = 0; k < recs.size(); k++) {
        uint64_t len = lengths[recs[k].id];
        if (len > size - off) {
          whole = false;
          break;
        }
        chunks[k] = Bytes(v->begin() + static_cast<std::ptrdiff_t>(off), v->begin() + static_cast<std::ptrdiff_t>(off + len));
        off += len;
      }
      if (!whole) chunks.assign(recs.size(), std::nullopt);
    }
    std::set<uint32_t> seen;
    for (size_t k = 0; k < recs.size(); k++) {
      if (!seen.insert(recs[k].id).second) continue;  // one vote per server, from its first record
      votes[recs[k].id][recs[k].sn].push_back({i, recs[k].sn, recs[k].time, chunks[k]});
    }
  }
  std::vector<Message> out;
  for (const auto& [id, bySender] : votes) {
    bool kept = false;
    int most = 0;
    uint32_t mostSn = 0;
    for (const auto& [sn, reports] : bySender) {
      if (static_cast<int>(reports.size()) > most) {
        most = static_cast<int>(reports.size());
        mostSn = sn;
      }
      if (static_cast<int>(reports.size()) < kQuorum) continue;
      Message m;
      m.ID = id;
      m.Sn = sn;
      m.Timestamp = reports.front().time;
      m.Count = static_cast<int>(reports.size());
      for (const auto& r : reports)
        if (r.chunk) m.Data[static_cast<size_t>(r.server)] = *r.chunk;
      out.push_back(std::move(m));
      kept = true;
      break;
    }
    if (!kept) L.Debugf("Message from SN {} has too few votes from the NOVKA: {}. Skipping it", mostSn, most);
  }
  L.Debugf("Returning {} messages", out.size());
  return out;
}

}  // namespace zm::chatnovka
