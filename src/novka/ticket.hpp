// GetTicket: every server that passes a group of coins issues one 4-byte ticket for them; the
// 25 tickets are what Fix presents to a server that fails the coins.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "novka/batch.hpp"
#include "novka/servant.hpp"

namespace zm::novka {

inline constexpr std::string_view kNoTicket = "00000000";

struct GetTicketOutput {
  // Server i's ticket at position i, as 8 hex digits, "00000000" when it gave none.
  std::vector<std::string> Tickets;

  nlohmann::ordered_json ToJson() const;  // {"tickets":[25]}
};

class GetTicket : public Servant {
 public:
  // 4104 when too few servers are available or fewer than 13 answer validly (then no tickets);
  // 4100 when the coins do not fit one request.
  zm::Result<GetTicketOutput> Run(const Context& ctx, std::vector<Zelmark>& coins);
  zm::Result<GetTicketOutput> Account(const Context& ctx, std::vector<Zelmark>& coins,
                                      const std::vector<Result>& results) const;
  // The data of a server that issued a ticket is its bytes (packet::Bytes).
  std::pair<int, std::any> GetTicketSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                    const packet::Response& r) const;
};

GetTicket NewGetTicket(tasks::ProgressChan progress);

}  // namespace zm::novka
