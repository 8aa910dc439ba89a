// The one entry point of import decoding: zip archives (entries of any kind, nested archives),
// gzip-looking data and every single reader, under small caps on coins and decompressed bytes.
#include "config/config.hpp"
#include "fuzz_common.hpp"
#include "unpacker/unpacker.hpp"

using namespace zm;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  config::COIN_ID.store(6);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  unpacker::Limits lim{.MaxCoins = 32, .MaxDecompressedBytes = 4 << 20};
  auto mu = unpacker::MainUnpacker::New(lim);
  auto coins = mu.Unpack(fuzz::Ctx(), zelmark::ByteView(d, n));
  if (coins) {
    ZM_FUZZ_CHECK(coins->size() <= lim.MaxCoins);
    for (const auto& c : *coins) ZM_FUZZ_CHECK(zelmark::IsValidDenomination(c.Denomination));
  } else {
    ZM_FUZZ_CHECK(!coins.error().Message.empty() || coins.error().Code != 0);
  }
  return 0;
}
