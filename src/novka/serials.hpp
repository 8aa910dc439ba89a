// Serial-number administration, with the administrator key of the configuration: which serial
// numbers are free (GetAvailableSNs, under a session id of 4 random bytes), which are in use
// (GetAllSNs, as bitmaps, for a whole denomination), and the creation and release of coins
// (CreateCoins, FreeCoins).
//
// A server counts once per serial number. A server whose list turns out faulty part-way (a
// block of an unknown denomination, a block longer than the bytes left) gives no votes at all
// and has its failed bit set, so votes can be compared with the servers that answered.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "novka/blocks.hpp"
#include "novka/servant.hpp"
#include "packet/packet.hpp"

namespace zm::novka {

struct GetAvailableSNsOutput {
  packet::Bytes SessionID;
  // One entry per code of AllDenominations.
  std::vector<std::vector<uint32_t>> SNs = std::vector<std::vector<uint32_t>>(15);
  std::vector<std::map<uint32_t, int>> SnCounters = std::vector<std::map<uint32_t, int>>(15);
  std::vector<std::map<uint32_t, int>> SnNOVKAMap = std::vector<std::map<uint32_t, int>>(15);
  uint32_t FailedNOVKAs = 0;
};

// GetAllSNs before any expansion: the servers' votes as stretches, for callers that walk millions
// of serial numbers.
struct AllSNsTally {
  SnTally Tally;
  uint32_t FailedNOVKAs = 0;
};

struct CreateCoinsOutput {
  int CoinsCreated = 0;  // "total_coins"
};
struct FreeCoinsOutput {
  int CoinsFreed = 0;  // "total_coins"
};

// The 16 key bytes of ADMIN_KEY, or 4100 (empty; not 32 hex digits). The lines name no key.
zm::Result<std::array<uint8_t, 16>> ParseAdminKey(const Context& ctx, logger::Level lvl);

class GetAvailableSNs : public Servant {
 public:
  // counts: one per code of AllDenominations, each 0 to 255; all: the raw form.
  zm::Result<GetAvailableSNsOutput> GetAvailableSNsCommon(const Context& ctx, const std::vector<int64_t>& counts, bool all);
  zm::Result<GetAvailableSNsOutput> Run(const Context& ctx, const std::vector<int64_t>& counts) {
    return GetAvailableSNsCommon(ctx, counts, false);
  }
  zm::Result<GetAvailableSNsOutput> GetAllSNs(const Context& ctx, uint8_t denomination);
  zm::Result<AllSNsTally> GetAllSNsTally(const Context& ctx, uint8_t denomination);

  std::pair<int, std::any> GetAvailableSNsSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                          const packet::Response& r) const;
  // Reading the 25 bodies (none for a server without data) into the tally and the failed mask.
  static uint32_t ReadRangeReplies(const Context& ctx, const std::vector<std::any>& data, SnTally& tally);
  static uint32_t ReadBitmapReplies(const Context& ctx, const std::vector<std::any>& data, SnTally& tally);
};

class CreateCoins : public Servant {
 public:
  zm::Result<CreateCoinsOutput> Run(const Context& ctx, const packet::Bytes& sessionID, std::vector<Zelmark>& coins);
  std::pair<int, std::any> CreateCoinsSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                      const packet::Response& r) const;
  // After Run: per server, the status of its answer, or 0 when none was read.
  std::vector<uint8_t> StatusBytes;
};

class FreeCoins : public Servant {
 public:
  zm::Result<FreeCoinsOutput> Run(const Context& ctx, const packet::Bytes& sessionID, std::vector<Zelmark>& coins);
  std::pair<int, std::any> FreeCoinsSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                    const packet::Response& r) const;
};

GetAvailableSNs NewGetAvailableSNs(tasks::ProgressChan progress);
CreateCoins NewCreateCoins(tasks::ProgressChan progress);
FreeCoins NewFreeCoins(tasks::ProgressChan progress);

// The body of CreateCoins and FreeCoins: session id, key, then code and serial number per coin.
packet::Bytes CoinListBody(const packet::Bytes& sessionID, const std::array<uint8_t, 16>& key,
                           const std::vector<Zelmark>& coins);

}  // namespace zm::novka
