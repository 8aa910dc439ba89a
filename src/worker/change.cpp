// Making change: one coin of the wallet becomes ten coins of the next lower denomination on the
// servers. The new coins are on disk (in Limbo, with their proposed numbers) before the break is
// sent, so a crash or a missed quorum at any point leaves them where repair can find them; they
// are filed by moving their Limbo files, and the broken coin leaves its folder (by a rename into
// Sent) only after the new coins are filed.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

#include "config/config.hpp"
#include "locations/durable.hpp"
#include "worker/worker.hpp"

namespace zm::worker {

namespace {

constexpr unsigned COIN_MODE = 0600;

// Writes each new coin with its proposed numbers into Limbo: all staged, made durable together,
// then put in place. Returns the paths written; on failure nothing is left behind.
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
      for (size_t k = 0; k < i; k++) ::unlink(paths[k].c_str());
      batch.SyncDirs();
      log.Errorf("Failed to put new coin {} in Limbo: {}", coins[i].Sn, std::strerror(e));
      if (e == EEXIST) return Fail(4128, fmt::format("Coin {} already exists in {}", coins[i].Sn, wallets::FOLDER_LIMBO));
      return Fail(4129, fmt::format("Failed to save coin {}: {}", coins[i].Sn, std::strerror(e)));
    }
  }
  batch.SyncDirs();
  for (const auto& c : coins) log.Debugf("New coin {} written to Limbo", c.String());
  return paths;
}

void RemoveFiles(const Context& ctx, const std::vector<std::string>& paths) {
  for (const auto& p : paths)
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      logger::L(ctx).Warnf("Failed to remove {}: {}", p, std::strerror(errno));
  if (!paths.empty()) durable::SyncDir(durable::DirOf(paths.front()));
}

// Files the new coins of a break out of Limbo by moving each coin's Limbo copy itself, so that
// every coin lies in exactly one folder at every instant:
//  1. each Limbo copy is rewritten in place with the coin's graded contents (the numbers the
//     servers now hold; proposed numbers only when the coin stays in Limbo): every temporary is
//     written in Limbo, all are made durable together, then each is renamed over its copy;
//  2. each copy is renamed, without replacing anything, into the folder its grade selects under
//     its graded name.
// A crash between the two steps leaves a coin in Limbo whose authenticity numbers are the ones
// the servers hold, which repair finds. A failure leaves the coins before it filed and the
// others in Limbo; nothing is undone. The records get their new Folder and file name.
Result<> FileFromLimbo(const Context& ctx, const wallets::Wallet& w, std::vector<Zelmark>& coins,
                       const std::vector<std::string>& limboPaths,
                       const std::function<Result<>(BreakStep)>& fault) {
  const auto& log = logger::L(ctx);
  log.Debugf("Filing {} new coins from Limbo in wallet {}", coins.size(), w.Name);
  struct Item {
    std::string target, dst;
  };
  std::vector<Item> items;
  // Nothing is written when a graded name is taken already.
  for (size_t i = 0; i < coins.size(); i++) {
    std::string t = w.GetTargetDir(ctx, coins[i]);
    auto dst = w.CoinPath(coins[i], t);
    if (!dst) return Fail(4129, fmt::format("Failed to save coin {}: {}", coins[i].Sn, dst.error().Message));
    if (*dst != limboPaths[i] && w.CoinExists(ctx, coins[i], t)) {
      log.Errorf("Coin {} already exists in {}", coins[i].Sn, t);
      return Fail(4128, fmt::format("Coin {} already exists in {}", coins[i].Sn, t));
    }
    items.push_back({std::move(t), std::move(*dst)});
  }

  durable::Batch batch;
  for (size_t i = 0; i < coins.size(); i++) {
    auto data = items[i].target == wallets::FOLDER_LIMBO ? coins[i].GetDataWithPans() : coins[i].GetData();
    if (!data) return Fail(4129, fmt::format("Failed to save coin {}: {}", coins[i].Sn, data.error().Message));
    auto e = batch.Stage(limboPaths[i], *data, COIN_MODE, true);
    if (!e) return Fail(4129, fmt::format("Failed to save coin {}: {}", coins[i].Sn, e.error().Message));
  }
  if (auto r = batch.Sync(); !r) return Fail(4129, "Failed to save new coins: " + r.error().Message);
  for (size_t i = 0; i < coins.size(); i++) {
    if (int e = batch.Place(i); e != 0) {
      batch.SyncDirs();
      log.Debugf("Failed to save coin {}", coins[i].Sn);
      return Fail(4129, fmt::format("Failed to save coin {}: {}", coins[i].Sn, std::strerror(e)));
    }
  }
  batch.SyncDirs();
  if (auto f = fault ? fault(BreakStep::NewRewritten) : Result<>{}; !f) return f;

  std::set<std::string> dirs;
  std::optional<ProgramError> failure;
  for (size_t i = 0; i < coins.size() && !failure; i++) {
    log.Debugf("Moving coin {} targetDir {}", coins[i].Sn, items[i].target);
    if (items[i].dst != limboPaths[i]) {
      if (int e = durable::RenameNoReplace(limboPaths[i], items[i].dst); e != 0) {
        log.Debugf("Failed to save coin {}", coins[i].Sn);
        failure = e == EEXIST ? perror::New(4128, fmt::format("Coin {} already exists in {}", coins[i].Sn, items[i].target))
                              : perror::New(4129, fmt::format("Failed to save coin {}: {}", coins[i].Sn, std::strerror(e)));
        break;
      }
      dirs.insert(durable::DirOf(items[i].dst));
    }
    coins[i].Folder = items[i].target;
    coins[i].OrigFilename = coins[i].GetIntName();
    if (i == 0 && coins.size() > 1 && fault)
      if (auto f = fault(BreakStep::NewPartlyFiled); !f) failure = f.error();
  }
  for (const auto& d : dirs) durable::SyncDir(d);
  if (!limboPaths.empty()) durable::SyncDir(durable::DirOf(limboPaths.front()));
  if (failure) return std::unexpected(*failure);
  return {};
}

