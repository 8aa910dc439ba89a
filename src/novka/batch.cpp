/*
 * Cuts a coin list into request-sized ranges and supplies the pieces commands share around them:
 * body writers, the encryption coin lookup and JSON output. A planner yields index ranges over the
 * list; TakeBatch moves one range's coins out for a request and PutBatch moves them back to the
 * same positions, so the list must not change size or order in between.
 */
#include "novka/batch.hpp"

#include <algorithm>

#include "config/config.hpp"
#include "packet/encryption.hpp"

namespace zm::novka {

namespace {
constexpr int64_t kDefaultNotesToSend = 1000;
}

size_t NotesPerBatch(size_t commandLimit) {
  int64_t n = config::MAX_NOTES_TO_SEND.load();
  // A setting below 1 falls back to the default, and a commandLimit of 0 means no limit. With the
  // setting at 0 and a limit of 400, the answer is 400.
  if (n < 1) n = kDefaultNotesToSend;
  size_t per = static_cast<size_t>(n);
  if (commandLimit > 0) per = std::min(per, commandLimit);
  return std::max<size_t>(per, 1);
}

std::vector<BatchRange> PlanBatches(std::span<const zelmark::Zelmark> coins, size_t perBatch, bool splitShards) {
  // A size of 0 would give empty ranges and the loop would never advance.
  if (perBatch < 1) perBatch = 1;
  std::vector<BatchRange> out;
  size_t i = 0;
  while (i < coins.size()) {
    size_t end = std::min(coins.size(), i + perBatch);
    if (splitShards) {
      // Ends the batch at the first coin of another shard. With shards 1,1,2,2,2 and perBatch 3
      // the ranges are [0,2) and [2,5). Coins are not reordered, so a shard scattered through the
      // list takes several batches.
      for (size_t k = i + 1; k < end; k++) {
        if (coins[k].SplitNumber != coins[i].SplitNumber) {
          end = k;
          break;
        }
      }
    }
    out.push_back({i, end});
    i = end;
  }
  return out;
}

std::vector<BatchRange> DetectBatches(std::span<const zelmark::Zelmark> coins) {
  return PlanBatches(coins, NotesPerBatch(MaxCoinsPerRequest(kDetectCoinBytes)), true);
}
std::vector<BatchRange> DetectSumBatches(std::span<const zelmark::Zelmark> coins) {
  return PlanBatches(coins, NotesPerBatch(MaxCoinsPerRequest(kDetectSumCoinBytes, kDetectSumTailBytes)), true);
}
std::vector<BatchRange> PownBatches(std::span<const zelmark::Zelmark> coins) {
  return PlanBatches(coins, NotesPerBatch(MaxCoinsPerRequest(kPownCoinBytes)), true);
}
std::vector<BatchRange> FindBatches(std::span<const zelmark::Zelmark> coins) {
  // Find names no shard (its shard byte is 0): its batches are cut by size alone.
  return PlanBatches(coins, NotesPerBatch(MaxCoinsPerRequest(kFindCoinBytes)), false);
}

namespace body {

void U8(packet::Bytes& b, uint8_t v) { b.push_back(v); }

// High byte first: 0x01020304 is appended as 01 02 03 04.
void U32(packet::Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 24));
  b.push_back(static_cast<uint8_t>(v >> 16));
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void Number(packet::Bytes& b, const zelmark::AN& n) { b.insert(b.end(), n.begin(), n.end()); }

void CoinID(packet::Bytes& b, const zelmark::Zelmark& c) {
  U8(b, c.Denomination);
  U32(b, c.Sn);
}

}  // namespace body

std::optional<zelmark::Zelmark> ExchangeEncryptionCoin(const Context& ctx) {
  auto c = packet::GetEncryptionCoin(ctx);
  if (!c) {
    // Having no coin is not treated as an error; the caller gets an empty optional and decides how
    // to go on.
    logger::L(ctx).Debugf("No encryption coin: {}", c.error().Message);
    return std::nullopt;
  }
  return std::move(*c);
}

CoinOutput CoinOutput::Of(const zelmark::Zelmark& c) {
  return CoinOutput{c.Sn, c.Denomination, c.GetPownString(), c.GetGradeStatusString()};
}

nlohmann::ordered_json CoinOutput::ToJson() const {
  nlohmann::ordered_json j;
  j["sn"] = Sn;
  j["denomination"] = Denomination;
  j["pownstring"] = PownString;
  j["result"] = Result;
  return j;
}

nlohmann::ordered_json DetailsEntryJson(const std::vector<std::string>& lines) {
  // No lines gives JSON null, not an empty array.
  if (lines.empty()) return nullptr;
  return lines;
}

std::vector<zelmark::Zelmark> TakeBatch(std::vector<zelmark::Zelmark>& coins, BatchRange r) {
  std::vector<zelmark::Zelmark> b;
  b.reserve(r.Size());
  // The coins left in the list are moved-from until PutBatch restores them.
  for (size_t k = r.Begin; k < r.End; k++) b.push_back(std::move(coins[k]));
  return b;
}

void PutBatch(std::vector<zelmark::Zelmark>& coins, BatchRange r, std::vector<zelmark::Zelmark>& batch) {
  // Stops at the shorter of range and batch, so a short batch fills only the first positions.
  for (size_t k = r.Begin; k < r.End && k - r.Begin < batch.size(); k++) coins[k] = std::move(batch[k - r.Begin]);
}

}  // namespace zm::novka
