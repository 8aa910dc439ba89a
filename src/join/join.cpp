#include "join/join.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <span>
#include <unordered_set>

#include "config/config.hpp"
#include "novka/change.hpp"

namespace zm::join {

namespace {
constexpr int kOpJoin = 2;
}  // namespace

Result<> Joiner::ListForJoin(const Context& ctx) {
  const auto& log = logger::L(ctx);
  auto root = Wallet.Root(ctx);
  if (!root) return std::unexpected(root.error());
  for (const char* dir : {wallets::FOLDER_BANK, wallets::FOLDER_FRACKED, wallets::FOLDER_LIMBO}) {
    const std::string path = *root + "/" + dir;
    if (::access(path.c_str(), F_OK) != 0) return Fail(4096, "Directory " + path + " not found");
  }
  Wallet.Denominations.clear();
  Wallet.CoinsByDenomination.clear();
  for (uint8_t dn : config::AllDenominations) Wallet.Denominations[dn] = 0;
  std::unordered_set<uint64_t> seen;  // one set for both folders: a coin counts once
  for (const char* dir : {wallets::FOLDER_BANK, wallets::FOLDER_FRACKED}) {
    // Per denomination, the first names of the folder, kept as a heap whose top is the last of
    // them: ten, and one more for each name of a coin already seen in the folder, so that ten
    // remain once the later name of such a coin is dropped.
    struct First {
      std::vector<std::string> names;
      size_t keep = kCoinsPerJoin;
    };
    std::map<uint8_t, First> first;
    std::unordered_set<uint64_t> here;  // the coins of this folder with a name kept or counted
    auto walked = Wallet.EachCoinName(ctx, dir, [&](uint8_t dn, uint32_t sn, std::string_view name) {
      const uint64_t key = wallets::CoinName::CoinKeyOf(dn, sn);
      First& f = first[dn];
      if (!seen.insert(key).second) {
        log.Warnf("Coin {} is listed twice, counting it once", sn);
        if (!here.contains(key)) return;  // listed in Bank already
        f.keep++;  // a second name in this folder: the first by name is the one listed
      } else {
        here.insert(key);
        Wallet.Denominations[dn]++;
      }
      auto& h = f.names;
      if (h.size() == f.keep) {
        if (name >= h.front()) return;
        std::pop_heap(h.begin(), h.end());
        h.pop_back();
      }
      h.emplace_back(name);
      std::push_heap(h.begin(), h.end());
    });
    if (!walked) return std::unexpected(walked.error());
    for (auto& [dn, f] : first) {
      std::sort(f.names.begin(), f.names.end());
      auto& list = Wallet.CoinsByDenomination[dn];
      std::unordered_set<uint64_t> taken;
      for (const auto& name : f.names) {
        if (list.size() >= kCoinsPerJoin) break;
        auto c = wallets::ListCoin(ctx, name, dir);
        if (c && taken.insert(c->Key()).second) list.push_back(std::move(*c));
      }
    }
  }
  return {};
}

Result<> Joiner::CheckJoin(const Context& ctx) {
  const auto& log = logger::L(ctx);
  for (uint8_t dn : config::AllDenominations) {
    // The largest denomination has no larger one to join into.
    if (dn == config::AllDenominations[std::size(config::AllDenominations) - 1]) continue;
    auto it = Wallet.Denominations.find(dn);
    if (it == Wallet.Denominations.end() || it->second <= static_cast<int>(kJoinThreshold)) continue;
    log.Infof("Wallet {} holds {} coins of denomination {:x}. Joining ten of them", Wallet.Name, it->second, dn);
    if (auto r = Join(ctx, dn); !r) {
      log.Warnf("Join failed: {}", r.error().Message);
      return r;
    }
    return {};
  }
  log.Debug("No denomination to join");
  return {};
}

Result<> Joiner::Join(const Context& ctx, uint8_t den) {
  const auto& log = logger::L(ctx);
  auto offer = novka::NewShowChange(progressChannel).Run(ctx, den, kOpJoin);
  if (!offer) return Fail(offer.error());
  if (offer->SNs.empty()) {
    log.Errorf("{}", "Too few coins to pick from. It must be greater than 1");
    return Fail(4135, "Too few coins returned by the change server");
  }
  const uint8_t want = static_cast<uint8_t>(den + 1);
  if (offer->Denomination != want) {
    log.Errorf("Invalid denomination returned from NOVKA {:x}", offer->Denomination);
    return Fail(4168, "Invalid denomination returned by NOVKA");
  }

  auto it = Wallet.CoinsByDenomination.find(den);
  if (it == Wallet.CoinsByDenomination.end() || it->second.size() < kCoinsPerJoin) {
    log.Errorf("There are fewer than {} coins of denomination {:x} in the wallet", kCoinsPerJoin, den);
    return Fail(4135, "No coins of denomination in the wallet");
  }
  // The wallet is listed by file names: the ten are read now, before anything is written or sent.
  auto read = Wallet.ReadListed(ctx, std::span(it->second).first(kCoinsPerJoin));
  if (!read) return std::unexpected(read.error());
  std::vector<Zelmark> old = std::move(*read);
  std::vector<Zelmark> fresh;
  fresh.push_back(zelmark::NewFromData(config::COIN_ID.load(), offer->Denomination, offer->SNs.front(), ""));
  fresh.front().GenerateMyPans();
  log.Infof("Joining ten coins of denomination {:x} into {}", den, fresh.front().String());

  // On disk before anything is sent.
  auto limbo = worker::WriteLimboCopies(ctx, Wallet, fresh);
  if (!limbo) {
    log.Errorf("Failed to save the new coin in Limbo: {}", limbo.error().Message);
    return Fail(limbo.error());
  }
  if (auto f = fault(JoinStep::LimboWritten); !f) return f;

  // The ten go to Limbo before the servers retire them: after a crash the fix asks the servers
  // about each and files it back, or out as counterfeit once the servers retired it.
  // Each goes marked as asked nowhere, so that the fix takes it up.
  const std::vector<Zelmark> was = old;
  for (auto& c : old) {
    for (int i = 0; i < zelmark::TOTAL_NOVKAS; i++) c.SetDetectStatus(i, zelmark::StatusUntried);
    c.Grade();
  }
  if (auto r = Wallet.SetCoinsFolder(ctx, old, wallets::FOLDER_LIMBO); !r) {
    log.Errorf("Failed to move the coins to join into Limbo: {}", r.error().Message);
    putBack(ctx, old, was);
    worker::RemoveLimboCopies(ctx, *limbo);
    return r;
  }
  const std::vector<Zelmark> settled = old;
  if (auto f = fault(JoinStep::OldInLimbo); !f) return f;

  auto joined = novka::NewJoin(nullptr).Run(ctx, offer->SessionIDBytes, fresh.front(), old);
  // The servers answered without joining: the ten go back where they were, as they were.
  auto giveBack = [&] {
    std::vector<Zelmark> back = settled;
    putBack(ctx, back, was);
  };
  if (!joined) {
    log.Errorf("Failed to make actual join for coins: {}", joined.error().Message);
    giveBack();
    if (worker::NoServerTook(fresh)) {
      worker::RemoveLimboCopies(ctx, *limbo);
    } else {
      // Some servers may hold the new coin now: its copy stays in Limbo for repair.
      log.Warnf("Join into coin {} missed the quorum. The new coin stays in Limbo", fresh.front().String());
    }
    return Fail(joined.error());
  }
  if (auto f = fault(JoinStep::ServersJoined); !f) return f;

  log.Debugf("New coin {} {} -> {}", fresh.front().String(), fresh.front().GetPownString(),
             fresh.front().GetGradeStatusString());
  if (fresh.front().GetGradeStatus() == zelmark::GradeCounterfeit) {
    // The servers agreed and refused the coin: the ten may still be good, and the copy in Limbo
    // holds the proposed numbers for repair to settle.
    log.Errorf("The joined coin {} is counterfeit. It is left in Limbo", fresh.front().String());
    giveBack();
    return Fail(4100, "Failed to join coins: the new coin is counterfeit");
  }

  std::function<Result<>(worker::BreakStep)> fileFault;
  if (joinFault)
    fileFault = [this](worker::BreakStep s) -> Result<> {
      return s == worker::BreakStep::NewRewritten ? fault(JoinStep::NewRewritten) : Result<>{};
    };
  if (auto r = worker::FileFromLimbo(ctx, Wallet, fresh, *limbo, fileFault); !r) {
    log.Errorf("Failed to move joined coin to Bank: {}", r.error().Message);
    return r;
  }
  if (auto f = fault(JoinStep::NewFiled); !f) return f;

  if (auto r = worker::MoveToSent(ctx, Wallet, old); !r) {
    log.Errorf("Failed to move coin to Sent: {}", r.error().Message);
    return r;
  }
  if (auto f = fault(JoinStep::OldMoved); !f) return f;

  log.Info("The join has been made");
  return {};
}

void Joiner::putBack(const Context& ctx, std::vector<Zelmark>& coins, const std::vector<Zelmark>& was) {
  for (size_t i = 0; i < coins.size(); i++) {
    if (coins[i].Folder == was[i].Folder) continue;
    coins[i].Statuses = was[i].Statuses;
    coins[i].SetPownStringFromDetectStatus();
    coins[i].Grade();
    if (auto r = Wallet.SetCoinsFolder(ctx, std::span<Zelmark>(&coins[i], 1), was[i].Folder); !r)
      logger::L(ctx).Errorf("Failed to move coin {} back to {}: {}", coins[i].Sn, was[i].Folder, r.error().Message);
  }
}

}  // namespace zm::join
