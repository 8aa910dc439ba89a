/*
 * Builds the AI requests, sends them and reads the bodies of the replies. AIGet, AIPost and the
 * two payments each talk to one server through ExchangeOne, while AIPoll asks in one round every
 * server it can build a request for. A polled header keeps the index of the server that listed the
 * id, and AIGet goes back to that index for the answer, so NovkaIDX must stay with its header.
 * Each exchange makes its own Servant and closes its connections before returning, so the calls
 * share no state here. The two body readers work on plain bytes and do no networking.
 */
#include "chatnovka/ai.hpp"

#include <set>

#include <fmt/format.h>

#include "chatnovka/wire.hpp"

namespace zm::chatnovka {

namespace {

// One poll record: id (4 bytes), sender (3), length (2), conversation id (2), 11 in all.
constexpr size_t kPollRecord = 11;
// Bytes before the answer's text in a get reply: the 2-byte count, then sn (3), id (4), timestamp
// (4), prompt tokens (4) and consumed tokens (4), so 2 + 19 = 21.
constexpr size_t kGetRecord = 21;

// Shared by posting and paying, so a refused payment carries the same text as a refused post. It
// also reports an r that is out of range.
zm::Result<> PostFailed(int r) { return Fail(4104, fmt::format("Failed to post message on novka {}", r)); }

// One exchange with server r alone over TCP: its code and value.
std::pair<int, Value> ExchangeOne(const Context& ctx, int r, Bytes rq) {
  Servant s = NewServant(nullptr);
  std::vector<Bytes> all(TOTAL_NOVKAS);
  // The list is indexed by server: the other 24 slots stay empty and the target list names r
  // alone. r must already be in 0..24, which the public functions check before they get here.
  all[static_cast<size_t>(r)] = std::move(rq);
  auto results = s.Novka.SendRequestToSpecificNSCommon(ctx, all, std::vector<int>{r}, false);
  auto g = s.ProcessGenericResponsesCommonB(ctx, nullptr, results, s.SuccessFunction());
  s.Novka.CloseConnections();
  return {g.PownArray[static_cast<size_t>(r)], std::move(g.Values[static_cast<size_t>(r)])};
}

// A payment's request to server r: the head, the coin type, the data, the trailer.
zm::Result<> Pay(const Context& ctx, int r, const Zelmark& coin, std::span<const uint8_t> data, uint8_t coinType) {
  // The head comes first because it depends on the server and the coin; when it cannot be built,
  // nothing is sent.
  auto b = RequestHead(CmdPayAI, r, coin);
  if (!b) return Fail(b.error());
  b->push_back(coinType);
  b->insert(b->end(), data.begin(), data.end());
  AppendSignature(*b);
  auto [code, value] = ExchangeOne(ctx, r, std::move(*b));
  if (code != CodePass) {
    logger::L(ctx).Errorf("Failed to post message");
    return PostFailed(r);
  }
  return {};
}

}  // namespace

// Builds one signed request per server, sends them together, keeps the bodies of the servers that
// passed and leaves their reading to ReadAIPollBodies.
zm::Result<std::vector<AIMessageHeader>> AIPoll(const Context& ctx, const Zelmark& coin) {
  const auto& L = logger::L(ctx);
  L.Debug("Polling NOVKA for new messages");
  Servant s = NewServant(nullptr);
  std::vector<Bytes> rq(TOTAL_NOVKAS);
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    auto b = RequestHead(CmdPollAI, i, coin);
    if (!b) continue;  // no number for this server: it is not asked
    AppendSignature(*b);
    rq[static_cast<size_t>(i)] = std::move(*b);
  }
  // A server without a request has an empty slot, and leaving it out of the targets keeps it from
  // being asked. A built request is never empty, since it has at least its trailer.
  std::vector<int> targets;
  for (int i = 0; i < TOTAL_NOVKAS; i++)
    if (!rq[static_cast<size_t>(i)].empty()) targets.push_back(i);
  auto results = s.Novka.SendRequestToSpecificNSCommon(ctx, rq, targets, false);
  auto g = s.ProcessGenericResponsesCommonB(ctx, nullptr, results, s.SuccessFunction());
  s.Novka.CloseConnections();
  // Bodies stay at their server's index, because that index becomes NovkaIDX. A server that did
  // not pass keeps an empty value, which the reader skips.
  std::array<Value, TOTAL_NOVKAS> bodies;
  for (size_t i = 0; i < bodies.size(); i++)
    if (g.PownArray[i] == CodePass) bodies[i] = std::move(g.Values[i]);
  auto out = ReadAIPollBodies(ctx, bodies);
  L.Debugf("Returning {} messages", out.size());
  return out;
}

