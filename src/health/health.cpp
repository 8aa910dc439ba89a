#include "health/health.hpp"

#include <algorithm>
#include <deque>
#include <future>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>

#include "config/config.hpp"
#include "novka/detect.hpp"
#include "utils/jsontext.hpp"
#include "utils/utils.hpp"
#include "wallets/walletlock.hpp"

namespace zm::health {

void to_json(nlohmann::ordered_json& j, const HealthResult& r) {
  j = nlohmann::ordered_json::object();
  j["total_coins"] = r.TotalCoinsFloat;
  j["total_checked"] = r.TotalCheckedCoinsFloat;
  j["total_authentic"] = r.TotalAuthenticFloat;
  j["total_already_fracked"] = r.TotalAlreadyFrackedFloat;
  j["total_already_limbo"] = r.TotalAlreadyLimboFloat;
  j["total_fracked"] = r.TotalFrackedFloat;
  j["total_counterfeit"] = r.TotalCounterfeitFloat;
  j["total_limbo"] = r.TotalLimboFloat;
  j["total_errors"] = r.TotalErrorsFloat;
  j["total_unknown"] = r.TotalUnknownFloat;
  j["coins"] = nlohmann::ordered_json::array();
  for (const auto& c : r.Coins) j["coins"].push_back(c.ToJson());
}

std::string ToJsonText(const HealthResult& r) {
  std::string out;
  out.reserve(256 + r.Coins.size() * 96);
  utils::JsonWriter w(out);
  w.BeginObject();
  w.Key("total_coins").Double(r.TotalCoinsFloat);
  w.Key("total_checked").Double(r.TotalCheckedCoinsFloat);
  w.Key("total_authentic").Double(r.TotalAuthenticFloat);
  w.Key("total_already_fracked").Double(r.TotalAlreadyFrackedFloat);
  w.Key("total_already_limbo").Double(r.TotalAlreadyLimboFloat);
  w.Key("total_fracked").Double(r.TotalFrackedFloat);
  w.Key("total_counterfeit").Double(r.TotalCounterfeitFloat);
  w.Key("total_limbo").Double(r.TotalLimboFloat);
  w.Key("total_errors").Double(r.TotalErrorsFloat);
  w.Key("total_unknown").Double(r.TotalUnknownFloat);
  w.Key("coins").BeginArray();
  for (const auto& c : r.Coins) w.Value(c.ToJson());
  w.EndArray();
  w.EndObject();
  return out;
}

Healther New(tasks::ProgressChan progress, tasks::TaskPtr task) { return Healther(std::move(progress), std::move(task)); }

namespace {

// Batches filed at the same time while the servers check the next one.
constexpr size_t kFilingsAtOnce = 2;

// The index of Fracked among the wallet's folders.
constexpr uint8_t kFrackedIndex = [] {
  for (uint8_t i = 0; i < std::size(wallets::WALLET_FOLDERS); i++)
    if (std::string_view(wallets::WALLET_FOLDERS[i]) == wallets::FOLDER_FRACKED) return i;
  return uint8_t{0};
}();

// The wallet, its Bank and Fracked coins listed, read under its lock.
Result<wallets::Wallet> LoadLocked(const Context& ctx, const std::string& name, wallets::WalletLock& lock) {
  auto w = wallets::Load(ctx, name, false);
  if (!w) return w;
  lock = wallets::LockWallet(*w);
  if (auto r = w->UpdateContents(ctx); !r) return Fail(r.error());
  return w;
}

void FillFloats(HealthResult& r) {
  r.TotalCoinsFloat = utils::GetBalanceFloat(r.TotalCoins);
  r.TotalCheckedCoinsFloat = utils::GetBalanceFloat(r.TotalCheckedCoins);
  r.TotalAuthenticFloat = utils::GetBalanceFloat(r.TotalAuthentic);
  r.TotalAlreadyFrackedFloat = utils::GetBalanceFloat(r.TotalAlreadyFracked);
  r.TotalAlreadyLimboFloat = utils::GetBalanceFloat(r.TotalAlreadyLimbo);
  r.TotalFrackedFloat = utils::GetBalanceFloat(r.TotalFracked);
  r.TotalCounterfeitFloat = utils::GetBalanceFloat(r.TotalCounterfeit);
  r.TotalLimboFloat = utils::GetBalanceFloat(r.TotalLimbo);
  r.TotalErrorsFloat = utils::GetBalanceFloat(r.TotalErrors);
  r.TotalUnknownFloat = utils::GetBalanceFloat(r.TotalUnknown);
}

}  // namespace

Result<HealthResult> Healther::HealthCheck(const Context& ctx, const std::string& walletName) {
  const auto& log = logger::L(ctx);
  auto busy = config::AsyncLease::TryTake();
  if (!busy.Held()) return Fail(1122, "Healthcheck is already running");

  wallets::WalletLock lock;
  auto w = LoadLocked(ctx, walletName, lock);
  if (!w) {
    log.Errorf("Failed to load wallet: {}", w.error().Message);
    return Fail(w.error());
  }
  Wallet = std::move(*w);

  HealthResult out;
  // The coins are read, checked and filed a chunk at a time (whole batches of the servers'
  // exchange), so that the records held are bounded by the chunk, not by the wallet.
  const size_t perBatch = novka::NotesPerBatch(novka::MaxCoinsPerRequest(novka::kDetectCoinBytes));
  const size_t chunk = perBatch * std::max<size_t>(1, ChunkCoins / perBatch);
  // The coins still to be walked that go to the servers unless their files cannot be read.
  size_t unwalked = 0;
  for (const auto& [dn, list] : Wallet.CoinsByDenomination)
    for (const auto& listed : list) unwalked += listed.FolderIndex != kFrackedIndex;

  // Batches are filed while the servers check the next ones, each on a thread of its own, up to
  // kFilingsAtOnce at a time (they file different coins). A filing takes the batch's records: the
  // command keeps only their results. Every filing ends before the check returns.
  std::deque<std::jthread> filings;
  auto cmd = novka::NewDetect(progressChannel);
  cmd.SetBatchFunction([this, &filings](const Context& c, std::vector<Zelmark>& b) -> Result<> {
    if (filings.size() >= kFilingsAtOnce) {
      filings.front().join();
      filings.pop_front();
    }
    auto batch = std::make_shared<std::vector<Zelmark>>(std::move(b));
    try {
      filings.emplace_back([this, c, batch] { (void)BatchFunction(c, *batch); });
    } catch (const std::system_error&) {
      // No thread to be had: filed here and now.
      (void)BatchFunction(c, *batch);
    }
    return {};
  });
  out.Coins.reserve(unwalked);
  int64_t batchesSent = 0;
  bool started = false;
  // One step per server reply of every batch sent: known exactly once nothing is left to send
  // after the chunk in hand, and until then counted as if every coin still to be walked could be
  // read.
  auto start = [&](const std::vector<Zelmark>& check, bool last) {
    const int64_t planned = static_cast<int64_t>(novka::DetectBatches(check).size());
    const int64_t rest = last ? 0 : static_cast<int64_t>((unwalked + perBatch - 1) / perBatch);
    const int64_t steps = (batchesSent + planned + rest) * novka::TOTAL_NOVKAS;
    if (!started) {
      started = true;
      FillFloats(out);
      if (Task) {
        Task->SetTotalIterations(static_cast<int>(steps));
        tasks::SendProgress(progressChannel, tasks::ProgressBatch{"running", "Health Checking Coins", 0, nullptr, 0});
      }
    } else if (last && Task) {
      Task->SetTotalIterations(static_cast<int>(steps));
    }
    batchesSent += planned;
  };
  auto send = [&](std::vector<Zelmark>& check) -> Result<> {
    auto got = cmd.Run(ctx, check);
    if (!got) {
      log.Errorf("Failed to health coins: {}", got.error().Message);
      return Fail(got.error());
    }
    out.TotalAuthentic += got->TotalAuthentic;
    out.TotalFracked += got->TotalFracked;
    out.TotalLimbo += got->TotalLimbo;
    out.TotalCounterfeit += got->TotalCounterfeit;
    out.TotalUnknown += got->TotalUnknown;
    if (got->Details) out.Details.insert(out.Details.end(), got->Details->begin(), got->Details->end());
    for (auto& c : got->Coins) out.Coins.push_back(std::move(c));
    return {};
  };

  // The walk reads the next chunk while the servers check the one before.
  struct Chunk {
    std::vector<Zelmark> check;
    uint64_t coins = 0, errors = 0, alreadyFracked = 0, checked = 0;
    size_t walkedBank = 0;
    bool ended = false;  // the walk has reached the listing's end
  };
  auto dnAt = Wallet.CoinsByDenomination.cbegin();
  size_t at = 0;
  auto readChunk = [&](size_t chunk) {
    Chunk ch;
    ch.check.reserve(std::min(chunk, unwalked));
    for (; dnAt != Wallet.CoinsByDenomination.cend(); ++dnAt, at = 0) {
      const auto& list = dnAt->second;
      for (; at < list.size() && ch.check.size() < chunk; at++) {
        const auto& listed = list[at];
        const uint64_t v = listed.GetValue();
        ch.coins += v;
        const bool inFracked = listed.FolderIndex == kFrackedIndex;
        if (!inFracked) ch.walkedBank++;
        Zelmark c = listed.Record(ctx);
        if (auto r = Wallet.ReadCoin(ctx, c); !r) {
          log.Warnf("Failed to read coin {}: {}", c.Sn, r.error().Message);
          ch.errors += v;
          continue;
        }
        if (inFracked) {
          ch.alreadyFracked += v;
          continue;
        }
        ch.checked += v;
        ch.check.push_back(std::move(c));
      }
      if (ch.check.size() == chunk) break;
    }
    ch.ended = dnAt == Wallet.CoinsByDenomination.cend();
    return ch;
  };

  // The first chunk is one batch, so that the servers get their first request soon.
  Chunk cur = readChunk(perBatch);
  for (;;) {
    out.TotalCoins += cur.coins;
    out.TotalErrors += cur.errors;
    out.TotalAlreadyFracked += cur.alreadyFracked;
    out.TotalCheckedCoins += cur.checked;
    unwalked -= cur.walkedBank;
    start(cur.check, cur.ended || unwalked == 0);
    std::future<Chunk> next;
    if (!cur.ended) {
      try {
        next = std::async(std::launch::async, readChunk, chunk);
      } catch (const std::system_error&) {
        next = std::async(std::launch::deferred, readChunk, chunk);
      }
    }
    if (!cur.check.empty())
      if (auto r = send(cur.check); !r) return std::unexpected(r.error());
    if (cur.ended) break;
    cur = next.get();
  }
  if (batchesSent == 0) {
    log.Info("No coins to check");
    return out;
  }
  filings.clear();  // each joined
  FillFloats(out);
  return out;
}

Result<> Healther::BatchFunction(const Context& ctx, std::vector<Zelmark>& coins) {
  Wallet.FileRegraded(ctx, coins);
  return {};
}

Result<> Healther::Join(const Context& ctx, const std::string& walletName) {
  const auto& log = logger::L(ctx);
  // The join needs the counts of the denominations and the first coins of the one it joins, so
  // the wallet is listed by its file names alone, with no record per coin.
  auto w = wallets::Load(ctx, walletName, false);
  if (!w) {
    log.Errorf("Failed to load wallet: {}", w.error().Message);
    return Fail(w.error());
  }
  wallets::WalletLock lock = wallets::LockWallet(*w);
  join::Joiner j(progressChannel, std::move(*w));
  if (auto r = j.ListForJoin(ctx); !r) {
    log.Errorf("Failed to load wallet: {}", r.error().Message);
    return Fail(r.error());
  }
  j.joinFault = joinFault;
  if (auto r = j.CheckJoin(ctx); !r) {
    log.Errorf("Failed to join: {}", r.error().Message);
    return r;
  }
  return {};
}

}  // namespace zm::health
