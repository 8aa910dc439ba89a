#include "locker/locker.hpp"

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
      if (!a.empty()) ans.push_back(a);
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
  if (auto r = Wallet->ReadAllCoinContents(ctx); !r) {
    log.Errorf("Failed to read coins: {}", r.error().Message);
    return Fail(r.error());
  }
  // The code is checked before the pick: picking may break a coin on the servers.
  LockerStoreResult res;
  res.TransmitCode = code.empty() ? GenerateTransmitCode(ctx) : code;
  auto keys = GetLockerIDsFromTransmitCode(ctx, res.TransmitCode);
  if (!keys) {
    log.Errorf("Invalid transmit code");
    return Fail(4205, "Invalid transmit code");
  }
  auto picked = GetCoinsToDealWith(ctx, *Wallet, amount);
  if (!picked) {
    log.Errorf("Failed to pick coins to store: {}", picked.error().Message);
    return Fail(picked.error());
  }
  if (picked->empty()) {
    log.Errorf("No coins");
    return Fail(4192, "No coins were picked");
  }
  std::vector<Zelmark>& coins = *picked;

  if (iteration == 0) {
    auto cmd = novka::NewDetectSum(nullptr);
    cmd.SetBatchFunction([this](const Context& c, std::vector<Zelmark>& b) { return DetectBatchFunction(c, b); });
    auto out = cmd.Run(ctx, coins);
    if (!out || out->TotalCounterfeit > 0 || out->TotalLimbo > 0) return Fail(4215, "Failed to do detect");
    log.Debug("Detect successful");
    return LockerStoreResult{};
  }

  setSteps(novka::StoreSumBatches(coins).size(), "Storing Coins");
  auto cmd = novka::NewStoreSum(progressChannel);
  cmd.SetSourceWallet(name);
  cmd.SetBatchFunction([this](const Context& c, std::vector<Zelmark>& b) { return BatchFunction(c, b); });
  auto out = cmd.Run(ctx, coins, *keys);
  if (!out) return Fail(out.error());

  std::string msg = tag.empty() ? "Store" : tag;
  auto receipt = Wallet->AppendNewTransaction(ctx, out->TotalStored, "PutToLocker", msg, res.TransmitCode, coins, true);
  if (!receipt) {
    log.Warnf("Failed to save transaction: {}", receipt.error().Message);
  } else {
    res.ReceiptID = *receipt;
  }
  if (auto r = Wallet->AppendNewLockerCode(ctx, res.TransmitCode); !r)
    log.Warnf("Failed to save locker code: {}", r.error().Message);

  res.TotalStored = out->TotalStored;
  res.TotalFailed = out->TotalFailed;
  res.TotalStoredFloat = utils::GetBalanceFloat(res.TotalStored);
  res.TotalFailedFloat = utils::GetBalanceFloat(res.TotalFailed);
  return res;
}

Result<> Locker::DetectBatchFunction(const Context& ctx, std::vector<Zelmark>& coins) {
  const auto& log = logger::L(ctx);
  if (!Wallet) return {};
  for (auto& c : coins) {
    auto r = Wallet->UpdateStatusKeepLimbo(ctx, std::span<Zelmark>(&c, 1));
    if (r) continue;
    if (r.error().Code == 4128)
      log.Debugf("Failed to move coin {}: {}", c.Sn, r.error().Message);
    else
      log.Errorf("Failed to move coin {}: {}", c.Sn, r.error().Message);
  }
  return {};
}

Result<> Locker::BatchFunction(const Context& ctx, std::vector<Zelmark>& coins) {
  const auto& log = logger::L(ctx);
  if (!Wallet) return {};
  for (auto& c : coins) {
    if (!c.IsAuthentic()) {
      if (auto r = Wallet->UpdateStatus(ctx, std::span<Zelmark>(&c, 1)); !r)
        log.Errorf("Failed to update coin: {}", r.error().Message);
      continue;
    }
    if (auto r = Wallet->SetCoinsFolder(ctx, std::span<Zelmark>(&c, 1), wallets::FOLDER_SENT); !r)
      log.Errorf("Failed to move coin to Sent: {}", r.error().Message);
  }
  return {};
}

}  // namespace zm::locker
