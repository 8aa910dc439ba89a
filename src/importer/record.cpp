/*
 * Turns coins, or their packed pown results, into one transaction appended to a wallet. Both forms
 * become RecordedCoin values, from which MakeTransaction writes one detail per coin in the order
 * given and sums the amount. The import's entry points meet in AppendImportTransaction, while the
 * conversion builds an uncounted transaction of its own. A failed append is logged as a warning
 * and does not reach the caller as an error.
 */
#include "importer/record.hpp"

#include <algorithm>
#include <set>

#include "importer/waiting.hpp"
#include "transactions/transactions.hpp"
#include "utils/utils.hpp"

namespace zm::importer {

using zelmark::Zelmark;

int PassCount(const Zelmark& c) {
  int n = 0;
  for (int s : c.Statuses) n += s == zelmark::StatusPass ? 1 : 0;
  return n;
}

RecordedCoin RecordedCoin::Of(const Zelmark& c) {
  return RecordedCoin{c.Denomination, c.Sn,       c.GetValue(), PassCount(c), c.GetGradeStatus(),
                      c.GetPownString(), c.GetGradeStatusString()};
}

RecordedCoin RecordedCoin::Of(novka::CoinOutput&& c) {
  // A result that matches none of the words, "?" included, keeps this grade. The index found is
  // the grade itself ("Fracked" gives 2), so kGradeWords must stay in grade order.
  int grade = zelmark::GradeUnknown;
  for (int g = 0; g < 5; g++)  // the grade words, not "?"
    if (c.Result == kGradeWords[g]) grade = g;
  // Counted while the letters are still here, since the return below moves the text out.
  const int passes = static_cast<int>(std::count(c.PownString.begin(), c.PownString.end(), 'p'));
  return RecordedCoin{c.Denomination, c.Sn, zelmark::GetBalancePartByDenominationCode(c.Denomination), passes, grade,
                      std::move(c.PownString), std::move(c.Result)};
}

namespace {

std::vector<RecordedCoin> Recorded(std::span<const Zelmark> coins) {
  std::vector<RecordedCoin> out;
  out.reserve(coins.size());
  for (const auto& c : coins) out.push_back(RecordedCoin::Of(c));
  return out;
}

// The transaction over n coins, line(i) giving coin i's line.
template <class Line>
transactions::Transaction MakeTransaction(const Context& ctx, const std::string& message, const std::string& type,
                                          const std::string& from, size_t n, Line line, bool count,
                                          const std::vector<convert::NotFiled>& notFiled, std::string& receipt) {
  // Keyed by denomination and serial number together, as a serial number alone does not identify a
  // coin here.
  std::set<CoinKey> unfiled;
  for (const auto& n : notFiled) unfiled.emplace(n.Denomination, n.Sn);
  auto rid = utils::GenerateHex(16);
  // An empty receipt tells the callers that no id could be generated, and they then append
  // nothing.
  receipt = rid ? *rid : std::string();
  auto t = transactions::New(0, message, type, from, receipt);
  uint64_t amount = 0;
  t.Details->reserve(n);
  for (size_t i = 0; i < n; i++) {
    // The line is the loop's own value, so its texts can be moved into the detail; the log call
    // has to come before that move.
    RecordedCoin c = line(i);
    // With count set, a filed coin of 14 passes adds its value, while one of 13 passes, or one
    // listed in notFiled, adds nothing but still gets its detail.
    if (count && c.Passes >= 14 && !unfiled.contains(CoinKey{c.Denomination, c.Sn})) amount += c.Value;
    logger::L(ctx).Debugf("zm status={} status(num)={}", c.GradeText, c.Grade);
    t.AddDetail(c.Denomination, c.Sn, std::move(c.PownString), std::move(c.GradeText));
  }
  t.Amount = amount;
  t.AmountFloat = utils::GetBalanceFloat(amount);
  return t;
}

// Appends an import's transaction over n coins (see MakeTransaction); returns its receipt id.
template <class Line>
std::string AppendImportTransaction(const Context& ctx, const std::string& tag, wallets::Wallet& w, size_t n,
                                    Line line, const std::string& from,
                                    const std::vector<convert::NotFiled>& notFiled) {
  std::string receipt;
  auto t = MakeTransaction(ctx, tag, "Import", from, n, line, true, notFiled, receipt);
  if (receipt.empty()) {
    logger::L(ctx).Warnf("Failed to save transaction for wallet {}:{}", w.Name, "no receipt id");
    return receipt;
  }
  if (auto r = w.AppendTransaction(ctx, t); !r)
    logger::L(ctx).Warnf("Failed to save transaction for wallet {}:{}", w.Name, r.error().Message);
  return receipt;
}
}  // namespace

std::string AppendRecordedTransaction(const Context& ctx, const std::string& tag, wallets::Wallet& w,
                                      std::span<const RecordedCoin> coins, const std::string& from,
                                      const std::vector<convert::NotFiled>& notFiled) {
  // The lambda returns a copy, which keeps the caller's coins intact when MakeTransaction moves
  // the texts out.
  return AppendImportTransaction(ctx, tag, w, coins.size(), [&](size_t i) { return coins[i]; }, from, notFiled);
}

std::string AppendRecordedTransaction(const Context& ctx, const std::string& tag, wallets::Wallet& w,
                                      const CoinResults& coins, const std::string& from,
                                      const std::vector<convert::NotFiled>& notFiled) {
  // Each result is unpacked only when its line is written, so the full records never exist all at
  // once beside the packed ones.
  return AppendImportTransaction(
      ctx, tag, w, coins.Size(), [&](size_t i) { return RecordedCoin::Of(coins.At(i)); }, from, notFiled);
}

std::string AppendTransaction(const Context& ctx, const std::string& tag, wallets::Wallet& w,
                              std::span<const Zelmark> coins, const std::string& from,
                              const std::vector<convert::NotFiled>& notFiled) {
  // The temporary list lives until the call returns, which is as long as the span over it is used.
  return AppendRecordedTransaction(ctx, tag, w, Recorded(coins), from, notFiled);
}

void AppendConversionTransaction(const Context& ctx, const std::string& message, wallets::Wallet& w,
                                 std::span<const Zelmark> coins) {
  std::string receipt;
  const auto lines = Recorded(coins);
  // Counting is off, so the amount stays 0 whatever the coins' grades.
  auto t = MakeTransaction(ctx, message, "Conversion", "Files", lines.size(), [&](size_t i) { return lines[i]; },
                           false, {}, receipt);
  if (receipt.empty()) return;
  if (auto r = w.AppendTransaction(ctx, t); !r)
    logger::L(ctx).Warnf("Failed to save transaction for wallet {}:{}", w.Name, r.error().Message);
}

}  // namespace zm::importer
