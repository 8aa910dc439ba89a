// The import brings coins into a wallet: coins read from files on the local disk or inline data
// are decoded, the coins the wallet already holds dropped, and the rest renewed by the coin
// servers (pown) and filed by grade batch after batch; coins of an older generation are converted
// instead. The kind "suspect" takes up the coins that an interrupted import left in Suspect.
// The durable steps, in this order, so that a crash at any point leaves every coin findable:
//   1. every item is read and checked whole; nothing moves before;
//   2. the kept coins are written to Suspect with their proposed numbers, one pown batch at a
//      time, each batch durable before the next;
//   3. only then do the source files move into Imported;
//   4. each batch is powned from its Suspect files and filed by grade: the files rewritten in
//      Suspect with the servers' numbers, made durable together, then renamed into their folders;
//   5. the transaction is appended and the answer sent.
// Coins of an older generation are converted after step 3 (the conversion writes its new coins
// to Limbo before the servers make them). The suspect kind writes a fresh proposed number into a
// coin's Suspect file before any server sees it. Progress, the result and errors go to the task's
// queue.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "convert/convert.hpp"
#include "convert/filing.hpp"
#include "convert/servers.hpp"
#include "importer/answer.hpp"
#include "importer/record.hpp"
#include "importer/waiting.hpp"
#include "tasks/parent.hpp"
#include "tasks/tasks.hpp"
#include "wallets/wallets.hpp"

namespace zm::importer {

struct ImportItem {
  std::string Type;  // "file", "inline" or "suspect"
  std::string Data;
};

// What to import, already checked by the request's rules.
struct ImportRequest {
  std::string Name;
  std::vector<ImportItem> Items;
  std::string Tag;
};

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

// The points of an import at which the test seam can stop it as a crash would.
enum class ImportStep {
  SuspectSaved,  // the coins are in Suspect, the source files still in place
  SourcesMoved,  // the source files are in Imported, nothing sent yet
};

class ImportCall : public tasks::Parent, public tasks::Runnable {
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

}  // namespace zm::importer
