/*
 * Moves a locker's coins into a wallet through copies in its Limbo folder. Remove peeks into the
 * locker, gives the coins new numbers and runs the remove command, which calls back into this
 * class around its batches. writeLimbo notes each copy's path in limbo_; RemoveBatchFunction and
 * keepOrDropLimbo take the path out again as they settle the coin, so a coin is settled once. The
 * wallet must be loaded and locked before any of this.
 */
#include "locker/locker.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "locations/durable.hpp"
#include "utils/utils.hpp"
#include "wallets/walletlock.hpp"

namespace zm::locker {

namespace {

constexpr unsigned kCoinMode = 0600;

int Passes(const Zelmark& c) {
  int n = 0;
  for (int s : c.Statuses) n += s == zelmark::StatusPass ? 1 : 0;
  return n;
}

// True when every server answered fail or was not asked: no server can hold the new numbers.
bool NoServerTook(const Zelmark& c) {
  // One status other than these two, even with 24 fails beside it, means a server may hold the new
  // numbers, so the copy must be kept.
  for (int s : c.Statuses)
    if (s != zelmark::StatusUntried && s != zelmark::StatusFail) return false;
  return true;
}

}  // namespace

// ---- remove ----

Result<LockerRemoveResult> Locker::Remove(const Context& ctx, const std::string& name, const std::string& code,
                                          const std::string& tag) {
  const auto& log = logger::L(ctx);
  auto keys = GetLockerIDsFromTransmitCode(ctx, code);
  if (!keys) {
    log.Errorf("Failed to decode transmit code");
    return Fail(keys.error());
  }
  auto w = wallets::Load(ctx, name, true);
  if (!w) {
    log.Errorf("Failed to load wallet: {}", w.error().Message);
    return Fail(w.error());
  }
  Wallet = std::move(*w);
  // Held until Remove returns, so it covers the peek, the batches and the receipt.
  const auto lock = wallets::LockWallet(*Wallet);

  auto peek = Peek(ctx, code);
  if (!peek) {
    log.Errorf("Failed to peek coins: {}", peek.error().Message);
    return Fail(4192, "The locker key cannot be validated by the NOVKA");
  }
  std::vector<Zelmark> coins = std::move(peek->Coins);
  // The numbers must be drawn before Run, because writeLimbo puts them on disk ahead of the
  // request.
  for (auto& c : coins) {
    c.GenerateMyPans();
    c.SetFolder(wallets::FOLDER_LIMBO);
  }

  setSteps(novka::RemoveBatches(coins).size(), "Downloading Coins");
  auto cmd = novka::NewRemove(progressChannel);
  cmd.beforeBatch = [this](const Context& c, std::vector<Zelmark>& b) { return writeLimbo(c, b); };
  cmd.failedBatch = [this](const Context& c, std::vector<Zelmark>& b) -> Result<> {
    for (const auto& coin : b) keepOrDropLimbo(c, coin);
    return {};
  };
  cmd.SetBatchFunction([this](const Context& c, std::vector<Zelmark>& b) { return RemoveBatchFunction(c, b); });
  // A Locker used before may still hold paths of a run that ended early.
  limbo_.clear();
  auto out = cmd.Run(ctx, coins, *keys);
  if (!out) return Fail(out.error());

  LockerRemoveResult res;
  res.Total = out->TotalRemoved;
  res.TotalFloat = utils::GetBalanceFloat(res.Total);
  std::string msg = tag.empty() ? "Receive" : tag;
  auto receipt = Wallet->AppendNewTransaction(ctx, res.Total, "GetFromLocker", msg, code, coins, false);
  // The coins have already been handled, so a failed receipt only leaves ReceiptID empty.
  if (!receipt) {
    log.Warnf("Failed to save transaction: {}", receipt.error().Message);
  } else {
    res.ReceiptID = *receipt;
  }
  return res;
}

Result<> Locker::writeLimbo(const Context& ctx, std::vector<Zelmark>& coins) {
  auto paths = worker::WriteLimboCopies(ctx, *Wallet, coins);
  if (!paths) return Fail(paths.error());
  for (size_t i = 0; i < coins.size(); i++) limbo_[{coins[i].Denomination, coins[i].Sn}] = (*paths)[i];
  return {};
}

void Locker::keepOrDropLimbo(const Context& ctx, const Zelmark& c) {
  const auto& log = logger::L(ctx);
  auto it = limbo_.find({c.Denomination, c.Sn});
  // No path means the coin was settled already or never written in this run.
  if (it == limbo_.end()) return;
  const std::string path = it->second;
  limbo_.erase(it);
  if (NoServerTook(c)) {
    log.Debugf("No server took coin {}: its Limbo copy goes", c.String());
    // A copy that is already gone counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      log.Errorf("Failed to remove the Limbo copy of coin {}: {}", c.Sn, std::strerror(errno));
    durable::SyncDir(durable::DirOf(path));
    return;
  }
  log.Warnf("Coin {} was taken by too few servers. It stays in Limbo", c.String());
  auto data = c.GetDataWithPans();
  // On failure the copy written before the batch stays as it was.
  if (!data) {
    log.Errorf("Failed to update coin: {}", data.error().Message);
    return;
  }
  if (auto r = durable::WriteFileAtomic(path, *data, kCoinMode); !r)
    log.Errorf("Failed to update coin: {}", r.error().Message);
}

Result<> Locker::RemoveBatchFunction(const Context& ctx, std::vector<Zelmark>& coins) {
  const auto& log = logger::L(ctx);
  std::vector<Zelmark> toFile;
  std::vector<std::string> paths;
  for (const auto& c : coins) {
    // With 13 passes and 12 fails a coin stays in Limbo with updated numbers; with 14 passes it is
    // filed.
    if (Passes(c) < 14) {
      keepOrDropLimbo(ctx, c);
      continue;
    }
    auto it = limbo_.find({c.Denomination, c.Sn});
    if (it == limbo_.end()) continue;
    // toFile and paths grow together, so equal indexes mean the same coin.
    toFile.push_back(c);
    paths.push_back(it->second);
    limbo_.erase(it);
  }
  if (toFile.empty()) return {};
  if (auto r = worker::FileFromLimbo(ctx, *Wallet, toFile, paths); !r)
    log.Errorf("Failed to update coin: {}", r.error().Message);
  return {};
}

}  // namespace zm::locker
