// Change making: ShowChange opens a change session (a session id of 4 random bytes) and asks
// the servers which serial numbers of the target denomination they can hand out; Break swaps
// one coin for ten of the next lower denomination and Join ten coins for one of the next higher,
// under that session id.
//
// Break and Join change the coins passed in. When too few servers answer validly they still
// take the new numbers of the servers that accepted, grade the coins and return them with the
// error, so the caller can file them (as Limbo) instead of losing what those servers hold.
#pragma once

#include <cstdint>
#include <vector>

#include "novka/servant.hpp"
#include "packet/packet.hpp"

namespace zm::novka {

struct ShowChangeOutput {
  uint8_t Denomination = 0;
  std::vector<uint32_t> SNs;  // ascending
  packet::Bytes SessionIDBytes;
};

struct BreakOutput {};
struct JoinOutput {};

// The target denomination of a change session for code d and operation op (1: break, the next
// lower code; otherwise join, the next higher). 4168 "Invalid Denomination" when either code is
// not a denomination (so a join of the largest denomination is refused).
zm::Result<uint8_t> ChangeTarget(uint8_t d, int op);

class ShowChange : public Servant {
 public:
  zm::Result<ShowChangeOutput> Run(const Context& ctx, uint8_t denomination, int op);
  // 250: pass with the body; anything else: error.
  std::pair<int, std::any> GetAvailableSNsChangeSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                                const packet::Response& r) const;
  // The votes of the 25 bodies (none for a server without data): the serial numbers that 13 or
  // more servers offer, ascending; each server counts once per serial number.
  static std::vector<uint32_t> CountVotes(const Context& ctx, uint8_t target, const std::vector<std::any>& data);
};

class Break : public Servant {
 public:
  zm::Result<BreakOutput> Run(const Context& ctx, const packet::Bytes& sessionID, const Zelmark& coin,
                              std::vector<Zelmark>& newCoins);
  std::pair<int, std::any> BreakSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                const packet::Response& r) const;
};

class Join : public Servant {
 public:
  zm::Result<JoinOutput> Run(const Context& ctx, const packet::Bytes& sessionID, Zelmark& newCoin,
                             std::vector<Zelmark>& coins);
  std::pair<int, std::any> JoinSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                               const packet::Response& r) const;
};

ShowChange NewShowChange(tasks::ProgressChan progress);
Break NewBreak(tasks::ProgressChan progress);
Join NewJoin(tasks::ProgressChan progress);

// The request bodies, for server i.
packet::Bytes ShowChangeBody(const packet::Bytes& sessionID, int op, uint8_t denomination);
packet::Bytes BreakBody(const packet::Bytes& sessionID, const Zelmark& coin, const std::vector<Zelmark>& newCoins,
                        int i);
packet::Bytes JoinBody(const packet::Bytes& sessionID, const Zelmark& newCoin, const std::vector<Zelmark>& coins, int i);

}  // namespace zm::novka
