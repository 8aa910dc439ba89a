// The JSON stack reader: a stack gives its coins (each with a valid serial number and
// denomination code; its 25 numbers are 16 bytes each by their type) or one error; never more
// coins than the cap.
#include "config/config.hpp"
#include "fuzz_common.hpp"
#include "unpacker/unpacker.hpp"

using namespace zm;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  config::COIN_ID.store(6);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  unpacker::Limits lim{.MaxCoins = 16, .MaxDecompressedBytes = 1 << 20};
  auto coins = unpacker::UnmarshalJson(fuzz::Ctx(), zelmark::ByteView(d, n), lim);
  if (coins) {
    ZM_FUZZ_CHECK(!coins->empty());
    ZM_FUZZ_CHECK(coins->size() <= lim.MaxCoins);
    for (const auto& c : *coins) ZM_FUZZ_CHECK(zelmark::IsValidDenomination(c.Denomination));
  } else {
    ZM_FUZZ_CHECK(coins.error().Code != 0);
  }
  return 0;
}
