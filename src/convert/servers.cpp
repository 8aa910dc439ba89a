#include "convert/servers.hpp"

namespace zm::convert {

Servers DefaultServers() {
  Servers s;
  s.Pown = [](const Context& ctx, const tasks::ProgressChan& ch, std::vector<Zelmark>& coins, novka::BatchFunc f) {
    auto p = novka::NewPown(ch);
    p.SetBatchFunction(std::move(f));
    return p.Run(ctx, coins);
  };
  s.Find = [](const Context& ctx, const tasks::ProgressChan& ch, std::vector<Zelmark>& coins) {
    auto f = novka::NewFind(ch);
    return f.Run(ctx, coins);
  };
  s.SwitchShard = [](const Context& ctx, const tasks::ProgressChan& ch, const std::vector<Zelmark>& coins) {
    auto c = novka::NewSwitchShard(ch);
    return c.Run(ctx, coins);
  };
  s.PickupCoins = [](const Context& ctx, const tasks::ProgressChan& ch, const packet::Bytes& session,
                     std::vector<Zelmark>& coins, const novka::PickupSeeds& seeds) {
    auto c = novka::NewPickupCoins(ch);
    return c.Run(ctx, session, coins, seeds);
  };
  return s;
}

}  // namespace zm::convert
