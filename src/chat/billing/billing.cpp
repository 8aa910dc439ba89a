#include "chat/billing/billing.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "chat/loftravaults/loftravaults.hpp"
#include "chatnovka/ai.hpp"
#include "config/config.hpp"
#include "locations/durable.hpp"
#include "utils/utils.hpp"
#include "wallets/walletlock.hpp"
#include "worker/worker.hpp"

namespace zm::chat::billing {

namespace {

constexpr uint64_t kCoin = 100'000'000;

std::mutex ledgerMu;      // makes each CheckBalance, AddTokens, SaveBalance and Update whole
Balance CurrentBalance;   // under ledgerMu
bool unwritten = false;   // the counts in memory differ from the file (a write failed)

void Pad(std::vector<int64_t>& v) {
  if (v.size() < kServers) v.resize(kServers, 0);
}

int64_t Sum(const std::vector<int64_t>& v) {
  int64_t s = 0;
  for (int64_t c : v) {
    // A count read from the file can be anything: the sum saturates instead of wrapping.
    if (__builtin_add_overflow(s, c, &s)) s = c > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return s;
}

// Encodes and writes the ledger; a failure leaves the ledger marked unwritten.
Result<> Write(const Context& ctx) {
  const auto& L = logger::L(ctx);
  std::string text;
  try {
    text = ToJson(CurrentBalance).dump();
  } catch (const std::exception& e) {
    L.Warnf("Failed to marshal tokens: {}", e.what());
    unwritten = true;
    return Fail(4100, fmt::format("Failed to marshal tokens: {}", e.what()));
  }
  Result<> w = durable::WriteFileAtomic(LedgerPath(), text, 0644);
  if (!w) {
    L.Warnf("Failed to update tokens: {}", w.error().Message);
    unwritten = true;
    return w;
  }
  unwritten = false;
  return {};
}

// The counts from the file; warnings leave them at zero.
std::vector<int64_t> ReadCounts(const Context& ctx) {
  std::ifstream f(LedgerPath(), std::ios::binary);
  if (!f) {
    logger::L(ctx).Warnf("Failed to read balance file: open {}: {}", LedgerPath(), std::strerror(errno));
    return std::vector<int64_t>(kServers, 0);
  }
  std::stringstream ss;
  ss << f.rdbuf();
  return ParseLedger(ctx, ss.str());
}

Result<> UpdateLocked(const Context& ctx) {
  const auto& L = logger::L(ctx);
  L.Debug("Reading balance");
  // Memory stays authoritative until what it holds is on disk.
  if (unwritten) (void)Write(ctx);
  if (!unwritten) CurrentBalance.TokensUsed = ReadCounts(ctx);
  auto w = wallets::Load(ctx, wallets::DEFAULT_WALLET, true);
  if (!w) {
    L.Warnf("Failed to get wallet balance: {}", w.error().Message);
    return Fail(w.error());
  }
  CurrentBalance.Wallet = std::move(*w);
  L.Debugf("ChatBalance {}", utils::GetBalanceFloat(CurrentBalance.Wallet->Balance));
  for (size_t i = 0; i < CurrentBalance.TokensUsed.size(); i++)
    L.Debugf("R{} used tokens {}", i, CurrentBalance.TokensUsed[i]);
  CurrentBalance.TotalTokensUsed = Sum(CurrentBalance.TokensUsed);
  return {};
}

Result<> Pay(const Context& ctx, uint8_t coinType, int r) {
  const auto& L = logger::L(ctx);
  const int64_t debt = CurrentBalance.TotalTokensUsed;
  L.Infof("Paying to NOVKA Chat {}. Used Tokens {}", debt, CurrentBalance.TokensUsed);
  if (!CurrentBalance.Wallet) {
    L.Warnf("Wallet is not defined");
    return Fail(4100, "Pay wallet is not loaded");
  }
  const uint64_t amount = static_cast<uint64_t>(debt) * kCoin;  // debt in 10 .. balance / 10^8
  // The coins move: the wallet is held for the whole payment, and read again under its lock so
  // that no coin another operation moved meanwhile is picked.
  const auto lock = wallets::LockWallet(*CurrentBalance.Wallet);
  auto fresh = wallets::Load(ctx, CurrentBalance.Wallet->Name, true);
  if (!fresh) {
    L.Errorf("Failed to read coins: {}", fresh.error().Message);
    return Fail(fresh.error());
  }
  CurrentBalance.Wallet = std::move(*fresh);
  wallets::Wallet& w = *CurrentBalance.Wallet;
  worker::Worker wk;
  auto picked = wk.GetCoinsToDealWith(ctx, w, amount);
  if (!picked) {
    L.Errorf("Failed to pick coins to store: {}", picked.error().Message);
    return Fail(picked.error());
  }
  L.Debugf("Got {} coins to pay", picked->size());
  for (const auto& c : *picked) L.Debugf("Picked coin d {:x}, sn {}, value {}", c.Denomination, c.Sn, c.GetValue());
  // One request carries at most this many coin bodies.
  if (picked->size() > chatnovka::kMaxAIPayCoins) {
    L.Errorf("Too many coins to pay: {}", picked->size());
    return Fail(4100, fmt::format("Too many coins to pay at once: {}. The most is {}", picked->size(),
                                  chatnovka::kMaxAIPayCoins));
  }
  auto id = loftravaults::GetMyIDCoin(ctx);
  if (!id) {
    L.Errorf("Failed to get my ID coin: {}", id.error().Message());
    return Fail(id.error().AsProgramError());
  }
  if (auto p = chatnovka::AIPay(ctx, r, *id, *picked, coinType); !p) {
    L.Errorf("Failed to pay: {}", p.error().Message);
    return p;
  }
  (void)BatchFunction(ctx, *picked);
  if (auto t = w.AppendNewTransaction(ctx, amount, kPayType, kPayType, w.Name, *picked, true); !t)
    L.Warnf("Failed to save transaction: {}", t.error().Message);
  for (auto& c : CurrentBalance.TokensUsed) c = 0;
  (void)Write(ctx);
  L.Debug("Paid");
  return {};
}

}  // namespace

nlohmann::ordered_json ToJson(const Balance& b) {
  nlohmann::ordered_json j;
  j["total_tokens_used"] = b.TotalTokensUsed;
  j["tokens_used"] = b.TokensUsed;  // an empty list stays []
  return j;
}

std::vector<int64_t> ParseLedger(const Context& ctx, std::string_view text) {
  const auto& L = logger::L(ctx);
  std::vector<int64_t> counts(kServers, 0);
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    L.Warnf("Failed to parse balance file: {}", "not a JSON object");
    return counts;
  }
  if (!j.contains("tokens_used")) return counts;
  const auto& t = j["tokens_used"];
  if (t.is_null()) return {};
  if (!t.is_array()) {
    L.Warnf("Failed to parse balance file: {}", "tokens_used is not a list");
    return counts;
  }
  std::vector<int64_t> read;
  for (const auto& v : t) {
    if (!v.is_number_integer()) {
      L.Warnf("Failed to parse balance file: {}", "a count is not an integer");
      return counts;
    }
    // A count past the signed range (written by hand or by another program) is held at its
    // largest value, as additions that overflow are, instead of wrapping to a negative one.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      read.push_back(std::numeric_limits<int64_t>::max());
    else
      read.push_back(v.get<int64_t>());
  }
  // A shorter list is padded, so every server has a count; null and [] stay empty (refused).
  if (!read.empty()) Pad(read);
  return read;
}

std::string LedgerPath() { return config::ROOT_PATH.load() + "/" + kLedgerFile; }

Result<> Update(const Context& ctx) {
  std::lock_guard g(ledgerMu);
  return UpdateLocked(ctx);
}

bool CheckBalance(const Context& ctx, int r) {
  const auto& L = logger::L(ctx);
  std::lock_guard g(ledgerMu);
  L.Debug("Checking wallet balance");
  if (auto u = UpdateLocked(ctx); !u) {
    L.Errorf("Failed to update local balance: {}", u.error().Message);
    return false;
  }
  const int64_t debt = CurrentBalance.TotalTokensUsed;
  const uint64_t balance = CurrentBalance.Wallet->Balance;
  L.Debugf("Current usage {}, balance {}", debt, balance);
  if (CurrentBalance.TokensUsed.empty()) {
    L.Errorf("Failed to read balance");
    return false;
  }
  if (debt < kMaxDebt) {
    L.Debugf("Total debt is {} tokens", debt);
    return true;
  }
  if (static_cast<uint64_t>(debt) > balance / kCoin) {
    L.Errorf("Total debt is {} tokens. It exceeds the maximum allowed debt", debt);
    return false;
  }
  L.Debug("Doin payment");
  if (auto p = Pay(ctx, chatnovka::kPayCoinTypeOwn, r); !p) {
    L.Errorf("Failed to pay to R{}: {}", r, p.error().Message);
    return false;
  }
  L.Debug("Payment completed");
  return true;
}

Result<> BatchFunction(const Context& ctx, std::vector<zelmark::Zelmark>& coins) {
  const auto& L = logger::L(ctx);
  L.Debug("Calling batch function for store");
  if (!CurrentBalance.Wallet) {
    L.Warnf("Wallet is not defined");
    return Fail(4100, "Pay wallet is not loaded");
  }
  const auto& w = *CurrentBalance.Wallet;
  std::vector<zelmark::Zelmark> sent;
  for (auto& c : coins) {
    int passes = 0;
    for (int s : c.Statuses) passes += s == zelmark::StatusPass;
    if (passes >= 14) {
      sent.push_back(c);
      continue;
    }
    if (auto u = w.UpdateStatus(ctx, std::span<zelmark::Zelmark>(&c, 1)); !u)
      L.Errorf("Failed to update coin: {}", u.error().Message);
  }
  if (!sent.empty())
    if (auto m = worker::MoveToSent(ctx, w, sent); !m) L.Errorf("Failed to move coin to Sent: {}", m.error().Message);
  return {};
}

Result<> AddTokens(const Context& ctx, uint32_t sn, int r, uint32_t n) {
  const auto& L = logger::L(ctx);
  std::lock_guard g(ledgerMu);
  L.Debugf("Adding {} tokens (sn {})", n, sn);
  if (r < 0 || r >= kServers) return Fail(4100, fmt::format("Invalid server index {}", r));
  Pad(CurrentBalance.TokensUsed);
  auto& c = CurrentBalance.TokensUsed[static_cast<size_t>(r)];
  if (__builtin_add_overflow(c, int64_t{n}, &c)) c = std::numeric_limits<int64_t>::max();
  if (auto w = Write(ctx); !w) return w;
  (void)UpdateLocked(ctx);
  return {};
}

Result<> SaveBalance(const Context& ctx, int64_t amount) {
  const auto& L = logger::L(ctx);
  std::lock_guard g(ledgerMu);
  L.Debug("Saving old zm");
  // No coin of the Default wallet moves here (the paid coins came from the older wallets), so its
  // transaction log gets no line: a line without coins would throw its running balance off.
  const uint64_t paid = amount > 0 ? static_cast<uint64_t>(amount) : 0;
  // One token per whole coin paid, a part of a coin counting as a whole one, off server 0's count.
  Pad(CurrentBalance.TokensUsed);
  const int64_t tokens = static_cast<int64_t>(paid / kCoin + (paid % kCoin != 0));
  auto& c = CurrentBalance.TokensUsed[0];
  if (__builtin_sub_overflow(c, tokens, &c)) c = std::numeric_limits<int64_t>::min();
  (void)Write(ctx);
  L.Debug("Paid");
  return {};
}

Balance Current() {
  std::lock_guard g(ledgerMu);
  Balance b;
  b.TotalTokensUsed = CurrentBalance.TotalTokensUsed;
  b.TokensUsed = CurrentBalance.TokensUsed;
  return b;
}

void ResetForTests() {
  std::lock_guard g(ledgerMu);
  CurrentBalance = Balance{};
  unwritten = false;
}


}  // namespace zm::chat::billing