// The broken coin leaves the wallet: its own file is renamed into Sent (an older file of the
// same name there, a duplicate, is replaced), so it is never in two folders.
Result<> MoveToSent(const Context& ctx, const wallets::Wallet& w, Zelmark& coin) {
  const auto& log = logger::L(ctx);
  auto src = w.CoinOrigPath(ctx, coin);
  if (!src) return Fail(4130, fmt::format("Failed to remove coin {}: {}", coin.Sn, src.error().Message));
  auto dst = w.CoinPath(coin, wallets::FOLDER_SENT);
  if (!dst) return Fail(4129, fmt::format("Failed to save coin {}: {}", coin.Sn, dst.error().Message));
  log.Debugf("Moving coin {} to {}", coin.Sn, wallets::FOLDER_SENT);
  if (::rename(src->c_str(), dst->c_str()) != 0) {
    const int e = errno;
    return Fail(4129, fmt::format("Failed to save coin {}: {}", coin.Sn, std::strerror(e)));
  }
  durable::SyncDir(durable::DirOf(*dst));
  durable::SyncDir(durable::DirOf(*src));
  coin.Folder = wallets::FOLDER_SENT;
  coin.OrigFilename = durable::BaseOf(*dst);
  return {};
}

// True when no server can have taken the break: every status is untried or fail.
bool NoServerBroke(const std::vector<Zelmark>& coins) {
  for (const auto& c : coins)
    for (int s : c.Statuses)
      if (s != zelmark::StatusUntried && s != zelmark::StatusFail) return false;
  return true;
}

}  // namespace

