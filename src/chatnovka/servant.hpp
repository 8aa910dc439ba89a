// The base of every chat command: its 25 agents, the accounting of the 25 outcomes into one code
// per server (the pown array: 0 untried, 1 pass, 2 error, 3 fail, 4 no reply) and one parsed
// value per server, and the reply parsers the commands share.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "chat/chatcoin/zelmark.hpp"
#include "chatnovka/novka.hpp"

namespace zm::chatnovka {

namespace chatcoin = chat::chatcoin;
using chatcoin::Zelmark;

inline constexpr int CodeUntried = 0;
inline constexpr int CodePass = 1;
inline constexpr int CodeError = 2;
inline constexpr int CodeFail = 3;
inline constexpr int CodeNoReply = 4;

using Value = std::optional<Bytes>;
// A reply parser: (context, server index, status byte, coins or none, whole reply) -> (code, value).
using SuccessFunc = std::function<std::pair<int, Value>(const Context&, int, int, std::vector<Zelmark>*, const Bytes&)>;

struct GenericResponses {
  std::array<int, TOTAL_NOVKAS> PownArray{};
  std::array<Value, TOTAL_NOVKAS> Values;
};

class Servant {
 public:
  NOVKA Novka;
  tasks::ProgressChan progressChannel;

  GenericResponses ProcessGenericResponses(const Context& ctx, std::vector<Zelmark>* coins,
                                           const std::vector<Result>& results, const SuccessFunc& parser) const;
  GenericResponses ProcessGenericResponsesCommonB(const Context& ctx, std::vector<Zelmark>* coins,
                                                  const std::vector<Result>& results, const SuccessFunc& parser) const {
    return ProcessGenericResponses(ctx, coins, results, parser);
  }

  // Parsers bound to this servant (they may read more bytes of a reply from its agents).
  // SuccessFunction is the parser of the message and AI commands.
  SuccessFunc SuccessFunction() const;
  SuccessFunc CommonSuccessFunction() const;
  SuccessFunc CommonMixedSuccessFunction() const;
  SuccessFunc EchoSuccessFunction() const;
  // The pass/fail bitmap of a mixed reply for the coins; reads missing bytes over TCP.
  int ReadMixedResultsAndUpdateCoins(const Context& ctx, int idx, std::vector<Zelmark>* coins, Bytes body,
                                     bool overWebsocket) const;

  // The name of the command agent idx sent.
  std::string CommandOf(int idx) const;

  // Whether the last exchange went over the websocket (no extra bytes can be read then).
  bool lastOverWebsocket = false;
};

// A Servant around a new NOVKA.
Servant NewServant(tasks::ProgressChan progress);


// Each coin's status for server idx.
void SetCoinsStatus(std::vector<Zelmark>* coins, int idx, int status);
bool IsQuorumCollected(std::span<const int> codes);
std::string GetPownStringFromStatusArray(std::span<const int> codes);
// "NetworkCode#<ErrCode>: <Message>" or "NovkaCode#<status>" per server.
std::vector<std::string> GetErrorsFromResults(const std::vector<Result>& results);

}  // namespace zm::chatnovka
