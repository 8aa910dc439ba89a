#include "convert/filing.hpp"

#include <fmt/format.h>

namespace zm::convert {

Result<> FileBatch(const Context& ctx, const wallets::Wallet& w, std::span<zelmark::Zelmark> coins,
                   std::vector<NotFiled>& notFiled) {
  const auto& log = logger::L(ctx);
  std::vector<std::pair<std::string, std::string>> before;
  before.reserve(coins.size());
  for (const auto& c : coins) before.emplace_back(c.Folder, c.OrigFilename);
  auto all = w.UpdateStatusCommon(ctx, coins, true, false);
  if (all) return {};
  log.Warnf("Filing the batch of {} coins failed ({}); filing them one by one", coins.size(), all.error().Message);
  std::optional<ProgramError> first;
  for (size_t i = 0; i < coins.size(); i++) {
    auto& c = coins[i];
    if (c.Folder != before[i].first || c.OrigFilename != before[i].second) continue;  // filed by the batch
    auto one = w.UpdateStatusCommon(ctx, coins.subspan(i, 1), true, false);
    if (one) continue;
    log.Errorf("Coin {} not filed, it stays in {}: {}", c.String(), c.Folder, one.error().Message);
    notFiled.push_back({c.Sn, c.Denomination, c.Folder, one.error().Message});
    if (!first) first = one.error();
  }
  if (first) return std::unexpected(*first);
  return {};
}

std::vector<std::string> NotFiledLines(const std::vector<NotFiled>& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& n : v) out.push_back(fmt::format("{}:{} ({}): {}", n.Denomination, n.Sn, n.Folder, n.Reason));
  return out;
}

}  // namespace zm::convert
