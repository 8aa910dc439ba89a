/*
 * Asks the servers for their usage counters, with the administrator key as the request body, and
 * decodes the replies by server position. Run stops before sending when AdminKeyBytes fails; after
 * that it succeeds whatever the servers answer, because no quorum is asked for.
 */
#include "novka/stats.hpp"

#include "config/config.hpp"
#include "novka/diag.hpp"
#include "utils/utils.hpp"

namespace zm::novka {

namespace {
uint64_t LittleU64(const uint8_t* p) {
  uint64_t v = 0;
  // Going from p[7] down to p[0] makes the first byte the lowest: 01 02 followed by six zeros
  // gives 0x0201, or 513, whatever the host's byte order. The caller must supply 8 readable bytes.
  for (int k = 7; k >= 0; k--) v = (v << 8) | p[k];
  return v;
}
}  // namespace

nlohmann::ordered_json ShowStatsItem::ToJson() const {
  nlohmann::ordered_json j;
  j["echo_count"] = EchoCnt;
  j["pown_count"] = PownCount;
  j["pown_value_count"] = PownValueCount;
  j["request_count"] = RequestsCount;
  return j;
}

nlohmann::ordered_json ShowStatsOutput::ToJson() const {
  nlohmann::ordered_json j;
  j["Data"] = nlohmann::ordered_json::array();
  for (const auto& d : Data) j["Data"].push_back(d.ToJson());
  return j;
}

ShowStats NewShowStats(tasks::ProgressChan progress) {
  ShowStats s;
  static_cast<Servant&>(s) = NewServant(std::move(progress));
  return s;
}

std::pair<int, std::any> ShowStats::ShowStatsSuccessFunction(const Context& ctx, std::vector<Zelmark>&,
                                                             const packet::Response& r) const {
  return DiagnosticSuccessFunction(ctx, r);
}

zm::Result<std::vector<uint8_t>> AdminKeyBytes(const Context& ctx) {
  const auto& L = logger::L(ctx);
  std::string key = config::ADMIN_KEY.load();
  if (key.empty()) {
    L.Errorf("Admin key is not defined in the config file");
    return Fail(4100, "Admin key is required but not defined in the config file");
  }
  auto b = utils::FromHex(key);
  if (!b || b->size() != 16) {
    // Neither the key nor the decoder's message (which may quote it) is logged.
    L.Errorf("Failed to parse admin key");
    return Fail(4100, "Failed to parse admin key");
  }
  return std::move(*b);
}

ShowStatsOutput ShowStats::Read(const Context& ctx, const GenericResponses& g) const {
  const auto& L = logger::L(ctx);
  ShowStatsOutput out;
  // All 25 items exist from the start, so a server skipped below keeps its zeros and the others
  // keep their positions.
  out.Data.assign(TOTAL_NOVKAS, ShowStatsItem{});
  for (int i = 0; i < TOTAL_NOVKAS && static_cast<size_t>(i) < g.Data.size(); i++) {
    const auto* b = DiagnosticData(g.Data[i]);
    if (!b) {
      L.Warnf("NOVKA{} returned no valid data", i);
      continue;
    }
    // Four counters of 8 bytes make 32; the read at p + 24 reaches byte 31, so a shorter body must
    // not get past this test.
    if (b->size() != 32) {
      L.Warnf("NOVKA{}. Invalid length: {}", i, b->size());
      continue;
    }
    const uint8_t* p = b->data();
    out.Data[i] = ShowStatsItem{LittleU64(p), LittleU64(p + 8), LittleU64(p + 16), LittleU64(p + 24)};
  }
  L.Debugf("pownarray {}", GetPownStringFromStatusArray(g.Statuses));
  return out;
}

zm::Result<ShowStatsOutput> ShowStats::Run(const Context& ctx) {
  logger::L(ctx).Debug("Doing ShowStats");
  auto key = AdminKeyBytes(ctx);
  if (!key) return Fail(key.error());
  auto g = RunDiagnostic(ctx, *this, 2, *key);
  return Read(ctx, g);
}

}  // namespace zm::novka
