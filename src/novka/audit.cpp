/*
 * Collects per-denomination coin counts from the servers. Run sends the diagnostic request through
 * RunDiagnostic and gives the gathered replies to Read, which decodes them into one map per server
 * position; ToJson then writes the maps out. A reply that cannot be used is logged and leaves its
 * map empty.
 */
#include "novka/audit.hpp"

#include "novka/diag.hpp"

namespace zm::novka {

nlohmann::ordered_json AuditOutput::ToJson() const {
  nlohmann::ordered_json j;
  j["NOVKAResponses"] = nlohmann::ordered_json::array();
  for (const auto& m : NOVKAResponses) {
    // Keys as decimal text, in text order (as a JSON encoder of a map sorts them).
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [den, n] : m) o[std::to_string(den)] = n;
    j["NOVKAResponses"].push_back(nlohmann::ordered_json::parse(o.dump()));
  }
  return j;
}

Audit NewAudit(tasks::ProgressChan progress) {
  Audit a;
  static_cast<Servant&>(a) = NewServant(std::move(progress));
  return a;
}

std::pair<int, std::any> Audit::AuditSuccessFunction(const Context& ctx, std::vector<Zelmark>&,
                                                     const packet::Response& r) const {
  return DiagnosticSuccessFunction(ctx, r);
}

AuditOutput Audit::Read(const Context& ctx, const GenericResponses& g) const {
  const auto& L = logger::L(ctx);
  AuditOutput out;
  out.NOVKAResponses.assign(TOTAL_NOVKAS, {});
  for (int i = 0; i < TOTAL_NOVKAS && static_cast<size_t>(i) < g.Data.size(); i++) {
    const auto* b = DiagnosticData(g.Data[i]);
    if (!b) {
      L.Warnf("NOVKA{} returned no valid data", i);
      continue;
    }
    // The body must be exactly 15 records of 4 bytes.
    if (b->size() != 60) {
      L.Warnf("NOVKA{}. Invalid length: {}", i, b->size());
      continue;
    }
    for (size_t e = 0; e < 15; e++) {
      const uint8_t* p = b->data() + e * 4;
      uint8_t den = p[0];
      // Byte 0 is the denomination code and the next three are the count, high byte first: 01 00
      // 01 2C means 300 coins of code 1.
      int64_t count = (int64_t(p[1]) << 16) | (int64_t(p[2]) << 8) | int64_t(p[3]);
      // Codes 0 to 6 and 248 to 255 pass. A bad record is skipped alone; the server's other
      // records still count.
      if (den >= 7 && den <= 247) {
        L.Warnf("NOVKA{}. Invalid lower denomination {:x}", i, den);
        continue;
      }
      L.Debugf("NOVKA{} den {:x} count {}", i, den, count);
      out.NOVKAResponses[i][den] = count;
    }
  }
  L.Debugf("pownarray {}", GetPownStringFromStatusArray(g.Statuses));
  return out;
}

zm::Result<AuditOutput> Audit::Run(const Context& ctx) {
  logger::L(ctx).Debug("Auditing");
  auto g = RunDiagnostic(ctx, *this, 3, {});
  return Read(ctx, g);
}

}  // namespace zm::novka
