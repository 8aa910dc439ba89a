// The coin-file readers of the wallet itself: a format-9 file (407- or 807-byte bodies) and one
// coin of the older layout. A file gives every coin or an error; a coin read back is written out
// again and read once more to the same identity.
#include "config/config.hpp"
#include "fuzz_common.hpp"
#include "zelmark/zelmark.hpp"

using namespace zm;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  config::COIN_ID.store(6);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  zelmark::ByteView data(d, n);
  auto coins = zelmark::NewFromBinary(fuzz::Ctx(), data);
  if (coins) {
    ZM_FUZZ_CHECK(!coins->empty());
    // Every coin needs a body of its own after the header.
    ZM_FUZZ_CHECK(zelmark::HEADER_SIZE + coins->size() * zelmark::BODY_SIZE <= n);
    for (const auto& c : *coins) {
      ZM_FUZZ_CHECK(zelmark::IsValidDenomination(c.Denomination));
      auto again = c.GetData();
      if (!again) continue;
      auto back = zelmark::NewFromBinary(fuzz::Ctx(), *again);
      ZM_FUZZ_CHECK(back && back->size() == 1);
      ZM_FUZZ_CHECK((*back)[0].Sn == c.Sn && (*back)[0].Denomination == c.Denomination);
      ZM_FUZZ_CHECK((*back)[0].Ans == c.Ans);
      (void)c.GetIntName();
      (void)c.ToJson().dump();
    }
  }
  if (n >= zelmark::OLD_HEADER_SIZE) {
    auto old = zelmark::NewFromOldBinary(fuzz::Ctx(), data.first(zelmark::OLD_HEADER_SIZE), data.subspan(zelmark::OLD_HEADER_SIZE));
    if (old) ZM_FUZZ_CHECK(old->Sn != 0 && n >= zelmark::OLD_HEADER_SIZE + zelmark::OLD_BODY_SIZE);
  }
  (void)zelmark::GetDenominationFromIntName(fuzz::Text(d, std::min<size_t>(n, 256)));
  return 0;
}
