// The import's answer: its amounts, the coins' pown results held packed until its end, and its
// JSON text written coin by coin.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "novka/batch.hpp"
#include "tasks/jsontext.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::importer {

using tasks::Json;

// The grade words of a pown result, in the order of the grades, and "?" for any other.
inline constexpr std::string_view kGradeWords[] = {"Unknown", "Authentic", "Fracked", "Counterfeit", "Limbo", "?"};

// Amounts in whole coins.
struct ImportResult {
  double Total = 0;
  double Authentic = 0;
  double Fracked = 0;
  double Limbo = 0;
  double Counterfeit = 0;
  double Unknown = 0;
  double WrongType = 0;
  double AlreadyExists = 0;
  std::optional<std::vector<novka::CoinOutput>> Coins;
  // Coins that could not be filed by grade: "denomination:serial (folder): reason". Written only
  // when there are some.
  std::vector<std::string> NotFiled;
};
void to_json(Json& j, const ImportResult& r);
// The result's amounts, the first fields of its JSON form.
Json Totals(const ImportResult& r);

struct ImportResponse {
  std::optional<ImportResult> PownResults;
  std::string ReceiptID;
};
void to_json(Json& j, const ImportResponse& r);
// The coins' pown results of an import held compactly until its end: 32 bytes a coin instead of
// a record with two texts. Gives back exactly the results it was given, in order.
class CoinResults {
 public:
  void Reserve(size_t n) { packed_.reserve(n); }
  void Add(novka::CoinOutput&& c);
  size_t Size() const { return packed_.size(); }
  novka::CoinOutput At(size_t i) const;

 private:
  struct Packed {
    uint32_t Sn = 0;
    uint8_t Denomination = 0;
    uint8_t Result = 0;  // index of the grade word, or kOther: the result is in other_
    std::array<char, zelmark::TOTAL_NOVKAS> Pown{};
  };
  static constexpr uint8_t kOther = 0xff;
  std::vector<Packed> packed_;
  std::map<size_t, novka::CoinOutput> other_;  // results of another form than the pown gives
};

// The answer's text, byte for byte Dump of its JSON form, written coin by coin without building
// the tree. `ImportResultText` is the "pown_results" value alone; the form with `coins` writes
// those in place of r.Coins (none: null).
std::string ImportResultText(const ImportResult& r);
std::string ImportResultText(const ImportResult& r, const CoinResults* coins);
std::string ImportResponseText(const ImportResponse& r);
// The answer's text around its result's text ("null" for none).
std::string ResponseText(std::string result, const std::string& receipt);

}  // namespace zm::importer
