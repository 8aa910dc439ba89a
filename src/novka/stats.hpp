// ShowStats: four usage counters of each server; an administrator command whose body is the
// configured administrator key.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "novka/servant.hpp"

namespace zm::novka {

struct ShowStatsItem {
  uint64_t EchoCnt = 0;
  uint64_t PownCount = 0;
  uint64_t PownValueCount = 0;
  uint64_t RequestsCount = 0;

  nlohmann::ordered_json ToJson() const;  // {"echo_count","pown_count","pown_value_count","request_count"}
};

struct ShowStatsOutput {
  std::vector<ShowStatsItem> Data;  // server i's counters at position i, zero without an answer

  nlohmann::ordered_json ToJson() const;  // {"Data":[25]}
};

class ShowStats : public Servant {
 public:
  // 4100 (nothing sent) when ADMIN_KEY is empty, is not hex or is not 16 bytes long. The key
  // never reaches a log line.
  zm::Result<ShowStatsOutput> Run(const Context& ctx);
  ShowStatsOutput Read(const Context& ctx, const GenericResponses& g) const;
  std::pair<int, std::any> ShowStatsSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                    const packet::Response& r) const;
};

// The 16 bytes of the configured administrator key, or the 4100 error.
zm::Result<std::vector<uint8_t>> AdminKeyBytes(const Context& ctx);

ShowStats NewShowStats(tasks::ProgressChan progress);

}  // namespace zm::novka
