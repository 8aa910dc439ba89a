/*
 * Converts wallet entries between memory, log lines, receipt text and JSON, with no shared state
 * and no file access. A new entry comes from New, gains its coins through AddDetail, and is
 * written by FormatLine and FormatReceipt. The log line carries neither the coins nor the running
 * balance, so an entry from ParseLine has no details and a balance of 0. FormatLine and ParseLine
 * must agree on field order, and EscapeField and SplitLine on the escapes.
 */
#include "transactions/transactions.hpp"

#include <algorithm>

#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "utils/utils.hpp"

namespace zm::transactions {

namespace {

template <class T>
T Num(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number that fits: "", "12x", " 12" and an overflow all give 0, as
  // does "-5" for an unsigned type.
  if (ec != std::errc() || p != s.data() + s.size()) return T{};
  return v;
}

}  // namespace

nlohmann::ordered_json TransactionDetail::ToJson() const {
  return {{"sn", Sn}, {"denomination", Denomination}, {"pownstring", PownString}, {"result", Result}};
}

void Transaction::AddDetail(uint8_t denomination, uint32_t sn, std::string pown, std::string result) {
  if (!Details) Details.emplace();
  // The record holds the serial number first, the reverse of the parameter order.
  Details->push_back({sn, denomination, std::move(pown), std::move(result)});
}

std::string FormatDatetime(TimePoint t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast cuts toward zero, which for times before 1970 lands after t. Half a second before the
  // epoch gives 0, stepped back to -1 so that the fraction is a positive 500000000.
  if (secs > t) secs -= seconds(1);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns is "005000000", trimmed to
    // ".005".
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that division and remainder stay positive: -12600 seconds gives
  // "-03:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

nlohmann::ordered_json Transaction::ToJson() const {
  nlohmann::ordered_json j;
  j["amount"] = AmountFloat;
  j["message"] = Message;
  j["type"] = Type;
  j["from"] = From;
  j["datetime"] = FormatDatetime(Datetime);
  j["receiptid"] = ReceiptID;
  // Readers can tell an entry without details (null) from one with an empty list ([]).
  if (Details) {
    j["details"] = nlohmann::ordered_json::array();
    for (const auto& d : *Details) j["details"].push_back(d.ToJson());
  } else {
    j["details"] = nullptr;
  }
  j["running_balance"] = RunningBalanceFloat;
  j["negative"] = Negative;
  return j;
}

nlohmann::ordered_json GetReceiptOutput::ToJson() const {
  nlohmann::ordered_json j;
  j["total_coins"] = TotalCoins;
  j["total_authentic"] = TotalAuthentic;
  j["total_fracked"] = TotalFracked;
  j["total_counterfeit"] = TotalCounterfeit;
  j["total_limbo"] = TotalLimbo;
  j["datetime"] = FormatDatetime(Datetime);
  j["transactions"] = nlohmann::ordered_json::array();
  for (const auto& d : TransactionDetails) j["transactions"].push_back(d.ToJson());
  return j;
}

Transaction New(uint64_t amount, std::string message, std::string type, std::string from, std::string receiptID) {
  Transaction t;
  t.Amount = amount;
  t.AmountFloat = utils::GetBalanceFloat(amount);
  t.Message = std::move(message);
  t.Type = std::move(type);
  t.From = std::move(from);
  t.Datetime = std::chrono::system_clock::now();
  t.ReceiptID = std::move(receiptID);
  t.Details.emplace();
  return t;
}

std::string EscapeField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The backslash is escaped too; otherwise a field ending in one would swallow the comma after
    // it. Line breaks become spaces because an entry is one line, and SplitLine cannot bring them
    // back.
    if (c == '\\') out += "\\\\";
    else if (c == ',') out += "\\,";
    else if (c == '\r' || c == '\n') out += ' ';
    else out += c;
  }
  return out;
}

std::vector<std::string> SplitLine(std::string_view line) {
  // Starting with one field keeps back() valid and makes an empty line one empty field. The text
  // a\,b,c splits into "a,b" and "c".
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size() && (line[i + 1] == ',' || line[i + 1] == '\\')) {
      fields.back() += line[++i];
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::string FormatLine(const Transaction& t) {
  // Whole seconds only; the fraction of the time is lost in the log.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.Datetime.time_since_epoch()).count();
  return fmt::format("{},{},{},{},{},{},{}\n", EscapeField(t.Message), secs, t.Amount, EscapeField(t.ReceiptID),
                     EscapeField(t.Type), EscapeField(t.From), t.Negative ? "1" : "0");
}

std::optional<Transaction> ParseLine(std::string_view line) {
  // With a CRLF ending, the sign field would be "1\r", which Num reads as 0, turning a negative
  // entry positive.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto f = SplitLine(line);
  if (f.size() <= 5) return std::nullopt;
  Transaction t;
  t.Message = f[0];
  // A time the clock cannot hold (a damaged line) is clamped to its range instead of overflowing.
  using Clock = std::chrono::system_clock;
  const int64_t maxSecs = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  const int64_t secs = std::clamp<int64_t>(Num<int64_t>(f[1]), -maxSecs, maxSecs);
  t.Datetime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs)));
  t.Amount = Num<uint64_t>(f[2]);
  // Computed again from the whole amount, since the log does not store the decimal form.
  t.AmountFloat = utils::GetBalanceFloat(t.Amount);
  t.ReceiptID = f[3];
  t.Type = f[4];
  // Six fields: the older form without "from". Seven or more (an older writer left a comma
  // unescaped in type or from): from is field 6 and the sign is the last field.
  if (f.size() == 6) {
    t.Negative = Num<int64_t>(f[5]) != 0;
  } else {
    t.From = f[5];
    // Fields ending in ty,pe,x,1 after the receipt id give type "ty", from "pe" and a negative
    // sign; "x" is dropped.
    t.Negative = Num<int64_t>(f.back()) != 0;
  }
  return t;
}

std::string FormatReceipt(const Transaction& t) {
  std::string out;
  // An entry without details gives an empty text.
  if (t.Details)
    for (const auto& d : *t.Details)
      out += fmt::format("{},{},{},{}\n", d.Sn, d.Denomination, d.PownString, d.Result);
  return out;
}

bool IsValidReceiptID(std::string_view id) {
  if (id == "-") return true;
  // Neither accepted form can contain a slash or a dot, so an id cannot lead a file path into
  // another folder.
  if (id.size() != 32) return false;
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace zm::transactions
