// Filing by grade after a repair exchange. A coin's file name carries its pown string, so a coin
// whose statuses did not change finds its own file already under the name it would get: it stays
// as it is. The others are moved together (one durable step for the group); when the group fails,
// the coins not yet in place are filed one by one, each failure logged on its own.
#include "fix/fix.hpp"

namespace zm::fix {

namespace {

bool Filed(const Zelmark& c, const std::string& target) {
  return c.Folder == target && c.OrigFilename == c.GetIntName();
}

}  // namespace

void FileByGrade(const Context& ctx, const wallets::Wallet& wallet, std::vector<Zelmark>& coins, bool keepLimbo) {
  const auto& log = logger::L(ctx);
  std::vector<Zelmark> moving;
  std::vector<std::string> targets;
  for (const auto& c : coins) {
    std::string t = wallet.GetTargetDir(ctx, c);
    if (keepLimbo && t == wallets::FOLDER_LIMBO) {
      log.Debugf("coin {} is not moved", c.Sn);
      continue;
    }
    // A coin already in Counterfeit under this name is a duplicate the move replaces.
    if (t != wallets::FOLDER_COUNTERFEIT && wallet.CoinExists(ctx, c, t)) {
      log.Debugf("coin {} is not moved", c.Sn);
      continue;
    }
    moving.push_back(c);
    targets.push_back(std::move(t));
  }
  if (moving.empty()) return;
  auto all = wallet.UpdateStatusCommon(ctx, moving, true, keepLimbo);
  if (all) return;
  log.Debugf("Filing {} coins together failed ({}); filing them one by one", moving.size(), all.error().Message);
  for (size_t i = 0; i < moving.size(); i++) {
    Zelmark& c = moving[i];
    if (Filed(c, targets[i])) continue;
    auto one = wallet.UpdateStatusCommon(ctx, std::span<Zelmark>(&c, 1), true, keepLimbo);
    if (one) continue;
    if (one.error().Code == 4128)
      log.Debugf("coin {} is not moved", c.Sn);
    else
      log.Errorf("Failed to move coin {}: {}", c.Sn, one.error().Message);
  }
}

}  // namespace zm::fix
