// Keeping the servers' records of serial numbers consistent: the global sync reads which serial
// numbers each server has in use for one denomination, and (unless read only) creates on all
// servers those that enough of the answering servers have and frees those that few have. The
// global delete frees a fixed list of 36 serial numbers of the smallest denomination.
//
// Votes are walked as stretches of serial numbers that the same servers hold, so a sync over
// millions of serial numbers never expands them one by one until the answer is written.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "novka/blocks.hpp"
#include "wallets/wallets.hpp"
#include "worker/worker.hpp"

namespace zm::globalsync {

using zelmark::Zelmark;

inline constexpr size_t kChunk = 5000;

struct GlobalSyncResponse {
  uint64_t TotalCreated = 0;  // "total_created"
  uint64_t TotalDeleted = 0;  // "total_deleted"
  uint32_t FailedNOVKAs = 0;  // "failed_novkas"
  // "map": per code of AllDenominations, the stretches with votes (serial number -> server
  // mask); written as [] when Empty.
  std::array<std::vector<novka::SnSegment>, novka::kDenominationCount> Sns;
  bool EmptyMap = false;
  std::vector<std::string> Errors;  // "errors": one text per failed chunk
};
void to_json(nlohmann::ordered_json& j, const GlobalSyncResponse& r);
// The same value's JSON text, written as it goes: a map of millions of serial numbers is never a
// tree.
std::string ResponseText(const GlobalSyncResponse& r);

// What a sync does with a stretch of m answering servers: 0 leave, 1 create, -1 free.
int Decide(int votes, int m);

// A stretch of serial numbers of one code to create or free.
struct Work {
  uint8_t den = 0;
  novka::SnSegment seg;
};
struct SyncPlan {
  std::vector<Work> create, release;
};
// Fills out's map from the tally and decides every stretch over m answering servers.
SyncPlan PlanSync(const Context& ctx, const novka::SnTally& tally, int m, GlobalSyncResponse& out);

class GlobalSyncer : public worker::Worker {
 public:
  GlobalSyncer() = default;
  explicit GlobalSyncer(tasks::ProgressChan ch) : Worker(std::move(ch)) {}

  wallets::Wallet Wallet;  // stays empty

  Result<GlobalSyncResponse> GlobalSync(const Context& ctx, bool readOnly, uint8_t denomination);
  Result<GlobalSyncResponse> GlobalDelete(const Context& ctx);
};

GlobalSyncer New(tasks::ProgressChan progress);

// The fixed serial numbers of the global delete (denomination 248), in their order.
const std::array<uint32_t, 36>& DeleteList();

}  // namespace zm::globalsync
