// The billing of AI use: a token ledger of one count per chat server, kept in memory and in
// ".versions" in the data root. Every finished AI answer adds a token; before a prompt, a debt
// (the sum of the counts) of 10 or more is paid first, one whole coin of the Default wallet per
// token, to the server chosen for the prompt, and the counts start again from zero. The migration
// of older wallets credits the ledger.
//
// One mutex makes each CheckBalance (reload, decision, payment, write), AddTokens and
// SaveBalance whole, so two prompts never pay one debt twice and no token is lost to a payment.
// When a write of the file fails, the ledger in memory stays authoritative: every later reload
// first writes it again and reads nothing back until a write succeeds, so a paid debt is never
// read back unpaid.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "perror/perror.hpp"
#include "wallets/wallets.hpp"

namespace zm::chat::billing {

inline constexpr int kServers = 25;
// From this debt on, a prompt pays first.
inline constexpr int64_t kMaxDebt = 10;
inline constexpr const char* kLedgerFile = ".versions";
inline constexpr const char* kPayType = "ChatPay";

struct Balance {
  int64_t TotalTokensUsed = 0;
  std::vector<int64_t> TokensUsed;
  std::optional<wallets::Wallet> Wallet;
};
// {"total_tokens_used":N,"tokens_used":[...]}
nlohmann::ordered_json ToJson(const Balance& b);

// Reloads the counts from the file, loads the Default wallet, recomputes the debt.
Result<> Update(const Context& ctx);
// True when a prompt to server r may be posted: reloads, then pays a debt of 10 or more to r.
bool CheckBalance(const Context& ctx, int r);
// Adds n tokens to server r's count and writes the file (its failure returned), then reloads.
Result<> AddTokens(const Context& ctx, uint32_t sn, int r, uint32_t n);
// Credits count 0 with the amount in base units as tokens, one per whole coin and a part of a coin
// as a whole one. The Default wallet's transaction log is left alone: none of its coins moved.
// Never fails.
Result<> SaveBalance(const Context& ctx, int64_t amount);
// Files the paid coins of the loaded wallet: 14 or more passes into Sent, others by grade. The
// caller holds the wallet's lock.
Result<> BatchFunction(const Context& ctx, std::vector<zelmark::Zelmark>& coins);

// A copy of the ledger as it stands (the wallet left out).
Balance Current();
// The counts of a ledger file's text: its "tokens_used", padded to 25 counts; none for null or
// []; 25 zeros (and a warning) for a text that holds no such list of integers.
std::vector<int64_t> ParseLedger(const Context& ctx, std::string_view text);
// ROOT_PATH "/.versions".
std::string LedgerPath();

// ---- Seams for tests ----
// Forgets the ledger in memory (no counts, no wallet, nothing unwritten).
void ResetForTests();

}  // namespace zm::chat::billing
