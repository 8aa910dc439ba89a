// The change-making exchanges a break uses by default: the coin servers' commands.
#include "novka/change.hpp"
#include "worker/worker.hpp"

namespace zm::worker {

// Each exchange builds a fresh command per call and passes its failure on as the error. Break
// hands newCoins to its command by reference, because the caller reads the coins' statuses
// afterwards, even on failure, to decide whether their Limbo copies may go.
ChangeServers DefaultChangeServers() {
  ChangeServers s;
  s.ShowChange = [](const Context& ctx, const tasks::ProgressChan& ch, uint8_t den) -> Result<ChangeOffer> {
    auto cmd = novka::NewShowChange(ch);
    auto out = cmd.Run(ctx, den, 1);
    if (!out) return Fail(out.error());
    return ChangeOffer{out->Denomination, std::move(out->SNs), std::move(out->SessionIDBytes)};
  };
  s.Break = [](const Context& ctx, const std::vector<uint8_t>& session, const Zelmark& coin,
               std::vector<Zelmark>& newCoins) -> Result<> {
    auto cmd = novka::NewBreak(nullptr);
    auto out = cmd.Run(ctx, session, coin, newCoins);
    if (!out) return Fail(out.error());
    return {};
  };
  return s;
}

}  // namespace zm::worker
