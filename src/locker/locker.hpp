// The locker operations: a transmit code names a locker on each of the 25 coin servers (one key
// per server, derived from the code). A wallet stores coins in a locker, anybody knowing the code
// can peek into it and remove its coins into a wallet under fresh numbers.
//
// A store records the code in the wallet's unopened.db before any coin is sent, and moves each
// batch's coins into Limbo before the batch is sent, so a locker the servers fill can always be
// found again and no coin a locker took is left in Bank. A batch the servers took (13 or more) goes to Sent; one that no server took
// goes back where it was; one that only some (1 to 12) took is partly in the locker and goes to
// Fracked, failed on the servers that hold it in the locker now, for the fix.
//
// A removal never holds the locker's coins only in memory: every coin, with its proposed numbers,
// is written into the receiving wallet's Limbo before the servers are asked to hand it over; the
// coins the servers handed over are filed from there by grade. A coin that some servers (but too
// few) handed over stays in Limbo holding the numbers those servers took, for repair.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "novka/locker.hpp"
#include "perror/perror.hpp"
#include "tasks/tasks.hpp"
#include "transactions/transactions.hpp"
#include "wallets/wallets.hpp"
#include "worker/worker.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::locker {

using zelmark::Zelmark;

struct LockerPeekResult {
  std::vector<Zelmark> Coins;
  uint64_t Total = 0;
  double TotalFloat = 0;
  // The servers said the locker is empty (see novka::PeekOutput); not serialised.
  bool LockerEmpty = false;
};
// {"coins","total"}; each coin as {"coin_id","denomination","sn","ans"} with its numbers (those
// of all zeros left out).
void to_json(nlohmann::ordered_json& j, const LockerPeekResult& r);

struct LockerRemoveResult {
  uint64_t Total = 0;
  double TotalFloat = 0;
  std::string ReceiptID;
};
void to_json(nlohmann::ordered_json& j, const LockerRemoveResult& r);  // {"total","receipt_id"}

struct LockerStoreResult {
  std::string TransmitCode;
  std::string ReceiptID;
  uint64_t TotalStored = 0;
  uint64_t TotalFailed = 0;
  double TotalStoredFloat = 0;
  double TotalFailedFloat = 0;
};
// {"transmit_code","receipt_id","total_stored","total_failed"}
void to_json(nlohmann::ordered_json& j, const LockerStoreResult& r);

// 4205 "Invalid transmit code" for a code without a hyphen.
Result<novka::LockerKeys> GetLockerIDsFromTransmitCode(const Context& ctx, const std::string& code);
// Three characters, a hyphen, four: drawn from capitals and digits without I, L, O, 0 and 1.
std::string GenerateTransmitCode(const Context& ctx);

// The point of a store at which the test seam can stop it.
enum class StoreStep {
  InLimbo,  // the code recorded and a batch's coins in Limbo, the batch not sent yet
  Stored,   // the servers answered a store batch; nothing of it filed yet
};

class Locker : public worker::Worker {
 public:
  Locker() = default;
  Locker(tasks::ProgressChan ch, tasks::TaskPtr task) : worker::Worker(std::move(ch)), Task(std::move(task)) {}

  std::optional<wallets::Wallet> Wallet;
  tasks::TaskPtr Task;
  // Test seam: called at each step of a store; an error ends the batch's filing there (a crash
  // test stops the process at the step).
  std::function<Result<>(StoreStep)> storeFault;

  std::string GenerateTransmitCode(const Context& ctx) const { return locker::GenerateTransmitCode(ctx); }
  Result<novka::LockerKeys> GetLockerIDsFromTransmitCode(const Context& ctx, const std::string& code) const {
    return locker::GetLockerIDsFromTransmitCode(ctx, code);
  }

  Result<LockerPeekResult> Peek(const Context& ctx, const std::string& code);
  // amount in base units; an empty code is replaced by a generated one.
  Result<LockerStoreResult> StoreSum(const Context& ctx, const std::string& name, uint64_t amount,
                                     const std::string& tag, const std::string& code);
  Result<LockerStoreResult> DoStoreSum(const Context& ctx, const std::string& name, uint64_t amount,
                                       const std::string& tag, const std::string& code, int iteration);
  Result<LockerRemoveResult> Remove(const Context& ctx, const std::string& name, const std::string& code,
                                    const std::string& tag);

