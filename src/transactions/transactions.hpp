// The entries of a wallet's transaction log (transactions.csv) and its receipts (Receipts/<id>.txt):
// the records, and the text form of a log line and a receipt line. The wallet record appends,
// loads and reconciles them (wallets/transactions.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zm::transactions {

using TimePoint = std::chrono::system_clock::time_point;

struct TransactionDetail {
  uint32_t Sn = 0;
  uint8_t Denomination = 0;
  std::string PownString;
  std::string Result;
  nlohmann::ordered_json ToJson() const;
};

struct Transaction {
  uint64_t Amount = 0;
  double AmountFloat = 0;
  std::string Message;
  std::string Type;
  std::string From;
  TimePoint Datetime{};
  std::string ReceiptID;
  // Entries read back from the log carry none (null); a new entry starts with an empty list.
  std::optional<std::vector<TransactionDetail>> Details;
  uint64_t RunningBalance = 0;
  double RunningBalanceFloat = 0;
  bool Negative = false;

  void AddDetail(uint8_t denomination, uint32_t sn, std::string pown, std::string result);
  nlohmann::ordered_json ToJson() const;
};

struct GetReceiptOutput {
  int TotalCoins = 0;
  int TotalAuthentic = 0;
  int TotalFracked = 0;
  int TotalCounterfeit = 0;
  int TotalLimbo = 0;
  TimePoint Datetime{};
  std::vector<TransactionDetail> TransactionDetails;
  nlohmann::ordered_json ToJson() const;
};

// A new entry stamped now, AmountFloat computed, no details yet (an empty list).
Transaction New(uint64_t amount, std::string message, std::string type, std::string from, std::string receiptID);

// RFC 3339 in local time, fractional seconds only when the time has them.
std::string FormatDatetime(TimePoint t);

// A text field of a log line: "\" -> "\\", "," -> "\,", CR and LF -> " ".
std::string EscapeField(std::string_view s);
// Splits a log line at the commas that are not escaped and undoes the escapes ("\\" and "\,");
// a backslash before any other character stays as it is.
std::vector<std::string> SplitLine(std::string_view line);
// The 7-field line of an entry, "\n" included.
std::string FormatLine(const Transaction& t);
// An entry from a line of 6 or 7 (or more) fields; none for 5 or fewer.
std::optional<Transaction> ParseLine(std::string_view line);
// The receipt file of an entry: "sn,denomination,pown,result\n" per detail.
std::string FormatReceipt(const Transaction& t);
// A receipt id that may name a file: 32 hex digits, or "-".
bool IsValidReceiptID(std::string_view id);

}  // namespace zm::transactions
