// Fix: the 25 tickets of GetTicket and a fresh 16-byte random value pg go to one server that
// fails the coins; for each coin that server then passes, the coin's new authenticity number for
// it is MD5(server index, denomination, serial number, pg).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "novka/batch.hpp"
#include "novka/servant.hpp"

namespace zm::novka {

struct FixResult {};

class Fix : public Servant {
 public:
  // 4104 when too few servers are available; 4100 for a server index outside 0..24, a pg that is
  // empty or not 32 hex digits, or more coins than one request carries. Nothing is sent then.
  // Otherwise the coins' status for server r, their grade and, where r answered and passed them,
  // their AN for r.
  zm::Result<FixResult> ProcessFix(const Context& ctx, int r, std::vector<Zelmark>& coins,
                                   const std::vector<std::string>& tickets, std::string_view pg);
  // The same for coins held elsewhere: each pointer's coin is changed in place.
  zm::Result<FixResult> ProcessFix(const Context& ctx, int r, const std::vector<Zelmark*>& coins,
                                   const std::vector<std::string>& tickets, std::string_view pg);

  // The request body (the same for every server).
  static packet::Bytes Body(const std::vector<Zelmark>& coins, std::span<const uint8_t, 16> pg,
                            const std::vector<std::string>& tickets);
  // After the exchange: statuses, grades and the new numbers of the coins server r passed.
  void Account(const Context& ctx, int r, std::vector<Zelmark>& coins, const std::vector<Result>& results,
               std::span<const uint8_t, 16> pg) const;
};

// The new AN of a coin fixed by server r: MD5 over r, denomination, serial number (big-endian)
// and the 16 bytes of pg, as 32 lower-case hex digits.
zelmark::AN FixedAn(int r, uint8_t denomination, uint32_t sn, std::span<const uint8_t, 16> pg);

Fix NewFix(tasks::ProgressChan progress);

}  // namespace zm::novka