  // Run after each batch of a server command (each always answers no error).
  Result<> BatchFunction(const Context& ctx, std::vector<Zelmark>& coins);
  Result<> DetectBatchFunction(const Context& ctx, std::vector<Zelmark>& coins);
  Result<> RemoveBatchFunction(const Context& ctx, std::vector<Zelmark>& coins);

 private:
  // The task's progress steps (25 per batch) and its message.
  void setSteps(size_t batches, const std::string& message) const;
  // Each coin of the running store as it was before it went to Limbo to be sent, while its batch
  // is prepared, out or filed (the batches before and after the one out are handled on threads
  // of their own).
  struct Before {
    std::array<int, zelmark::TOTAL_NOVKAS> statuses{};
    std::string folder;
  };
  std::mutex beforeMu_;
  std::map<std::pair<uint8_t, uint32_t>, Before> before_;
  // The coins the detect pass went over, when it re-filed none of them; whether a detect batch
  // re-filed a coin; whether the store picks again all the same (to spare the encryption coin).
  std::optional<std::vector<wallets::ListedCoin>> detected_;
  bool refiled_ = false;
  bool repick_ = false;
  // Of each batch of the detect pass (detectPer_ coins each): the XOR of its coins' numbers per
  // server, and whether each of its coins' files holds just what a move would write, so that the
  // store, sending the same batches, renames the files and reads none.
  size_t detectPer_ = 0;
  std::vector<std::vector<std::array<uint8_t, 16>>> sums_;
  std::vector<char> plain_;
  Result<> fault(StoreStep s) const { return storeFault ? storeFault(s) : Result<>{}; }
  // The detect pass over the picked coins, a batch at a time, each batch's files read while the
  // batch before it is out: 4215 when it finds a counterfeit or limbo coin.
  Result<> detectPass(const Context& ctx, std::span<const wallets::ListedCoin> picked);
  // The store of the picked coins, a batch at a time; reused: the detect pass went over them.
  Result<novka::StoreSumOutput> storePass(const Context& ctx, const std::string& name,
                                          std::span<const wallets::ListedCoin> picked, bool reused,
                                          const novka::LockerKeys& keys,
                                          std::vector<transactions::TransactionDetail>& details);
  // A batch's coins moved into a folder: byName, records that hold no numbers, by renaming
  // their files (renameInto); else with their files read (SetCoinsFolderEach).
  Result<> moveTo(const Context& ctx, std::span<Zelmark> coins, const std::string& folder, bool byName);
  // Renames each coin's file into the folder under the name its statuses give, its bytes as they
  // are; a name taken there (but in Sent) leaves that coin where it lies. One sync per folder.
  // The records follow the files that moved; the first failure is the answer.
  Result<> renameInto(const Context& ctx, std::span<Zelmark> coins, const std::string& folder);
  // BatchFunction for a batch moved byName or not.
  Result<> fileBatch(const Context& ctx, std::vector<Zelmark>& coins, bool byName);
  // Moves a store batch's coins into Limbo before it is sent.
  Result<> toLimbo(const Context& ctx, std::vector<Zelmark>& coins, bool byName);
  // The coins at these places of a store batch that lie in Limbo go back to their folders with
  // their statuses.
  void putBack(const Context& ctx, std::vector<Zelmark>& coins, const std::vector<size_t>& which, bool byName);
  // The state each coin had before it went to Limbo, taken out of before_ (none for a coin that
  // did not go there).
  std::optional<Before> takeBefore(const Zelmark& c);
  // The Limbo copy of each coin of the running removal, by serial number and denomination.
  std::map<std::pair<uint8_t, uint32_t>, std::string> limbo_;
  Result<> writeLimbo(const Context& ctx, std::vector<Zelmark>& coins);
  // A coin the servers did not hand over to quorum: its copy removed when no server can have
  // taken it, else rewritten in Limbo with the numbers the passing servers took.
  void keepOrDropLimbo(const Context& ctx, const Zelmark& c);
};

}  // namespace zm::locker
