// Filing coins through Limbo: new coins are written there with their proposed numbers before
// any server is asked, and filed by grade from there by moving each Limbo copy itself; coins
// that leave the wallet are moved into Sent.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "locations/durable.hpp"
#include "worker/worker.hpp"

namespace zm::worker {

namespace {
constexpr unsigned COIN_MODE = 0600;
}  // namespace

// The returned paths match coins by index, which Worker::Break relies on to pair each graded coin
// with its copy. All copies are staged and synced before the first is placed, so a failure up to
// there leaves no coin under its final name.
Result<std::vector<std::string>> WriteLimboCopies(const Context& ctx, const wallets::Wallet& w,
                                                  const std::vector<Zelmark>& coins) {
  const auto& log = logger::L(ctx);
  durable::Batch batch;
  std::vector<std::string> paths;
  for (const auto& c : coins) {
    auto p = w.CoinPath(c, wallets::FOLDER_LIMBO);
    if (!p) return Fail(p.error());
    auto data = c.GetDataWithPans();
    if (!data) return Fail(data.error());
    auto e = batch.Stage(*p, *data, COIN_MODE, false);
    if (!e) return Fail(4129, fmt::format("Failed to save coin {}: {}", c.Sn, e.error().Message));
    paths.push_back(*p);
  }
  if (auto r = batch.Sync(); !r) return Fail(4129, "Failed to save new coins in Limbo: " + r.error().Message);
  for (size_t i = 0; i < paths.size(); i++) {
    if (int e = batch.Place(i); e != 0) {
      // Takes back only what this call placed: a failure at i = 2 unlinks paths 0 and 1 but not
      // paths[2], which on EEXIST is a file this step did not put there.
      for (size_t k = 0; k < i; k++) ::unlink(paths[k].c_str());
      batch.SyncDirs();
      log.Errorf("Failed to put new coin {} in Limbo: {}", coins[i].Sn, std::strerror(e));
      if (e == EEXIST) return Fail(4128, fmt::format("Coin {} already exists in {}", coins[i].Sn, wallets::FOLDER_LIMBO));
      return Fail(4129, fmt::format("Failed to save coin {}: {}", coins[i].Sn, std::strerror(e)));
    }
  }
  batch.SyncDirs();
  for (auto& c : coins) log.Debugf("New coin {} written to Limbo", c.String());
  return paths;
}

Result<> FileFromLimbo(const Context& ctx, const wallets::Wallet& w, std::vector<Zelmark>& coins,
                       const std::vector<std::string>& limboPaths, const std::function<Result<>(BreakStep)>& fault) {
  logger::L(ctx).Debugf("Filing {} new coins from Limbo in wallet {}", coins.size(), w.Name);
  // The move pairs coins, Limbo paths and targets by index, so unequal lengths are refused before
  // any file is touched.
  if (limboPaths.size() != coins.size()) return Fail(4100, "Each new coin needs its Limbo copy");
  std::vector<std::string> targets;
  targets.reserve(coins.size());
  for (const auto& c : coins) targets.push_back(w.GetTargetDir(ctx, c));
  wallets::MoveFault mf;
  // Without a fault mf stays empty, which leaves the move to the one set by
  // SetMoveFaultForTesting. Capturing by reference is enough because the move ends within this
  // call.
  if (fault)
    mf = [&fault](wallets::MoveStep s) {
      return fault(s == wallets::MoveStep::Rewritten ? BreakStep::NewRewritten : BreakStep::NewPartlyFiled);
    };
  return w.MoveCoinFiles(ctx, coins, limboPaths, targets, mf);
}

bool NoServerTook(std::span<const Zelmark> coins) {
  // One status other than untried or fail, on one server for one coin, is enough to answer false,
  // as that server may hold the coin. The caller deletes the Limbo copies only on true.
  for (const auto& c : coins)
    for (int s : c.Statuses)
      if (s != zelmark::StatusUntried && s != zelmark::StatusFail) return false;
  return true;
}

void RemoveLimboCopies(const Context& ctx, const std::vector<std::string>& paths) {
  for (const auto& p : paths)
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      logger::L(ctx).Warnf("Failed to remove {}: {}", p, std::strerror(errno));
  // One sync is enough because the copies of one wallet share its Limbo folder; the check keeps
  // front() off an empty list.
  if (!paths.empty()) durable::SyncDir(durable::DirOf(paths.front()));
}

Result<> MoveToSent(const Context& ctx, const wallets::Wallet& w, std::span<Zelmark> coins) {
  return w.SetCoinsFolder(ctx, coins, wallets::FOLDER_SENT);
}

}  // namespace zm::worker
