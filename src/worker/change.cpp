// Making change: one coin of the wallet becomes ten coins of the next lower denomination on the
// servers. The new coins are on disk (in Limbo, with their proposed numbers) before the break is
// sent, so a crash or a missed quorum at any point leaves them where repair can find them; they
// are filed by moving their Limbo files, and the broken coin leaves its folder (by a rename into
// Sent) only after the new coins are filed.
#include "config/config.hpp"
#include "worker/worker.hpp"

namespace zm::worker {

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
  Zelmark ccToBreak = it->second.front().Record(ctx);
  log.Infof("Will be breaking coin {:x}:{}", ccToBreak.Denomination, ccToBreak.Sn);
  if (auto r = wallet.ReadCoins(ctx, std::span(&ccToBreak, 1)); !r) return r;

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
    if (NoServerTook(newCoins)) {
      RemoveLimboCopies(ctx, *limbo);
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

  if (auto r = MoveToSent(ctx, wallet, std::span(&ccToBreak, 1)); !r) {
    log.Errorf("Failed to move coin to Sent: {}", r.error().Message);
    return r;
  }
  if (auto f = fault(BreakStep::OldMoved); !f) return f;

  if (auto r = wallet.UpdateBalance(ctx); !r) {
    log.Errorf("Failed to update balance after making change: {}", r.error().Message);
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
