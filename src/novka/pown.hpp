// Pown: every server is asked to replace each coin's authenticity number by the proposed one the
// wallet chose for it. Batched like Detect; where a server passed a coin, the coin takes its
// proposed number for that server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "novka/batch.hpp"
#include "novka/servant.hpp"

namespace zm::novka {

struct PownOutput {
  uint64_t TotalCoins = 0;
  uint64_t TotalAuthentic = 0;
  uint64_t TotalFracked = 0;
  uint64_t TotalLimbo = 0;
  uint64_t TotalCounterfeit = 0;
  uint64_t TotalUnknown = 0;
  uint64_t TotalWrongType = 0;
  uint64_t TotalAlreadyExists = 0;
  // Absent (null) until a batch adds its coins.
  std::optional<std::vector<CoinOutput>> Coins;
  std::vector<std::vector<std::string>> Details;

  // {"total","authentic","fracked","limbo","counterfeit","unknown","wrong_type","already_exists",
  //  "coins","details"}
  nlohmann::ordered_json ToJson() const;
};

class Pown : public Servant {
 public:
  // Never an error: an empty list gives zeros and sends nothing; batch failures are in the output.
  zm::Result<PownOutput> Run(const Context& ctx, std::vector<Zelmark>& coins);
  BatchOutcome<PownOutput> ProcessPown(const Context& ctx, std::vector<Zelmark>& batch);
  std::vector<packet::Bytes> Bodies(const Context& ctx, const std::vector<Zelmark>& batch) const;
  BatchOutcome<PownOutput> Account(const Context& ctx, std::vector<Zelmark>& batch,
                                   const std::vector<Result>& results) const;
};

Pown NewPown(tasks::ProgressChan progress);

}  // namespace zm::novka
