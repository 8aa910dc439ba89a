// The import's transactions: one line per coin (serial number, denomination, pown letters, grade
// word), the amount counted from the coins that passed on 14 or more servers and were filed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "convert/filing.hpp"
#include "importer/answer.hpp"
#include "logger/logger.hpp"
#include "novka/batch.hpp"
#include "wallets/wallets.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::importer {

// The number of servers that passed the coin.
int PassCount(const zelmark::Zelmark& c);

// What an import keeps of a coin once its batch is powned and filed: its line of the transaction.
struct RecordedCoin {
  uint8_t Denomination = 0;
  uint32_t Sn = 0;
  uint64_t Value = 0;
  int Passes = 0;
  int Grade = 0;
  std::string PownString;
  std::string GradeText;
  static RecordedCoin Of(const zelmark::Zelmark& c);
  // The same from a coin's pown result (its grade word and letters), whose texts it takes.
  static RecordedCoin Of(novka::CoinOutput&& c);
};

// The import transaction over the coins (amount: the value of the coins with 14 or more passes
// that were filed; those in notFiled still lie in Suspect and are credited by the import that
// files them); the receipt id is returned whether or not it could be saved.
std::string AppendTransaction(const Context& ctx, const std::string& tag, wallets::Wallet& w,
                              std::span<const zelmark::Zelmark> coins, const std::string& from = "Deposit Files",
                              const std::vector<convert::NotFiled>& notFiled = {});
// The same over the coins' recorded results.
std::string AppendRecordedTransaction(const Context& ctx, const std::string& tag, wallets::Wallet& w,
                                      std::span<const RecordedCoin> coins, const std::string& from,
                                      const std::vector<convert::NotFiled>& notFiled);
// The same over the coins' pown results.
std::string AppendRecordedTransaction(const Context& ctx, const std::string& tag, wallets::Wallet& w,
                                      const CoinResults& coins, const std::string& from,
                                      const std::vector<convert::NotFiled>& notFiled);
void AppendConversionTransaction(const Context& ctx, const std::string& message, wallets::Wallet& w,
                                 std::span<const zelmark::Zelmark> coins);

}  // namespace zm::importer