Result<> Worker::Break(const Context& ctx, wallets::Wallet& wallet, uint8_t denToBreak) {
  const auto& log = logger::L(ctx);
  log.Debugf("Breaking coin in {}", wallet.Name);
  log.Infof("We are making change for denomination {:x}", denToBreak);

  if (denToBreak == config::AllDenominations[0]) {
    log.Errorf("{}", "Failed to find a coin for making change");
    return Fail(4135, "Failed to find a coin for making change");
  }
  auto it = wallet.CoinsByDenomination.find(denToBreak);
  if (it == wallet.CoinsByDenomination.end() || it->second.empty()) {
    log.Errorf("There are no coins of denomination {:x} in the wallet", denToBreak);
    return Fail(4135, "No coins of denomination in the wallet");
  }
  Zelmark ccToBreak = it->second.front();
  log.Infof("Will be breaking coin {:x}:{}", ccToBreak.Denomination, ccToBreak.Sn);

  if (!changeServers.ShowChange || !changeServers.Break) return Fail(4100, "Change making is not available");
  auto offer = changeServers.ShowChange(ctx, progressChannel, denToBreak);
  if (!offer) {
    log.Debugf("Failed to find change coins: {}", offer.error().Message);
    return Fail(offer.error());
  }
  log.Infof("Got {} avaliable coins from the ShowChange", offer->SNs.size());
  if (offer->SNs.size() < 10) {
    log.Errorf("{}", "Too few coins returned by the change server");
    return Fail(4135, "Too few coins returned by the change server");
  }
  // Ten coins of the next lower code make up exactly the coin broken; anything else is refused.
  auto lower = zelmark::GetLowerDenomination(denToBreak);
  if (!lower || *lower != offer->Denomination) {
    log.Errorf("The change server offered denomination {:x} for {:x}", offer->Denomination, denToBreak);
    return Fail(4135, "The change server offered coins of a wrong denomination");
  }

  std::vector<Zelmark> newCoins;
  newCoins.reserve(10);
  for (size_t i = 0; i < 10; i++) {
    Zelmark c = zelmark::NewFromData(config::COIN_ID.load(), offer->Denomination, offer->SNs[i], "");
    c.GenerateMyPans();
    newCoins.push_back(std::move(c));
  }

  // On disk before anything is sent.
  auto limbo = WriteLimboCopies(ctx, wallet, newCoins);
  if (!limbo) {
    log.Errorf("Failed to save new coins in Limbo: {}", limbo.error().Message);
    return Fail(limbo.error());
  }
  if (auto f = fault(BreakStep::LimboWritten); !f) return f;

  if (auto r = changeServers.Break(ctx, offer->SessionIDBytes, ccToBreak, newCoins); !r) {
    log.Debugf("Failed to make actual break for coins: {}", r.error().Message);
    if (NoServerBroke(newCoins)) {
      RemoveFiles(ctx, *limbo);
    } else {
      // Some servers may hold the new coins now: their copies stay in Limbo for repair, and the
      // coin to break stays where it is.
      log.Warnf("Break of coin {} missed the quorum. The new coins stay in Limbo", ccToBreak.String());
    }
    return Fail(r.error());
  }
  if (auto f = fault(BreakStep::ServersBroke); !f) return f;

  // File by grade. A new coin graded counterfeit although the break met the quorum stays in
  // Limbo (its copy holds the proposed numbers), where repair decides about it.
  std::vector<Zelmark> toFile;
  std::vector<std::string> filedLimbo;  // the Limbo copies of the coins filed
  size_t counterfeit = 0;
  for (size_t i = 0; i < newCoins.size(); i++) {
    log.Debugf("New coin {} {} -> {}", newCoins[i].String(), newCoins[i].GetPownString(),
               newCoins[i].GetGradeStatusString());
    if (newCoins[i].GetGradeStatus() == zelmark::GradeCounterfeit) {
      counterfeit++;
      continue;
    }
    toFile.push_back(newCoins[i]);
    filedLimbo.push_back((*limbo)[i]);
  }
  if (auto r = FileFromLimbo(ctx, wallet, toFile, filedLimbo, breakFault); !r) {
    log.Errorf("Failed to move coins to Bank: {}", r.error().Message);
    return r;
  }
  if (auto f = fault(BreakStep::NewFiled); !f) return f;

  if (auto r = MoveToSent(ctx, wallet, ccToBreak); !r) {
    log.Errorf("Failed to move coin to Sent: {}", r.error().Message);
    return r;
  }
  if (auto f = fault(BreakStep::OldMoved); !f) return f;

  if (auto r = wallet.UpdateBalance(ctx); !r) {
    log.Errorf("Failed to update balance after making change: {}", r.error().Message);
    return r;
  }
  if (auto r = wallet.ReadAllCoinContents(ctx); !r) {
    log.Errorf("Failed to update contents after making change: {}", r.error().Message);
    return r;
  }
  if (counterfeit > 0) {
    log.Errorf("{} new coins of the change for {} are counterfeit. They are left in Limbo", counterfeit,
               ccToBreak.String());
    return Fail(4150, fmt::format("{} coins of the change were graded counterfeit", counterfeit));
  }
  log.Info("The change has been made");
  return {};
}

}  // namespace zm::worker
