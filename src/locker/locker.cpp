#include "locker/locker.hpp"

#include <algorithm>

#include "novka/detect.hpp"
#include "utils/utils.hpp"
#include "wallets/walletlock.hpp"

namespace zm::locker {

void to_json(nlohmann::ordered_json& j, const LockerPeekResult& r) {
  j = nlohmann::ordered_json::object();
  auto coins = nlohmann::ordered_json::array();
  for (const auto& c : r.Coins) {
    nlohmann::ordered_json e;
    e["coin_id"] = c.CoinID;
    e["denomination"] = c.Denomination;
    e["sn"] = c.Sn;
    auto ans = nlohmann::ordered_json::array();
    for (const auto& a : c.Ans)
      if (!zelmark::IsZeroNumber(a)) ans.push_back(zelmark::AnHex(a));
    e["ans"] = ans;
    coins.push_back(e);
  }
  j["coins"] = coins;
  j["total"] = r.TotalFloat;
}

void to_json(nlohmann::ordered_json& j, const LockerRemoveResult& r) {
  j = nlohmann::ordered_json::object();
  j["total"] = r.TotalFloat;
  j["receipt_id"] = r.ReceiptID;
}

void to_json(nlohmann::ordered_json& j, const LockerStoreResult& r) {
  j = nlohmann::ordered_json::object();
  j["transmit_code"] = r.TransmitCode;
  j["receipt_id"] = r.ReceiptID;
  j["total_stored"] = r.TotalStoredFloat;
  j["total_failed"] = r.TotalFailedFloat;
}

std::string GenerateTransmitCode(const Context&) {
  std::string s = utils::GenerateRandomString(7);
  return s.substr(0, 3) + "-" + s.substr(3);
}

Result<novka::LockerKeys> GetLockerIDsFromTransmitCode(const Context&, const std::string& code) {
  size_t h = code.find('-');
  if (h == std::string::npos) return Fail(4205, "Invalid transmit code");
  const std::string first = code.substr(0, h);
  const std::string rest = code.substr(h + 1);
  const std::string second = rest.substr(0, rest.find('-'));
  novka::LockerKeys keys(zelmark::TOTAL_NOVKAS);
  for (int i = 0; i < zelmark::TOTAL_NOVKAS; i++) {
    std::string text = std::to_string(i) + first + "-" + second;
    auto d = utils::GetMD5Bytes(utils::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    keys[i].assign(d.begin(), d.end());
    for (int b = 12; b < 16; b++) keys[i][b] = 0xFF;
  }
  return keys;
}

void Locker::setSteps(size_t batches, const std::string& message) const {
  if (!Task) return;
  if (batches > 0) Task->SetTotalIterations(static_cast<int>(batches * zelmark::TOTAL_NOVKAS));
  tasks::SendProgress(progressChannel, tasks::ProgressBatch{"running", message, 0, nullptr, 0});
}

// ---- peek ----

Result<LockerPeekResult> Locker::Peek(const Context& ctx, const std::string& code) {
  const auto& log = logger::L(ctx);
  auto keys = GetLockerIDsFromTransmitCode(ctx, code);
  if (!keys) {
    log.Errorf("Failed to decode transmit code");
    return Fail(keys.error());
  }
  auto cmd = novka::NewPeek(progressChannel);
  auto out = cmd.Run(ctx, *keys);
  if (!out) {
    log.Errorf("Failed to peek coins: {}", out.error().Message);
    return Fail(out.error());
  }
  LockerPeekResult r;
  r.Coins = std::move(out->Coins);
  r.LockerEmpty = out->LockerEmpty;
  r.Total = zelmark::GetTotalAmount(r.Coins);
  r.TotalFloat = utils::GetBalanceFloat(r.Total);
  return r;
}

// ---- store ----

Result<LockerStoreResult> Locker::StoreSum(const Context& ctx, const std::string& name, uint64_t amount,
                                           const std::string& tag, const std::string& code) {
  const auto& log = logger::L(ctx);
  // Both passes move the wallet's coins: they run under the wallet's lock.
  auto w = wallets::Load(ctx, name, false);
  if (!w) {
    log.Errorf("Failed to load wallet: {}", w.error().Message);
    return Fail(w.error());
  }
  const auto lock = wallets::LockWallet(*w);
  auto first = DoStoreSum(ctx, name, amount, tag, code, 0);
  if (!first) {
    if (first.error().Code != 4215) return first;
    log.Debug("Initial detect failed. Giving it another chance");
  }
  return DoStoreSum(ctx, name, amount, tag, code, 1);
}

Result<LockerStoreResult> Locker::DoStoreSum(const Context& ctx, const std::string& name, uint64_t amount,
                                             const std::string& tag, const std::string& code, int iteration) {
  const auto& log = logger::L(ctx);
  // When the detect pass re-filed no coin, the wallet is as the coins were picked from it and a
  // second pick would give the same coins: the store takes those, read, and neither lists the
  // wallet nor reads them again.
  std::optional<std::vector<Zelmark>> detected = std::move(detected_);
  detected_.reset();
  if (iteration == 0 || !detected || !Wallet) {
    detected.reset();
    auto w = wallets::Load(ctx, name, true);
    if (!w) {
      log.Errorf("Failed to load wallet: {}", w.error().Message);
      return Fail(w.error());
    }
    Wallet = std::move(*w);
    if (Wallet->Balance < amount) {
      log.Errorf("Not enough coins");
      return Fail(4135, "Not enough coins in the Wallet");
    }
  }
  // The code is checked before the pick: picking may break a coin on the servers.
  LockerStoreResult res;
  res.TransmitCode = code.empty() ? GenerateTransmitCode(ctx) : code;
  auto keys = GetLockerIDsFromTransmitCode(ctx, res.TransmitCode);
  if (!keys) {
    log.Errorf("Invalid transmit code");
    return Fail(4205, "Invalid transmit code");
  }
  if (!detected) {
    auto picked = GetCoinsToDealWith(ctx, *Wallet, amount);
    if (!picked) {
      log.Errorf("Failed to pick coins to store: {}", picked.error().Message);
      return Fail(picked.error());
    }
    if (picked->empty()) {
      log.Errorf("No coins");
      return Fail(4192, "No coins were picked");
    }
    detected = std::move(*picked);
  }
  std::vector<Zelmark>& coins = *detected;

  if (iteration == 0) {
    refiled_ = false;
    auto cmd = novka::NewDetectSum(nullptr);
    cmd.SetBatchFunction([this](const Context& c, std::vector<Zelmark>& b) { return DetectBatchFunction(c, b); });
    auto out = cmd.Run(ctx, coins);
    if (!out || out->TotalCounterfeit > 0 || out->TotalLimbo > 0) return Fail(4215, "Failed to do detect");
    log.Debug("Detect successful");
    // A pick spares the wallet's encryption coin where it can: one that the detect pass chose
    // from among the picked coins is spared by picking again.
    bool holdsEncryptionCoin = false;
    if (auto enc = Wallet->GetCachedEncryption(ctx))
      for (const auto& c : coins) holdsEncryptionCoin |= c.Denomination == enc->first && c.Sn == enc->second;
    if (!refiled_ && !holdsEncryptionCoin) detected_ = std::move(coins);
    return LockerStoreResult{};
  }

  setSteps(novka::StoreSumBatches(coins).size(), "Storing Coins");
  // The code is on disk before any server can take a coin under it: a crash during the store
  // leaves it in unopened.db, and the locker can be found and opened.
  bool known = false;
  if (Wallet->LoadUnopenedLockers(ctx) && Wallet->UnopenedLockers) {
    const auto& list = *Wallet->UnopenedLockers;
    known = std::find(list.begin(), list.end(), res.TransmitCode) != list.end();
  }
  if (auto r = known ? Result<>{} : Wallet->AppendNewLockerCode(ctx, res.TransmitCode); !r) {
    log.Errorf("Failed to save locker code: {}", r.error().Message);
    return Fail(r.error());
  }
  auto dropCode = [&] {
    if (known) return;  // the wallet had it before: an earlier store may have filled the locker
    if (auto r = Wallet->DropUnopenedLockerCodes(ctx, {res.TransmitCode}); !r)
      log.Warnf("Failed to drop locker code: {}", r.error().Message);
  };
  before_.clear();
  auto cmd = novka::NewStoreSum(progressChannel);
  cmd.SetSourceWallet(name);
  cmd.beforeBatch = [this](const Context& c, std::vector<Zelmark>& b) { return toLimbo(c, b); };
  cmd.SetBatchFunction([this](const Context& c, std::vector<Zelmark>& b) { return BatchFunction(c, b); });
  auto out = cmd.Run(ctx, coins, *keys);
  if (!out) {
    // The command fails only before its first batch: no server was asked, and a code recorded
    // for this store alone goes again.
    dropCode();
    return Fail(out.error());
  }

  std::string msg = tag.empty() ? "Store" : tag;
  auto receipt = Wallet->AppendNewTransaction(ctx, out->TotalStored, "PutToLocker", msg, res.TransmitCode, coins, true);
  if (!receipt) {
    log.Warnf("Failed to save transaction: {}", receipt.error().Message);
  } else {
    res.ReceiptID = *receipt;
  }

  res.TotalStored = out->TotalStored;
  res.TotalFailed = out->TotalFailed;
  res.TotalStoredFloat = utils::GetBalanceFloat(res.TotalStored);
  res.TotalFailedFloat = utils::GetBalanceFloat(res.TotalFailed);
  return res;
}

Result<> Locker::DetectBatchFunction(const Context& ctx, std::vector<Zelmark>& coins) {
  if (!Wallet) return {};
  for (const auto& c : coins)
    if (Wallet->GetTargetDir(ctx, c) != c.Folder || c.GetIntName() != c.OrigFilename) refiled_ = true;
  Wallet->FileRegraded(ctx, coins);
  return {};
}

Result<> Locker::BatchFunction(const Context& ctx, std::vector<Zelmark>& coins) {
  const auto& log = logger::L(ctx);
  if (!Wallet) return {};
  if (auto f = fault(StoreStep::Stored); !f) return f;
  // Held in the locker by 13 servers or more, by 12 or fewer in their coin tables: the locker,
  // whose code is recorded, is the coin's place now (it counts as stored from 14 servers). These
  // go to Sent together, the others below.
  std::vector<Zelmark> stored;
  std::vector<size_t> at;
  for (size_t i = 0; i < coins.size(); i++) {
    int took = 0;
    for (int s : coins[i].Statuses) took += s == zelmark::StatusPass ? 1 : 0;
    if (took < 13) continue;
    stored.push_back(coins[i]);
    at.push_back(i);
  }
  if (auto r = Wallet->SetCoinsFolderEach(ctx, stored, wallets::FOLDER_SENT); !r)
    log.Errorf("Failed to move coin to Sent: {}", r.error().Message);
  for (size_t k = 0; k < stored.size(); k++) coins[at[k]] = std::move(stored[k]);
  std::vector<Zelmark> partly;
  std::vector<size_t> back;
  at.clear();
  for (size_t n = 0; n < coins.size(); n++) {
    auto& c = coins[n];
    int took = 0;
    for (int s : c.Statuses) took += s == zelmark::StatusPass ? 1 : 0;
    if (took >= 13) continue;
    if (took == 0) {
      // No server took the batch: the coin goes back where it was, as it was.
      back.push_back(n);
      continue;
    }
    // Some servers hold the coin in the locker now, the others in their coin table: it goes to
    // Fracked, failed on the servers that took it and as before on the others, for the fix.
    auto it = before_.find({c.Denomination, c.Sn});
    for (int i = 0; i < zelmark::TOTAL_NOVKAS; i++) {
      const int was = it != before_.end() ? it->second.statuses[i] : zelmark::StatusUntried;
      c.SetDetectStatus(i, c.Statuses[i] == zelmark::StatusPass ? zelmark::StatusFail : was);
    }
    c.SetPownStringFromDetectStatus();
    c.Grade();
    log.Warnf("Coin {} was stored by {} servers only. It goes to {}", c.String(), took, wallets::FOLDER_FRACKED);
    partly.push_back(c);
    at.push_back(n);
  }
  if (auto r = Wallet->SetCoinsFolderEach(ctx, partly, wallets::FOLDER_FRACKED); !r)
    log.Errorf("Failed to update coin: {}", r.error().Message);
  for (size_t k = 0; k < partly.size(); k++) coins[at[k]] = std::move(partly[k]);
  if (!back.empty()) log.Debugf("{} coins were not stored", back.size());
  putBack(ctx, coins, back);
  return {};
}

Result<> Locker::toLimbo(const Context& ctx, std::vector<Zelmark>& coins) {
  // A batch's coins leave Bank before the servers can take them, marked as asked nowhere: after a
  // crash the fix asks the servers about each and files it back, or out once it lies in the locker.
  for (auto& c : coins) {
    before_[{c.Denomination, c.Sn}] = {c.Statuses, c.Folder};
    for (int i = 0; i < zelmark::TOTAL_NOVKAS; i++) c.SetDetectStatus(i, zelmark::StatusUntried);
    c.Grade();
  }
  if (auto r = Wallet->SetCoinsFolder(ctx, coins, wallets::FOLDER_LIMBO); !r) {
    logger::L(ctx).Errorf("Failed to move the coins to store into Limbo: {}", r.error().Message);
    std::vector<size_t> all(coins.size());
    for (size_t i = 0; i < all.size(); i++) all[i] = i;
    putBack(ctx, coins, all);
    return r;
  }
  return fault(StoreStep::InLimbo);
}

void Locker::putBack(const Context& ctx, std::vector<Zelmark>& coins, const std::vector<size_t>& which) {
  // Together per folder they came from, one coin at a time only when the folder's move fails.
  std::map<std::string, std::vector<size_t>> byFolder;
  for (size_t n : which) {
    Zelmark& c = coins[n];
    auto it = before_.find({c.Denomination, c.Sn});
    if (it == before_.end() || c.Folder != wallets::FOLDER_LIMBO) continue;
    for (int i = 0; i < zelmark::TOTAL_NOVKAS; i++) c.SetDetectStatus(i, it->second.statuses[i]);
    c.SetPownStringFromDetectStatus();
    c.Grade();
    byFolder[it->second.folder].push_back(n);
  }
  for (const auto& [folder, at] : byFolder) {
    std::vector<Zelmark> going;
    going.reserve(at.size());
    for (size_t n : at) going.push_back(std::move(coins[n]));
    if (auto r = Wallet->SetCoinsFolderEach(ctx, going, folder); !r)
      logger::L(ctx).Errorf("Failed to update coin: {}", r.error().Message);
    for (size_t k = 0; k < at.size(); k++) coins[at[k]] = std::move(going[k]);
  }
}

}  // namespace zm::locker
