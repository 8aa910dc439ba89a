// The token ledger file ".versions": any bytes give 25 or more counts, or none (null, []), and
// the counts written back as the ledger reads again to the same counts.
#include "chat/billing/billing.hpp"
#include "fuzz_common.hpp"

using namespace zm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  namespace billing = chat::billing;
  const auto counts = billing::ParseLedger(fuzz::Ctx(), fuzz::Text(d, n));
  ZM_FUZZ_CHECK(counts.empty() || counts.size() >= static_cast<size_t>(billing::kServers));
  billing::Balance b;
  b.TokensUsed = counts;
  b.TotalTokensUsed = static_cast<int64_t>(n);  // any value: only the counts are read back
  ZM_FUZZ_CHECK(billing::ParseLedger(fuzz::Ctx(), billing::ToJson(b).dump()) == counts);
  return 0;
}
