// Choosing the coins that pay an amount exactly: the plan per denomination (pass 1 pays with the
// coins as they are, largest first, carrying a shortfall down to smaller coins; pass 2 names a
// coin to break or moves a need down to a smaller denomination), the retry loop that breaks
// coins between attempts, and the picking of the coins themselves.
#include <numeric>

#include "config/config.hpp"
#include "utils/utils.hpp"
#include "worker/worker.hpp"

namespace zm::worker {

namespace {

int Have(const std::map<uint8_t, int>& counts, uint8_t dn) {
  auto it = counts.find(dn);
  return it == counts.end() || it->second < 0 ? 0 : it->second;
}

uint64_t Pow10(int n) {
  uint64_t v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

ExpCoins Pass2(const Context& ctx, uint64_t amount, const std::map<uint8_t, int>& counts) {
  const auto& log = logger::L(ctx);
  ExpCoins res;
  auto& need = res.need;
  for (int i = 0; i < NUM_DENOMINATIONS; i++) {
    const uint8_t dn = config::AllDenominations[i];
    const uint64_t v = zelmark::GetBalancePartByDenominationCode(dn);
    const uint64_t n = utils::GetDigit(amount, i + 1);
    need[i] = n;
    const uint64_t have = static_cast<uint64_t>(Have(counts, dn));
    log.Debugf("{} den {:x}, val {}. We need {} such notes. We have {}", i, dn, v, n, have);
    if (have >= n) continue;
    log.Warnf("Can't find enough coins for denomination {:x}. We need {}, but there are only {} notes in the wallet",
              dn, n, have);
    for (int k = i + 1; k < NUM_DENOMINATIONS; k++) {
      const uint8_t g = config::AllDenominations[k];
      if (Have(counts, g) == 0) {
        log.Debugf("We need change, but there are no coins of denomination {:x}. We will try to break greater denomination",
                   g);
        continue;
      }
      log.Debugf("We have a chance to break coin. We will break denomination {:x}", g);
      res.err = perror::New(4134, "Failed to collect coins");
      res.denIdxToBreak = k;
      return res;
    }
    log.Errorf("{}", "Failed to find coins. Last denomination reached. We'll check if there are enough of lower denominations");
    bool found = false;
    // Index 0 (the smallest coin) is never a substitute.
    for (int j = i - 1, steps = 1; j > 0; j--, steps++) {
      const uint64_t sub = n * Pow10(steps);
      const uint8_t lower = config::AllDenominations[j];
      const uint64_t lowerHave = static_cast<uint64_t>(Have(counts, lower));
      log.Debugf("Checking den {}, gden {}, need {}, n={}, needDnotes{},needDnotesLower,{} totals {}", i, j, sub, steps,
                 need[i], need[j], lowerHave);
      if (lowerHave >= sub + need[j]) {
        log.Debug("Ok. We found enough coins of lower denomiation");
        need[i] = 0;
        need[j] += sub;
        found = true;
        break;
      }
    }
    if (!found) {
      res.err = perror::New(4135, "Last denomination reached");
      res.denIdxToBreak = 0;
      return res;
    }
  }
  return res;
}

}  // namespace

ExpCoins GetExpCoins(const Context& ctx, uint64_t amount, const std::map<uint8_t, int>& counts) {
  const auto& log = logger::L(ctx);
  for (const auto& [dn, n] : counts) log.Debugf("Denomination {:x}, total notes {}", dn, n);
  if (amount >= MAX_PLANNABLE_AMOUNT) {
    ExpCoins r;
    r.err = perror::New(4134, "The amount is too large to be paid in one operation");
    return r;
  }

  ExpCoins res;
  auto& need = res.need;
  uint64_t debt = 0, rest = amount;
  for (int k = 0; k < NUM_DENOMINATIONS; k++) {
    const int idx = NUM_DENOMINATIONS - 1 - k;
    const uint8_t dn = config::AllDenominations[idx];
    const uint64_t v = zelmark::GetBalancePartByDenominationCode(dn);
    const uint64_t have = static_cast<uint64_t>(Have(counts, dn));
    uint64_t n = utils::GetDigit(amount, NUM_DENOMINATIONS - k);
    log.Debugf("Iteration1 {} den {:x}, val {}. We need {} such notes. We have {}  Rest/Amount {}/{} Debt {}", k, dn, v, n,
               have, rest, amount, debt);
    if (have < n) {
      log.Warnf("Iteration1 Can't find enough coins for denomination {:x}. We need {}, but there are only {} notes in the wallet",
                dn, n, have);
      debt += v * (n - have);
      n = have;
    } else if (debt > 0) {
      const uint64_t diff = v * (have - n);
      log.Debugf("Checking if we can cover our debt {} with diff {}", debt, diff);
      if (debt > diff) {
        log.Debugf("We can partially cover the debt. Only {}", diff);
        n += diff / v;
        debt -= diff;
      } else {
        log.Debugf("We can fully cover the debt. Adding {} notes", debt / v);
        n += debt / v;
        debt = 0;
      }
    }
    need[idx] = n;
    if (rest == v * n) {
      log.Debug("Collected everyting");
      return res;
    }
    rest -= v * n;
  }
  log.Debug("We were unable to pick coins from the first iteration. Keeping it up");
  return Pass2(ctx, amount, counts);
}

Result<NeedDnotes> Worker::GetHandleExps(const Context& ctx, wallets::Wallet& wallet, uint64_t amount) {
  const auto& log = logger::L(ctx);
  log.Debugf("Trying to pick {} amount of coins", amount);
  for (int attempt = 0; attempt < MAX_PICK_ATTEMPTS; attempt++) {
    log.Debugf("Attempt {} of {}", attempt, MAX_PICK_ATTEMPTS);
    ExpCoins e = GetExpCoins(ctx, amount, wallet.Denominations);
    if (!e.err) {
      log.Debug("Picked successfully");
      return e.need;
    }
    log.Debug("Can't pick coins. We will try to make change");
    if (e.denIdxToBreak < 0 || e.denIdxToBreak >= NUM_DENOMINATIONS) {
      log.Errorf("{}", "Failed to find a denomination to break. Giving up");
      return Fail(*e.err);
    }
    log.Debugf("DenIdx to break {}", e.denIdxToBreak);
    if (auto r = Break(ctx, wallet, config::AllDenominations[e.denIdxToBreak]); !r) {
      log.Errorf("Failed to break coin for wallet {}: {}", wallet.Name, r.error().Message);
      return Fail(4150, "Failed to break coin");
    }
  }
  return Fail(4134, "Failed to pick coins after several attempts");
}

Result<std::vector<Zelmark>> Worker::GetCoinsToDealWith(const Context& ctx, wallets::Wallet& wallet, uint64_t amount) {
  auto picked = PickListedCoins(ctx, wallet, amount);
  if (!picked) return std::unexpected(picked.error());
  std::vector<Zelmark> out;
  out.reserve(picked->size());
  for (const auto& c : *picked) out.push_back(c.Record(ctx));
  // The wallet is listed by file names; only the coins picked are read.
  if (auto r = wallet.ReadCoins(ctx, out); !r) {
    logger::L(ctx).Errorf("Failed to read coins: {}", r.error().Message);
    return std::unexpected(r.error());
  }
  return out;
}

Result<std::vector<wallets::ListedCoin>> Worker::PickListedCoins(const Context& ctx, wallets::Wallet& wallet,
                                                                 uint64_t amount) {
  const auto& log = logger::L(ctx);
  log.Debugf("Getting {} coins from {}", amount, wallet.Name);
  // Refused before anything changes: an amount the planner cannot represent, or one the wallet's
  // Bank and Fracked coins cannot pay even with change.
  if (amount >= MAX_PLANNABLE_AMOUNT) {
    log.Errorf("Amount {} is beyond what can be paid in one operation", amount);
    return Fail(4134, "The amount is too large to be paid in one operation");
  }
  if (amount > wallet.Balance) {
    log.Errorf("Amount {} is larger than the balance {} of wallet {}", amount, wallet.Balance, wallet.Name);
    return Fail(4134, "Not enough coins in the wallet to pay the amount");
  }

  auto plan = GetHandleExps(ctx, wallet, amount);
  if (!plan) return Fail(plan.error());

  uint8_t encDn = 0;
  uint32_t encSn = 0;
  if (auto enc = wallet.GetCachedEncryption(ctx)) {
    encDn = enc->first;
    encSn = enc->second;
  }

  std::vector<wallets::ListedCoin> out;
  for (int i = 0; i < NUM_DENOMINATIONS; i++) {
    const uint64_t needed = (*plan)[i];
    if (needed == 0) continue;
    const uint8_t dn = config::AllDenominations[i];
    const auto it = wallet.CoinsByDenomination.find(dn);
    const std::vector<wallets::ListedCoin> empty;
    const auto& list = it == wallet.CoinsByDenomination.end() ? empty : it->second;
    log.Debugf("Will pick {} of {} coins, denomination {:x}", needed, list.size(), dn);
    const bool spareEnc = needed < list.size();
    uint64_t taken = 0;
    for (const auto& c : list) {
      if (taken == needed) break;
      if (spareEnc) {
        if (c.Denomination == encDn && c.Sn == encSn && (encDn != 0 || encSn != 0)) {
          log.Debugf("Ignoring encryption coin {:x}:{}", c.Denomination, c.Sn);
          continue;
        }
      } else {
        log.Debugf("Unfortunately, we have to use encryption coin {:x}:{}", c.Denomination, c.Sn);
      }
      out.push_back(c);
      taken++;
    }
    if (taken == needed) log.Debugf("Picked {} notes, denomination {:x}", taken, dn);
  }

  // The caller spends these coins: they must pay the amount exactly.
  uint64_t total = 0;
  for (const auto& c : out) total += c.GetValue();
  if (total != amount) {
    log.Errorf("Picked coins of {} instead of {} in wallet {}", total, amount, wallet.Name);
    return Fail(4134, "Failed to pick coins that add up to the amount");
  }
  return out;
}

}  // namespace zm::worker
