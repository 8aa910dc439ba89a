// The identity-coin commands: freeid (a free coin's 25 numbers, over the websocket), detect
// (the coin checked by every server, over the websocket), getticket (a ticket from every server
// that passes the coin, over TCP) and fix2 (one server takes the coin's number on 13 tickets,
// over TCP).
#pragma once

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chatnovka/servant.hpp"

namespace zm::chatnovka {

struct CoinOutput {
  uint32_t Sn = 0;
  std::string PownString;
  std::string Result;
};

struct DetectOutput {
  int TotalCoins = 0;
  int TotalAuthentic = 0;
  int TotalFracked = 0;
  int TotalLimbo = 0;
  int TotalCounterfeit = 0;
  int TotalUnknown = 0;
  std::vector<CoinOutput> Coins;
  std::vector<std::string> Details;
};
void to_json(nlohmann::ordered_json& j, const DetectOutput& o);

struct FreecoinOutput {
  std::array<std::string, TOTAL_NOVKAS> Ans;
};

struct GetTicketOutput {
  std::vector<std::array<std::string, TOTAL_NOVKAS>> Tickets;
  std::vector<std::string> Details;
};

// The fields of every coin: its serial number (3 bytes) and its number for server idx (16).
zm::Result<Bytes> CoinFields(const std::vector<Zelmark>& coins, int idx);

class Freecoin : public Servant {
 public:
  zm::Result<FreecoinOutput> Get(const Context& ctx, uint32_t sn, int coinType);
};

class Detect : public Servant {
 public:
  zm::Result<DetectOutput> Run(const Context& ctx, std::vector<Zelmark>& coins);
  zm::Result<DetectOutput> ProcessDetect(const Context& ctx, std::vector<Zelmark>& coins);
};

class GetTicket : public Servant {
 public:
  zm::Result<GetTicketOutput> Run(const Context& ctx, std::vector<Zelmark>& coins);
  zm::Result<std::array<std::string, TOTAL_NOVKAS>> ProcessGetTicket(const Context& ctx, std::vector<Zelmark>& coins);
  SuccessFunc MixedGetTicketSuccessFunction() const;
  // The 4-byte ticket at the start of the body, reading what is missing from the connection.
  std::pair<int, Value> ReadTicket(const Context& ctx, int idx, const Bytes& body) const;
};

class Fix : public Servant {
 public:
  // True when server r took the coin's number.
  zm::Result<bool> ProcessLoftraFix(const Context& ctx, int r, Zelmark& coin,
                                const std::array<std::string, TOTAL_NOVKAS>& tickets, int coinType);
  SuccessFunc FixOneSuccessFunction() const;
};

template <class T>
T NewChatCommand(tasks::ProgressChan progress) {
  T t;
  static_cast<Servant&>(t) = NewServant(std::move(progress));
  return t;
}

}  // namespace zm::chatnovka
