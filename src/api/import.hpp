// POST /api/v1/import: coins read from files on the local disk or inline base64 data are decoded,
// the coins the wallet already holds dropped, and the rest renewed by the coin servers (pown) and
// filed by grade batch after batch; coins of an older generation are converted instead. The kind
// "suspect" takes up the coins that an interrupted import left in the wallet's Suspect folder.
// Runs as a task: the handler answers the task record at once.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/http.hpp"
#include "api/json.hpp"
#include "api/parent.hpp"
#include "api/validation.hpp"
#include "convert/convert.hpp"
#include "convert/filing.hpp"
#include "convert/servers.hpp"
#include "novka/batch.hpp"
#include "tasks/tasks.hpp"
#include "wallets/wallets.hpp"

namespace zm::api {

struct ImportItem {
  std::string Type;  // "file", "inline" or "suspect"
  std::string Data;
};
Result<> FromJson(ObjectReader& r, ImportItem& i);
// The rules of one item, under the keys "type" and "data".
void ValidateImportItem(const ImportItem& i, ValidationErrors& v);

struct ImportRequest {
  std::string Name;
  std::vector<ImportItem> Items;
  std::string Tag;
  Result<> Validate() const;
};
Result<> FromJson(ObjectReader& r, ImportRequest& q);
// The same outcome as DecodeJson<ImportRequest>(body) (the request, or the same error), read
// straight from the text without building its JSON tree.
Result<ImportRequest> DecodeImportRequest(std::string_view body);

// Standard base64 with padding, at least one group of four characters.
bool IsBase64(std::string_view s);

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

// (denomination, serial number) of a coin.
using CoinKey = std::pair<uint8_t, uint32_t>;
// The coins whose files lie in the given folders of the wallet, by denomination and serial number.
Result<std::set<CoinKey>> HeldCoins(const Context& ctx, const wallets::Wallet& w,
                                    std::initializer_list<const char*> folders);

// An item of an import once read and checked: the item, its source file (empty for an inline
// item) and the end of its coins among all the request's coins.
struct ImportSource {
  ImportItem* item = nullptr;
  bool file = false;
  size_t end = 0;
};
// A coin of the request known by its identity and value.
struct CoinId {
  uint8_t Denomination = 0;
  uint32_t Sn = 0;
  uint64_t Value = 0;
};
// What an import keeps of a coin saved in Suspect until its batch is powned: its file's name and
// the fields of its record that the file does not hold.
struct SuspectRef {
  uint32_t Sn = 0;
  uint8_t Denomination = 0;
  bool OwnPownString = false;  // PownString differs from the statuses' letters
  std::array<uint8_t, zelmark::TOTAL_NOVKAS> Statuses{};
  int64_t Price = 0;
  // The texts, held only for the few coins that have them (a coin to import has none).
  struct Texts {
    std::string GroupName;
    std::string PownString;  // only when OwnPownString
  };
  std::shared_ptr<const Texts> texts;
  static SuspectRef Of(const zelmark::Zelmark& c);
  // Gives a record read from the file those fields back, with its folder and file name.
  void Restore(zelmark::Zelmark& c) const;
  // The coin's file name in Suspect.
  std::string Name() const;
};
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

// The points of an import at which the test seam can stop it as a crash would.
enum class ImportStep {
  SuspectSaved,  // the coins are in Suspect, the source files still in place
  SourcesMoved,  // the source files are in Imported, nothing sent yet
};

class ImportCall : public Parent, public tasks::Runnable {
 public:
  ImportRequest Args;
  std::optional<wallets::Wallet> Wallet;
  tasks::TaskPtr Task;
  convert::Servers servers = convert::DefaultServers();
  // Test seam: an error ends the import at that step, leaving the files as they stand.
  std::function<Result<>(ImportStep)> importFault;

  void Run(const Context& ctx) override;
  void ImportLeftOvers(const Context& ctx, wallets::Wallet& w);
  // Files one graded batch; a coin that cannot be filed is recorded, the rest still filed, and
  // the failure returned to the pown walk.
  Result<> BatchFunction(const Context& ctx, std::vector<zelmark::Zelmark>& coins);

  // The coins not filed so far.
  const std::vector<convert::NotFiled>& NotFiledCoins() const { return notFiled_; }

 private:
  // The import of current coins, one pown batch at a time.
  void importStreamed(const Context& ctx, std::vector<ImportSource> sources, std::vector<CoinId> ids);
  void setSteps(int64_t n) const;
  // The task's result: the answer's text (see ImportResponseText).
  void sendAnswer(const ImportResponse& r) const;
  Result<> fault(ImportStep s) const { return importFault ? importFault(s) : Result<>{}; }
  std::vector<convert::NotFiled> notFiled_;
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

void ImportReq(const Request& r, Reply& w);

}  // namespace zm::api
