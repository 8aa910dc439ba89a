// The reply parsers of the chat commands: the message and AI commands' status reading and their
// body readers (poll lists, fetched chunks, AI poll records, one AI answer), freeid, detect with
// its pass/fail bitmap, getticket with its ticket and bitmap, fix2 and echo. 25 replies as the
// collector hands them over; each server gets a code of its own range, every coin a status, and
// what the readers keep holds together (votes of a quorum, chunks of the listed lengths).
#include <set>
#include <vector>

#include "chatnovka/ai.hpp"
#include "chatnovka/idcoin.hpp"
#include "chatnovka/messages.hpp"
#include "fuzz_common.hpp"

using namespace zm;
namespace cn = chatnovka;

namespace {

// Server i's reply: the collector's error code, then the bytes of a reply of up to 1023 bytes.
std::vector<cn::Result> Replies(fuzz::Input& in) {
  std::vector<cn::Result> out(cn::TOTAL_NOVKAS);
  for (int i = 0; i < cn::TOTAL_NOVKAS; i++) {
    auto& r = out[static_cast<size_t>(i)];
    r.Index = i;
    const uint8_t head = in.Byte();
    r.ErrCode = head & 3;
    const size_t len = static_cast<size_t>((head >> 2) << 4 | (in.Byte() & 15));
    auto rest = in.Rest();
    const size_t take = std::min(len, rest.size());
    r.Data.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
    for (size_t k = 0; k < take; k++) (void)in.Byte();
  }
  return out;
}

void CheckCodes(const cn::GenericResponses& g) {
  for (int c : g.PownArray) ZM_FUZZ_CHECK(c >= cn::CodeUntried && c <= cn::CodeNoReply);
}

void CheckCoins(const std::vector<cn::Zelmark>& coins, size_t before) {
  ZM_FUZZ_CHECK(coins.size() == before);
  for (const auto& c : coins)
    for (int s : c.Statuses) ZM_FUZZ_CHECK(s >= chat::chatcoin::StatusUntried && s <= chat::chatcoin::StatusNoResponse);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  fuzz::Input in(d, n);
  const uint8_t which = in.Byte();
  const size_t count = in.Byte() % 20;
  const auto results = Replies(in);
  std::vector<cn::Zelmark> coins(count);
  for (size_t i = 0; i < count; i++) coins[i].Sn = static_cast<uint32_t>(1000 + i);

  const auto& ctx = fuzz::Ctx();
  // Built once: the parsers read nothing but the replies and the coins (the agents hold no
  // connection, so a parser that wants more bytes of a reply gets an error).
  static auto servant = cn::NewServant(nullptr);
  static auto detect = cn::NewChatCommand<cn::Detect>(nullptr);
  static auto ticket = cn::NewChatCommand<cn::GetTicket>(nullptr);
  static auto fix = cn::NewChatCommand<cn::Fix>(nullptr);

  switch (which % 6) {
    case 0: {
      // The message and AI commands: the bodies of the servers that passed go to the readers.
      auto g = servant.ProcessGenericResponses(ctx, nullptr, results, servant.SuccessFunction());
      CheckCodes(g);
      std::array<cn::Value, cn::TOTAL_NOVKAS> bodies;
      for (size_t i = 0; i < bodies.size(); i++)
        if (g.PownArray[i] == cn::CodePass) bodies[i] = g.Values[i];
      auto headers = cn::ReadPollBodies(ctx, bodies);
      std::set<uint32_t> ids;
      for (const auto& h : headers) {
        ZM_FUZZ_CHECK(h.Count >= 13 && h.Length <= 0xFFFF && h.From <= 0xFFFFFF);
        ZM_FUZZ_CHECK(ids.insert(h.ID).second);
      }
      if (headers.empty() && count > 0) {
        // Ids the poll did not give, so the chunk reader is reached also without a quorum there.
        for (size_t k = 0; k < count; k++)
          headers.push_back({static_cast<uint32_t>(k * 0x01010101u), static_cast<uint32_t>(k * 7), 13, 0});
      }
      std::map<uint32_t, uint32_t> lengths;
      for (const auto& h : headers) lengths.emplace(h.ID, h.Length);
      for (const auto& m : cn::ReadGetBodies(ctx, bodies, headers)) {
        ZM_FUZZ_CHECK(m.Count >= 13 && lengths.contains(m.ID));
        for (const auto& chunk : m.Data) ZM_FUZZ_CHECK(chunk.empty() || chunk.size() == lengths[m.ID]);
      }
      std::set<uint32_t> aiIds;
      for (const auto& h : cn::ReadAIPollBodies(ctx, bodies)) {
        ZM_FUZZ_CHECK(h.NovkaIDX >= 0 && h.NovkaIDX < cn::TOTAL_NOVKAS && h.Length <= 0xFFFF);
        ZM_FUZZ_CHECK(aiIds.insert(h.ID).second);
      }
      for (int i = 0; i < cn::TOTAL_NOVKAS; i++) {
        if (!bodies[static_cast<size_t>(i)]) continue;
        const auto& body = *bodies[static_cast<size_t>(i)];
        const uint32_t length = body.size() > 2 ? body[body.size() - 1] * 3u : 0;
        auto m = cn::ReadAIGetBody(ctx, i, body, length);
        if (m) ZM_FUZZ_CHECK(m->Data.size() == length);
      }
      break;
    }
    case 1: {
      auto g = servant.ProcessGenericResponses(ctx, nullptr, results, servant.CommonSuccessFunction());
      CheckCodes(g);
      break;
    }
    case 2: {
      auto g = detect.ProcessGenericResponses(ctx, &coins, results, detect.CommonMixedSuccessFunction());
      CheckCodes(g);
      CheckCoins(coins, count);
      for (auto& c : coins) {
        c.Grade();
        (void)c.GetGradeStatusString();
      }
      break;
    }
    case 3: {
      auto g = ticket.ProcessGenericResponses(ctx, &coins, results, ticket.MixedGetTicketSuccessFunction());
      CheckCodes(g);
      CheckCoins(coins, count);
      for (size_t i = 0; i < g.Values.size(); i++)
        if (g.PownArray[i] == cn::CodePass && g.Values[i]) ZM_FUZZ_CHECK(g.Values[i]->size() == 4);
      break;
    }
    case 4: {
      // fix2 carries one coin.
      coins.resize(std::min<size_t>(count, 1));
      auto g = fix.ProcessGenericResponses(ctx, &coins, results, fix.FixOneSuccessFunction());
      CheckCodes(g);
      CheckCoins(coins, coins.size());
      break;
    }
    default: {
      auto g = servant.ProcessGenericResponses(ctx, nullptr, results, servant.EchoSuccessFunction());
      CheckCodes(g);
      break;
    }
  }
  return 0;
}
