// What the batched coin commands share: the batch plan (how many coins go in one request, where
// a batch ends), the byte layout helpers of their bodies, the per-coin output record and the
// encryption coin of an exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "packet/packet.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::novka {

// Bytes of a request body besides the command's own payload: the 16-byte challenge and the two
// trailer bytes. The whole body must fit the header's 16-bit length.
inline constexpr size_t kBodyOverhead = packet::kChallengeSize + packet::kTrailerSize;
inline constexpr size_t kMaxPayload = packet::kMaxRequestBody - kBodyOverhead;

// Payload bytes per coin and after the coins, per command.
inline constexpr size_t kDetectCoinBytes = 21;     // den, sn, AN
inline constexpr size_t kDetectSumCoinBytes = 5;   // den, sn
inline constexpr size_t kDetectSumTailBytes = 16;  // the XOR of the ANs
inline constexpr size_t kPownCoinBytes = 37;       // den, sn, AN, PAN
inline constexpr size_t kFindCoinBytes = 37;       // den, sn, AN, PAN
inline constexpr size_t kTicketCoinBytes = 21;     // den, sn, AN
inline constexpr size_t kFixCoinBytes = 5;         // den, sn
inline constexpr size_t kFixTailBytes = 16 + 25 * 4;  // pg, 25 tickets

// The most coins one request of a command can carry.
constexpr size_t MaxCoinsPerRequest(size_t perCoin, size_t tail = 0) { return (kMaxPayload - tail) / perCoin; }

// Coins per batch: MAX_NOTES_TO_SEND, taken as its built-in 1000 when it is 0 or less, and never
// more than the command's body can carry.
size_t NotesPerBatch(size_t commandLimit);

struct BatchRange {
  size_t Begin = 0;
  size_t End = 0;  // one past the last coin
  size_t Size() const { return End - Begin; }
};

// The batches of a list of coins: at most perBatch coins each (at least 1), and, with
// splitShards, a batch also ends wherever the coins' split number changes, since every request
// of a batch names one shard.
std::vector<BatchRange> PlanBatches(std::span<const zelmark::Zelmark> coins, size_t perBatch, bool splitShards);

// The batch plans of the commands, for callers that count progress by batches sent.
std::vector<BatchRange> DetectBatches(std::span<const zelmark::Zelmark> coins);
std::vector<BatchRange> DetectSumBatches(std::span<const zelmark::Zelmark> coins);
std::vector<BatchRange> PownBatches(std::span<const zelmark::Zelmark> coins);
std::vector<BatchRange> FindBatches(std::span<const zelmark::Zelmark> coins);

// Body helpers: big-endian numbers; an AN or PAN as its 16 bytes.
namespace body {
void U8(packet::Bytes& b, uint8_t v);
void U32(packet::Bytes& b, uint32_t v);
void Number(packet::Bytes& b, const zelmark::AN& n);
void CoinID(packet::Bytes& b, const zelmark::Zelmark& c);  // denomination, serial number
}  // namespace body

// The encryption coin for one exchange, or none (the bodies then go clear). Its failure is not
// reported to the caller.
std::optional<zelmark::Zelmark> ExchangeEncryptionCoin(const Context& ctx);

// One coin's result after an exchange.
struct CoinOutput {
  uint32_t Sn = 0;
  uint8_t Denomination = 0;
  std::string PownString;
  std::string Result;

  static CoinOutput Of(const zelmark::Zelmark& c);
  nlohmann::ordered_json ToJson() const;  // {"sn","denomination","pownstring","result"}
};

// A list of detail lines; an empty one is written as null.
nlohmann::ordered_json DetailsEntryJson(const std::vector<std::string>& lines);

// The coins [r.Begin, r.End) moved out of the list, and moved back.
std::vector<zelmark::Zelmark> TakeBatch(std::vector<zelmark::Zelmark>& coins, BatchRange r);
void PutBatch(std::vector<zelmark::Zelmark>& coins, BatchRange r, std::vector<zelmark::Zelmark>& batch);

}  // namespace zm::novka

namespace zm::novka {

// A batch's result together with the agreement error of its exchange, if any: the error comes
// with the complete output, never instead of it.
template <class Out>
struct BatchOutcome {
  Out Output;
  std::optional<ProgramError> Error;
};

// Adds a coin's value to the total its grade selects (Authentic, Fracked, Counterfeit, Limbo;
// every other grade to the unknown total) and to the batch total.
template <class Out>
void AddByGrade(Out& o, const zelmark::Zelmark& c) {
  uint64_t v = c.GetValue();
  o.TotalCoins += v;
  switch (c.GetGradeStatus()) {
    case zelmark::GradeAuthentic: o.TotalAuthentic += v; break;
    case zelmark::GradeFracked: o.TotalFracked += v; break;
    case zelmark::GradeCounterfeit: o.TotalCounterfeit += v; break;
    case zelmark::GradeLimbo: o.TotalLimbo += v; break;
    default: o.TotalUnknown += v; break;
  }
}

// The totals in the order a reply lists them: "total", "authentic", "fracked", "limbo",
// "counterfeit", "unknown".
template <class Out>
void PutGradeTotals(nlohmann::ordered_json& j, const Out& o) {
  j["total"] = o.TotalCoins;
  j["authentic"] = o.TotalAuthentic;
  j["fracked"] = o.TotalFracked;
  j["limbo"] = o.TotalLimbo;
  j["counterfeit"] = o.TotalCounterfeit;
  j["unknown"] = o.TotalUnknown;
}

// Adds a batch's graded totals (not its TotalCoins) to the driver's.
template <class Out>
void AddGradedTotals(Out& o, const Out& b) {
  o.TotalAuthentic += b.TotalAuthentic;
  o.TotalFracked += b.TotalFracked;
  o.TotalLimbo += b.TotalLimbo;
  o.TotalCounterfeit += b.TotalCounterfeit;
  o.TotalUnknown += b.TotalUnknown;
}

}  // namespace zm::novka
