// Audit: the number of coins each server counts per denomination.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "novka/servant.hpp"

namespace zm::novka {

struct AuditOutput {
  // Server i's counts at position i (denomination code -> coins), empty without an answer.
  std::vector<std::map<uint8_t, int64_t>> NOVKAResponses;

  // {"NOVKAResponses":[25 objects keyed by the codes in decimal]}
  nlohmann::ordered_json ToJson() const;
};

class Audit : public Servant {
 public:
  // Never fails: servers without a usable answer keep an empty map.
  zm::Result<AuditOutput> Run(const Context& ctx);
  AuditOutput Read(const Context& ctx, const GenericResponses& g) const;
  std::pair<int, std::any> AuditSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                                const packet::Response& r) const;
};

Audit NewAudit(tasks::ProgressChan progress);

}  // namespace zm::novka