// Walks the servers in ascending order and keeps the first header seen for an id. If servers 3 and
// 7 both list one id, the result has a single header with NovkaIDX 3.
std::vector<AIMessageHeader> ReadAIPollBodies(const Context& ctx, const std::array<Value, TOTAL_NOVKAS>& bodies) {
  const auto& L = logger::L(ctx);
  std::vector<AIMessageHeader> out;
  std::set<uint32_t> seen;
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    const auto& v = bodies[static_cast<size_t>(i)];
    if (!v) continue;
    // A body that is not a whole number of records is dropped entirely, since its record borders
    // cannot be relied on: 22 bytes give records at 0 and 11, 25 bytes give none. An empty body
    // passes this test and adds nothing.
    if (v->size() % kPollRecord != 0) {
      L.Debugf("Invalid response size {}, must be multiple of 11", v->size());
      continue;
    }
    for (size_t off = 0; off < v->size(); off += kPollRecord) {
      const uint8_t* p = v->data() + off;
      // The values follow the order of the struct's fields, not of the record: the length at byte
      // 7 is read before the sender at byte 4.
      AIMessageHeader h{U32(p), U16(p + 7), U24(p + 4), static_cast<uint16_t>(U16(p + 9)), i};
      L.Debugf("NOVKA{}, MessageID {:x}, from {}, length={}", i, h.ID, h.From, h.Length);
      // The lowest index listing an id holds it.
      if (seen.insert(h.ID).second) out.push_back(h);
    }
  }
  return out;
}

zm::Result<AIMessage> AIGet(const Context& ctx, const Zelmark& coin, const AIMessageHeader& h) {
  const auto& L = logger::L(ctx);
  const int i = h.NovkaIDX;
  L.Debugf("Getting message {} from the NOVKA{}", h.ID, i);
  // Used for a bad index and for a server that gave no usable reply; a head that cannot be built
  // and a malformed body return their own errors.
  auto failed = [&] {
    L.Errorf("Failed to get message");
    return Fail(4104, fmt::format("Failed to get message from novka {}", i));
  };
  // Must come before the index is used for the head and for the slots in ExchangeOne.
  if (i < 0 || i >= TOTAL_NOVKAS) return failed();
  auto b = RequestHead(CmdGetAI, i, coin);
  if (!b) return Fail(b.error());
  Put32(*b, h.ID);
  AppendSignature(*b);
  auto [code, value] = ExchangeOne(ctx, i, std::move(*b));
  if (code != CodePass || !value) return failed();
  // The text's length comes from the polled header; the reader does not take it from the reply.
  return ReadAIGetBody(ctx, i, *value, h.Length);
}

