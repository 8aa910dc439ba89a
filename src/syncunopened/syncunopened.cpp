/*
 * Sorts a wallet's unopened locker codes by peeking them one after another, then removes the used
 * ones in a single step. The wallet and its code list are loaded first, and a failure there ends
 * the run. In the loop a failed peek only skips its code. Codes found empty are gathered in a
 * separate list, so the wallet's own list is not changed while the peeks go on.
 */
#include "syncunopened/syncunopened.hpp"

#include <fmt/format.h>

#include "locker/locker.hpp"

namespace zm::syncunopened {

void to_json(nlohmann::ordered_json& j, const SyncUnopenedLockersResult& r) {
  j = nlohmann::ordered_json::object();
  j["total_synced"] = r.TotalLockersSynced;
  j["total_used"] = r.TotalLockersUsed;
}

Result<SyncUnopenedLockersResult> SyncUnopenedLockerser::SyncUnopenedLockers(const Context& ctx,
                                                                           const std::string& name) {
  const auto& log = logger::L(ctx);
  auto w = wallets::Load(ctx, name, true);
  if (!w) {
    log.Errorf("Failed to load wallet {}", name);
    return Fail(w.error());
  }
  Wallet = std::move(*w);
  if (auto r = Wallet->LoadUnopenedLockers(ctx); !r) {
    log.Errorf("Failed to load wallet {}", name);
    return Fail(r.error());
  }
  const std::vector<std::string> codes = Wallet->UnopenedLockers.value_or(std::vector<std::string>{});
  // The progress total is one step for each pair of code and server. Task is null after default
  // construction, hence the test.
  if (Task) Task->SetTotalIterations(static_cast<int>(codes.size() * zelmark::TOTAL_NOVKAS));

  SyncUnopenedLockersResult res;
  std::vector<std::string> used;
  for (size_t p = 0; p < codes.size(); p++) {
    // The task's message is shown to the user only; the log never carries a code.
    tasks::SendProgress(progressChannel, tasks::ProgressBatch{"running", fmt::format("Checking {} {} of {}", codes[p], p,
                                                                                     codes.size()),
                                                              0, nullptr, 0});
    locker::Locker l(progressChannel, Task);
    auto peek = l.Peek(ctx, codes[p]);
    if (!peek) {
      log.Warnf("Failed to peek a locker: {}", peek.error().Message);
      continue;
    }
    // Coins are still there, so the locker counts as synced but its code is kept.
    if (peek->Total > 0) {
      res.TotalLockersSynced++;
      continue;
    }
    if (!peek->LockerEmpty) {
      // No coin reached its votes, yet too few servers called the locker empty: it may still hold
      // coins, so the code stays.
      log.Warnf("Failed to peek a locker: too few servers answered to tell whether it is empty");
      continue;
    }
    // Only a definite empty answer raises both counters. With three codes, one holding coins, one
    // empty and one whose peek failed, the result is 2 synced and 1 used.
    res.TotalLockersSynced++;
    res.TotalLockersUsed++;
    used.push_back(codes[p]);
  }
  // If the drop fails, the error is returned in place of the counts.
  if (auto r = Wallet->DropUnopenedLockerCodes(ctx, used); !r) {
    log.Errorf("Failed to sync unopened locker codes {}", r.error().Message);
    return Fail(r.error());
  }
  return res;
}

}  // namespace zm::syncunopened
