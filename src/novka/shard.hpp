// The shard switch: SwitchShard hands coins of an older shard in (their codes and serial
// numbers, proved by the XOR of their numbers per server) under a session id of 4 random bytes
// and answers the new serial numbers that 13 or more servers assign; PickupCoins takes up new
// coins with those serial numbers, giving each server a seed from which both sides compute the
// coin's new number, so no number travels back.
//
// The caller makes the seeds (MakePickupSeeds) and can derive the new numbers (PickupAn) and
// save them before the request goes out. When too few servers answer validly, PickupCoins
// still takes the numbers of the servers that accepted, grades the coins and returns the error.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "novka/serials.hpp"

namespace zm::novka {

using PickupSeed = std::array<uint8_t, 16>;
using PickupSeeds = std::array<PickupSeed, TOTAL_NOVKAS>;

struct PickupCoinsOutput {
  uint64_t CoinsConverted = 0;  // base units
};

inline constexpr size_t kMaxSwitchCoins = 12000;

// 25 seeds of 16 random bytes, byte 7 of seed i replaced by i.
PickupSeeds MakePickupSeeds();
// The 16 bytes that are digested: code, serial number (big-endian), bytes 5 to 15 of the seed.
std::array<uint8_t, 16> PickupDigestInput(uint8_t denomination, uint32_t sn, const PickupSeed& seed);
// The new number of a coin at the server that holds seed: the MD5 of the input above, in hex.
zelmark::AN PickupAn(uint8_t denomination, uint32_t sn, const PickupSeed& seed);

class SwitchShard : public Servant {
 public:
  zm::Result<GetAvailableSNsOutput> Run(const Context& ctx, const std::vector<Zelmark>& coins);
  std::pair<int, std::any> SwitchShardSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                      const packet::Response& r) const;
  // The agreed serial numbers of the 25 bodies, per code of AllDenominations.
  static std::vector<std::vector<uint32_t>> CountVotes(const Context& ctx, const std::vector<std::any>& data);
};

class PickupCoins : public Servant {
 public:
  zm::Result<PickupCoinsOutput> Run(const Context& ctx, const packet::Bytes& sessionID, std::vector<Zelmark>& coins,
                                    const PickupSeeds& seeds);
  std::pair<int, std::any> PickupCoinsSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                      const packet::Response& r) const;
};

SwitchShard NewSwitchShard(tasks::ProgressChan progress);
PickupCoins NewPickupCoins(tasks::ProgressChan progress);

// The SwitchShard body for one server's XOR sum.
packet::Bytes SwitchShardBody(const packet::Bytes& sessionID, const std::vector<Zelmark>& coins,
                              const std::array<uint8_t, 16>& sum);
packet::Bytes PickupCoinsBody(const packet::Bytes& sessionID, const PickupSeed& seed, const std::vector<Zelmark>& coins);

}  // namespace zm::novka
