// The base of every coin operation: the task's progress queue and the steps many operations
// share. Paying an exact amount out of a wallet (planning how many coins of each denomination to
// take, breaking a larger coin into ten of the next lower denomination on the servers when the
// wallet lacks the small ones, then choosing the coins), refusing to start with too few coin
// servers, checking a target folder, embedding coin data in a PNG image, and reporting progress.
//
// Change making never holds the new coins only in memory: they are written with their proposed
// numbers into Limbo before the break is sent; once the servers answered, each Limbo copy itself
// is rewritten with its graded contents and renamed into its graded folder, and only then is the
// broken coin's file renamed into Sent. Every coin lies in exactly one folder at every instant.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.hpp"
#include "perror/perror.hpp"
#include "tasks/tasks.hpp"
#include "wallets/wallets.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::worker {

using zelmark::Bytes;
using zelmark::ByteView;
using zelmark::Zelmark;

inline constexpr int NUM_DENOMINATIONS = 15;
// The planner reads an amount as 15 decimal places: 10^15 base units and more cannot be paid.
inline constexpr uint64_t MAX_PLANNABLE_AMOUNT = 1'000'000'000'000'000ull;  // exclusive
inline constexpr int MAX_PICK_ATTEMPTS = 14;

// Coins to take per denomination, indexed like config::AllDenominations.
using NeedDnotes = std::array<uint64_t, NUM_DENOMINATIONS>;

// What the planning step answers: a plan, or an error with the index of a denomination to break
// (meaningful with error 4134).
struct ExpCoins {
  NeedDnotes need{};
  std::optional<ProgramError> err;
  int denIdxToBreak = -1;
};

// The planning of an amount from the wallet's per-denomination counts.
ExpCoins GetExpCoins(const Context& ctx, uint64_t amount, const std::map<uint8_t, int>& denominations);

// What a break learns from the servers when it asks for change.
struct ChangeOffer {
  uint8_t Denomination = 0;        // the target denomination of the new coins
  std::vector<uint32_t> SNs;       // serial numbers at least 13 servers offer
  std::vector<uint8_t> SessionIDBytes;
};

// The two change-making exchanges a break uses. Default: the coin servers' ShowChange (on the
// worker's progress queue) and Break (on a command base without one).
struct ChangeServers {
  std::function<Result<ChangeOffer>(const Context&, const tasks::ProgressChan&, uint8_t den)> ShowChange;
  // Grades the new coins in place and makes each passing PAN its AN; an error when fewer than
  // 13 servers answered validly (the new coins' statuses still say what each server did).
  std::function<Result<>(const Context&, const std::vector<uint8_t>& session, const Zelmark& coin,
                         std::vector<Zelmark>& newCoins)>
      Break;
};
ChangeServers DefaultChangeServers();

// The points of a break at which the test seam can inject a fault.
enum class BreakStep {
  LimboWritten,    // new coins in Limbo, nothing sent yet
  ServersBroke,    // the servers answered with quorum; nothing filed yet
  NewRewritten,    // the Limbo copies hold the graded contents; none moved yet
  NewPartlyFiled,  // the first new coin moved into its graded folder, the others still in Limbo
  NewFiled,        // new coins filed by grade; broken coin still in its folder
  OldMoved,        // broken coin in Sent; the wallet record not yet refreshed
};

// The steps of filing through Limbo, shared by every operation that makes new coins.
// Writes each new coin with its proposed numbers into Limbo: all staged, made durable together,
// then put in place. Returns the paths written, in order; on failure nothing is left behind.
Result<std::vector<std::string>> WriteLimboCopies(const Context& ctx, const wallets::Wallet& w,
                                                  const std::vector<Zelmark>& coins);
// Files coins out of Limbo by their grades by moving each coin's Limbo copy (limboPaths[i])
// itself (Wallet::MoveCoinFiles): each copy is first rewritten in place with the coin's graded
// contents (proposed numbers only when it stays in Limbo), then renamed into its folder. A crash
// between the two steps leaves a coin in Limbo holding the numbers the servers hold, which repair
// finds. A failure leaves the coins before it filed and the others in Limbo; nothing is undone.
// The records get their new Folder and file name. fault is called at NewRewritten and, with more
// than one coin, at NewPartlyFiled.
Result<> FileFromLimbo(const Context& ctx, const wallets::Wallet& w, std::vector<Zelmark>& coins,
                       const std::vector<std::string>& limboPaths,
                       const std::function<Result<>(BreakStep)>& fault = {});
// Coins that leave the wallet: each one's own file is renamed into Sent (an older copy of the
// same name there, a duplicate, is replaced), so it is never in two folders.
Result<> MoveToSent(const Context& ctx, const wallets::Wallet& w, std::span<Zelmark> coins);

// True when no server can have taken an exchange that makes the coins: every status is untried
// or fail. Only then may their Limbo copies go.
bool NoServerTook(std::span<const Zelmark> coins);
// Removes the Limbo copies WriteLimboCopies wrote (a file already gone is no error).
void RemoveLimboCopies(const Context& ctx, const std::vector<std::string>& paths);

class Worker {
 public:
  Worker() = default;
  explicit Worker(tasks::ProgressChan ch) : progressChannel(std::move(ch)) {}

  // The task's queue; may be null, and then nothing is reported.
  tasks::ProgressChan progressChannel;
  ChangeServers changeServers = DefaultChangeServers();
  // Test seam: called at each step of a break; an error ends the break there as a crash would,
  // leaving the wallet's files as they stand.
  std::function<Result<>(BreakStep)> breakFault;

  // The coins (copies of the wallet's records) whose values add up to amount exactly, smallest
  // denominations first; breaks coins on the servers when needed. The wallet must have been
  // loaded with its contents; only the files of the coins picked are read (4097 when one of
  // them cannot be).
  Result<std::vector<Zelmark>> GetCoinsToDealWith(const Context& ctx, wallets::Wallet& wallet, uint64_t amount);
  // The same choice as listed coins, none of their files read: for an operation that reads
  // what it picked a part at a time.
  Result<std::vector<wallets::ListedCoin>> PickListedCoins(const Context& ctx, wallets::Wallet& wallet, uint64_t amount);
  // Planning with change making: up to 14 attempts, a break between two.
  Result<NeedDnotes> GetHandleExps(const Context& ctx, wallets::Wallet& wallet, uint64_t amount);
  // Breaks the wallet's first coin of code denToBreak into ten coins of the next lower code.
  Result<> Break(const Context& ctx, wallets::Wallet& wallet, uint8_t denToBreak);

  // 4160 when 13 or more of the 25 active coin-server entries are empty.
  Result<> CheckNOVKA(const Context& ctx) const;
  // 4193 unless path names an existing folder.
  Result<> ValidateFolder(const Context& ctx, const std::string& path) const;
  // The image with a "zRVk" chunk holding data as its second chunk; 4149 for a broken PNG.
  Result<Bytes> InsertPNGData(const Context& ctx, ByteView image, ByteView data) const;
  // One "running" record with the text and one step; waits for room in the queue.
  void SendProgress(const std::string& text) const;

 private:
  Result<> fault(BreakStep s) const { return breakFault ? breakFault(s) : Result<>{}; }
};

}  // namespace zm::worker
