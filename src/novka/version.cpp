#include "novka/version.hpp"

#include "novka/diag.hpp"

namespace zm::novka {

nlohmann::ordered_json VersionOutput::ToJson() const {
  nlohmann::ordered_json j;
  j["versions"] = Versions;
  return j;
}

Version NewVersion(tasks::ProgressChan progress) {
  Version v;
  static_cast<Servant&>(v) = NewServant(std::move(progress));
  return v;
}

std::pair<int, std::any> Version::VersionSuccessFunction(const Context& ctx, std::vector<Zelmark>&,
                                                         const packet::Response& r) const {
  return DiagnosticSuccessFunction(ctx, r);
}

VersionOutput Version::Read(const Context& ctx, const GenericResponses& g) const {
  const auto& L = logger::L(ctx);
  VersionOutput out;
  out.Versions.assign(TOTAL_NOVKAS, "");
  for (int i = 0; i < TOTAL_NOVKAS && static_cast<size_t>(i) < g.Data.size(); i++) {
    const auto* b = DiagnosticData(g.Data[i]);
    if (!b) {
      L.Debugf("NOVKA{} returned no valid data", i);
      continue;
    }
    if (b->size() != 8) {
      L.Debugf("NOVKA{} returned incorrect data", i);
      continue;
    }
    out.Versions[i] = ValidUtf8(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
  }
  L.Debugf("Version {}", GetPownStringFromStatusArray(g.Statuses));
  return out;
}

zm::Result<VersionOutput> Version::Run(const Context& ctx) {
  auto g = RunDiagnostic(ctx, *this, 1, {});
  return Read(ctx, g);
}

}  // namespace zm::novka
