// The base of every server command: its 25 agents, the accounting of the 25 outcomes into
// per-server and per-coin statuses, the shared reply parser of the coin commands, the
// agreement checks and the error a command returns when agreement is missing.
#pragma once

#include <any>
#include <array>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "novka/novka.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::novka {

using zelmark::Zelmark;

// Run by batch commands after each batch has been graded.
using BatchFunc = std::function<zm::Result<>(const Context&, std::vector<Zelmark>&)>;
// A command's reply parser: the server's status and the data the command keeps for it.
using SuccessFunc = std::function<std::pair<int, std::any>(const Context&, std::vector<Zelmark>&, const packet::Response&)>;

struct GenericResponses {
  std::vector<int> Statuses;      // 25 server statuses
  std::vector<int> StatusBytes;   // 25 reply status bytes (0 without a reply)
  std::vector<std::any> Data;     // 25 parser data values (empty without a reply)
};

class Servant {
 public:
  NOVKA Novka;
  std::array<std::vector<int>, TOTAL_NOVKAS> repairArray;
  tasks::ProgressChan progressChannel;
  BatchFunc batchFunction;

  void SetBatchFunction(BatchFunc f) { batchFunction = std::move(f); }
  void SetPrivateActiveNovkaList(std::shared_ptr<const std::vector<std::string>> list) {
    Novka.SetPrivateActiveNovkaList(std::move(list));
  }

  GenericResponses ProcessGenericResponsesCommon(const Context& ctx, std::vector<Zelmark>& coins,
                                                 const std::vector<Result>& results, const SuccessFunc& f,
                                                 bool ignoreUntried) const;
  GenericResponses ProcessGenericResponses(const Context& ctx, std::vector<Zelmark>& coins,
                                           const std::vector<Result>& results, const SuccessFunc& f) const {
    return ProcessGenericResponsesCommon(ctx, coins, results, f, false);
  }
  GenericResponses ProcessGenericResponsesIgnoreUntried(const Context& ctx, std::vector<Zelmark>& coins,
                                                        const std::vector<Result>& results, const SuccessFunc& f) const {
    return ProcessGenericResponsesCommon(ctx, coins, results, f, true);
  }

  // The shared parser of the coin commands (241/250 all pass, 242 all fail, 243 bitmap).
  std::pair<int, std::any> CommonMixedSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                      const packet::Response& r) const;
  // The parser of the commands that read data (listings, objects): 250 passes with the reply body
  // as data, anything else is an error.
  std::pair<int, std::any> CommonDataSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                     const packet::Response& r) const;
  // Echo's parser: 250 is pass, anything else error.
  std::pair<int, std::any> EchoSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                               const packet::Response& r) const;

  int ReadMixedResults(const Context& ctx, int r, std::vector<Zelmark>& coins, std::span<const uint8_t> body,
                       bool update) const;
  int ReadMixedResultsAndUpdateCoins(const Context& ctx, int r, std::vector<Zelmark>& coins,
                                     std::span<const uint8_t> body) const {
    return ReadMixedResults(ctx, r, coins, body, true);
  }

  // The name of the command agent idx is sending.
  std::string CommandOf(int idx) const;
};

Servant NewServant(tasks::ProgressChan progress);

// A command (a Servant with its own parsers) on a fresh servant.
template <class T>
T NewCommand(tasks::ProgressChan progress) {
  T t;
  static_cast<Servant&>(t) = NewServant(std::move(progress));
  return t;
}

void SetCoinsStatus(std::vector<Zelmark>& coins, int idx, int status);
bool IsQuorumCollected(std::span<const int> statuses);
bool IsFailQuorumCollected(std::span<const int> statuses);
std::string GetPownStringFromStatusArray(std::span<const int> statuses);
std::vector<std::string> GetProgramErrors(const ProgramError& e);
std::vector<std::array<uint8_t, 16>> GetHashValue(const Context& ctx, std::span<const Zelmark> coins);

ProgramError NewNOVKAErrorCommon(std::span<const int> statuses, std::span<const int> statusBytes, bool ignoreUntried);
inline ProgramError NewNOVKAError(std::span<const int> s, std::span<const int> b) { return NewNOVKAErrorCommon(s, b, false); }
inline ProgramError NewNOVKAErrorIgnoreUntried(std::span<const int> s, std::span<const int> b) {
  return NewNOVKAErrorCommon(s, b, true);
}

}  // namespace zm::novka
