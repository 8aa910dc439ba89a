// Detect and DetectSum: ask every server whether it holds each coin's authenticity number
// (Detect sends the numbers, DetectSum one XOR of them per server), in batches, grading every
// coin and summing the coins' values by grade.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "novka/batch.hpp"
#include "novka/servant.hpp"

namespace zm::novka {

struct DetectOutput {
  uint64_t TotalCoins = 0;
  uint64_t TotalAuthentic = 0;
  uint64_t TotalFracked = 0;
  uint64_t TotalLimbo = 0;
  uint64_t TotalCounterfeit = 0;
  uint64_t TotalUnknown = 0;
  std::vector<CoinOutput> Coins;
  // Absent (null) until a first failure adds an entry.
  std::optional<std::vector<std::vector<std::string>>> Details;

  // {"total","authentic","fracked","limbo","counterfeit","unknown","coins","details"}
  nlohmann::ordered_json ToJson() const;
};
using DetectSumOutput = DetectOutput;

// The command shared by Detect and DetectSum; Sum selects which of the two it sends.
class DetectCommon : public Servant {
 public:
  // 4192 "No coins to detect" for an empty list; otherwise the output, whatever single batches
  // did (their failures are in Details and the unknown total).
  zm::Result<DetectOutput> Run(const Context& ctx, std::vector<Zelmark>& coins);
  // One exchange for one batch.
  BatchOutcome<DetectOutput> ProcessBatch(const Context& ctx, std::vector<Zelmark>& batch);
  // The 25 request bodies of one batch.
  std::vector<packet::Bytes> Bodies(const Context& ctx, const std::vector<Zelmark>& batch) const;
  // The exchange of one batch whose bodies are built.
  BatchOutcome<DetectOutput> Exchange(const Context& ctx, std::vector<Zelmark>& batch,
                                      const std::vector<packet::Bytes>& bodies);
  // The 25 request bodies of one batch, for Detect or (sum) DetectSum.
  static std::vector<packet::Bytes> BodiesOf(const Context& ctx, const std::vector<Zelmark>& batch, bool sum);
  // The accounting and grading of one batch after its fan-out.
  BatchOutcome<DetectOutput> Account(const Context& ctx, std::vector<Zelmark>& batch,
                                     const std::vector<Result>& results) const;
  // A batch whose sum some server failed, asked again coin by coin (Detect): the coins get their
  // own verdicts. The error is the first agreement error of those exchanges.
  BatchOutcome<DetectOutput> CheckEachCoin(const Context& ctx, std::vector<Zelmark>& batch);

 protected:
  bool sum_ = false;
};

class Detect : public DetectCommon {
 public:
  BatchOutcome<DetectOutput> ProcessDetect(const Context& ctx, std::vector<Zelmark>& batch) {
    return ProcessBatch(ctx, batch);
  }
};

class DetectSum : public DetectCommon {
 public:
  DetectSum() { sum_ = true; }
  BatchOutcome<DetectOutput> ProcessDetectSum(const Context& ctx, std::vector<Zelmark>& batch) {
    return ProcessBatch(ctx, batch);
  }
};

Detect NewDetect(tasks::ProgressChan progress);
DetectSum NewDetectSum(tasks::ProgressChan progress);

}  // namespace zm::novka