// Checks the size before each read: two bytes for the count first, then the fixed 21 bytes and the
// text together. Only a reply with exactly one message is accepted.
zm::Result<AIMessage> ReadAIGetBody(const Context& ctx, int i, const Bytes& body, uint32_t length) {
  const auto& L = logger::L(ctx);
  const uint64_t size = body.size();
  if (size < 2) {
    L.Errorf("NOVKA{} The data length ({}) is too small", i, size);
    return Fail(4104, fmt::format("NOVKA {}. Data length is too small:{}", i, size));
  }
  const uint32_t count = U16(body.data());
  // The sum is made in 64 bits so that a large length cannot wrap round. A length of 100 needs at
  // least 121 bytes; bytes after those are ignored.
  if (size < kGetRecord + uint64_t{length}) {
    L.Errorf("NOVKA{} The data length ({}) is too small for {} messages. Skipping it", i, size, count);
    return Fail(4104, fmt::format("NOVKA {}. Data length is really too small:{}", i, size));
  }
  if (count != 1) {
    L.Errorf("The returned message number does not much the number we requested{}", count);
    return Fail(4104, fmt::format("NOVKA {}. Invalid returned number of messages:{}", i, count));
  }
  // Past the count, so the offsets below are relative to the record.
  const uint8_t* p = body.data() + 2;
  AIMessage m;
  m.Sn = U24(p);
  m.ID = U32(p + 3);
  m.Timestamp = U32(p + 7);
  m.PromptTokens = U32(p + 11);
  m.ConsumedTokens = U32(p + 15);
  // With a length of 100 this copies bytes 21 to 120; the size test above keeps both ends inside
  // the body.
  m.Data.assign(body.begin() + kGetRecord, body.begin() + static_cast<std::ptrdiff_t>(kGetRecord + length));
  L.Debugf("NOVKA{} message#{} (requested ID {}) sn={} id={:x} ts={} pt={}, ct={}", i, 0, m.ID, m.Sn, m.ID,
           m.Timestamp, m.PromptTokens, m.ConsumedTokens);
  return m;
}

zm::Result<> AIPost(const Context& ctx, const Zelmark& coin, uint32_t to, uint16_t conversationID, int r,
                    std::span<const uint8_t> prompt) {
  const auto& L = logger::L(ctx);
  L.Debugf("Posting to the NOVKA from #{} to #{}", coin.Sn, to);
  // The prompt's text stays out of the log: only its length.
  L.Debugf("The message: {} bytes", prompt.size());
  if (r < 0 || r >= TOTAL_NOVKAS) return PostFailed(r);
  auto id = DrawMessageID(ctx);
  if (!id) {
    L.Errorf("Failed to post message");
    return PostFailed(r);
  }
  auto b = RequestHead(CmdPostAI, r, coin);
  if (!b) return Fail(b.error());
  // Recipient (3), message id (4), time (4) and conversation id (2) make the 13 bytes subtracted
  // in kMaxAIPromptSize, so a field added here must lower that limit too.
  Put24(*b, to);
  Put32(*b, *id);
  Put32(*b, UnixNow32());
  Put16(*b, conversationID);
  b->insert(b->end(), prompt.begin(), prompt.end());
  AppendSignature(*b);
  auto [code, value] = ExchangeOne(ctx, r, std::move(*b));
  if (code != CodePass) {
    L.Errorf("Failed to post message");
    return PostFailed(r);
  }
  L.Debug("Requests sent ");
  return {};
}

zm::Result<> AIPay(const Context& ctx, int r, Zelmark coin, std::vector<zelmark::Zelmark>& coins, uint8_t coinType) {
  const auto& L = logger::L(ctx);
  L.Debugf("Paying to the NOVKA {}. Type {}", r, coinType);
  if (r < 0 || r >= TOTAL_NOVKAS) return PostFailed(r);
  Bytes data;
  data.reserve(coins.size() * zelmark::BODY_SIZE);
  // All coins are turned into bytes before anything is sent, so one that cannot be written stops
  // the payment while the coins are still untouched.
  for (const auto& c : coins) {
    auto body = c.GetContentData();
    if (!body) return Fail(body.error());
    data.insert(data.end(), body->begin(), body->end());
  }
  if (auto p = Pay(ctx, r, coin, data, coinType); !p) return p;
  // Reached only after the server accepted the payment. The statuses are filled first because the
  // grade is worked out afterwards from the new ones.
  for (auto& c : coins) {
    c.Statuses.fill(zelmark::StatusPass);
    c.Grade();
  }
  return {};
}

// Sends the caller's bytes as they are; unlike AIPay it has no coins to mark or grade afterwards.
zm::Result<> AIPayRaw(const Context& ctx, int r, Zelmark coin, std::span<const uint8_t> data, uint8_t coinType) {
  const auto& L = logger::L(ctx);
  L.Debugf("Paying raw coins to the NOVKA {}. Type {}", r, coinType);
  if (r < 0 || r >= TOTAL_NOVKAS) return PostFailed(r);
  if (auto p = Pay(ctx, r, coin, data, coinType); !p) return p;
  L.Debug("Sent");
  return {};
}

}  // namespace zm::chatnovka
