// The reply-body parsers of the server commands: the shared coin parser (241/242/243 with its
// bitmap), Echo, Find, GetTicket, the change commands, the serial-number commands and the shard
// commands. Each gets a status byte, a body and a list of coins, and must give a server status
// of its own range whatever the body says, without touching coins beyond the list.
#include <any>
#include <vector>

#include "config/config.hpp"
#include "fuzz_common.hpp"
#include "novka/change.hpp"
#include "novka/echo.hpp"
#include "novka/find.hpp"
#include "novka/serials.hpp"
#include "novka/servant.hpp"
#include "novka/shard.hpp"
#include "novka/ticket.hpp"

using namespace zm;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  config::COIN_ID.store(6);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  fuzz::Input in(d, n);
  const uint8_t which = in.Byte();
  const uint8_t status = in.Byte();
  const size_t count = in.Byte() % 40;
  const uint8_t server = in.Byte() % 25;
  auto body = in.Rest();

  std::vector<novka::Zelmark> coins;
  for (size_t i = 0; i < count; i++) coins.push_back(zelmark::NewFromData(6, 1, static_cast<uint32_t>(1000 + i), ""));
  const auto before = coins.size();

  packet::Response r;
  r.Header.Status = status;
  r.Header.NovkaID = server;
  r.Header.BodySize = static_cast<uint32_t>(body.size());
  r.Data.assign(body.begin(), body.end());

  const auto& ctx = fuzz::Ctx();
  // The commands are built once: their parsers read nothing but the reply and the coins.
  static auto servant = novka::NewServant(nullptr);
  static auto find = novka::NewFind(nullptr);
  static auto ticket = novka::NewGetTicket(nullptr);
  static auto show = novka::NewShowChange(nullptr);
  static auto brk = novka::NewBreak(nullptr);
  static auto join = novka::NewJoin(nullptr);
  static auto avail = novka::NewGetAvailableSNs(nullptr);
  static auto create = novka::NewCreateCoins(nullptr);
  static auto freec = novka::NewFreeCoins(nullptr);
  static auto shard = novka::NewSwitchShard(nullptr);
  static auto pickup = novka::NewPickupCoins(nullptr);
  std::pair<int, std::any> out{0, {}};
  switch (which % 12) {
    case 0: out = servant.CommonMixedSuccessFunction(ctx, coins, r); break;
    case 1: out = servant.EchoSuccessFunction(ctx, coins, r); break;
    case 2: out = find.FindSuccessFunction(ctx, coins, r); break;
    case 3: out = ticket.GetTicketSuccessFunction(ctx, coins, r); break;
    case 4: out = show.GetAvailableSNsChangeSuccessFunction(ctx, coins, r); break;
    case 5: out = brk.BreakSuccessFunction(ctx, coins, r); break;
    case 6: out = join.JoinSuccessFunction(ctx, coins, r); break;
    case 7: out = avail.GetAvailableSNsSuccessFunction(ctx, coins, r); break;
    case 8: out = create.CreateCoinsSuccessFunction(ctx, coins, r); break;
    case 9: out = freec.FreeCoinsSuccessFunction(ctx, coins, r); break;
    case 10: out = shard.SwitchShardSuccessFunction(ctx, coins, r); break;
    default: out = pickup.PickupCoinsSuccessFunction(ctx, coins, r); break;
  }
  ZM_FUZZ_CHECK(out.first >= 0 && out.first <= 4);
  ZM_FUZZ_CHECK(coins.size() == before);
  for (const auto& c : coins)
    for (int s : c.Statuses) ZM_FUZZ_CHECK(s >= 0 && s <= 4);

  // The shared bitmap reader on its own, also with the update of the coins.
  int st = servant.ReadMixedResultsAndUpdateCoins(ctx, server, coins, body);
  ZM_FUZZ_CHECK(st >= 0 && st <= 4);
  return 0;
}
