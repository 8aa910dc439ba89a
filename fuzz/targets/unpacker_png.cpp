// The PNG reader: an image that carries a coin file in its "zRVk" chunk gives the coins of that
// file; every other image, or bytes that are no PNG, an error.
#include "config/config.hpp"
#include "fuzz_common.hpp"
#include "unpacker/unpacker.hpp"

using namespace zm;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  config::COIN_ID.store(6);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  unpacker::Limits lim{.MaxCoins = 8, .MaxDecompressedBytes = 1 << 20};
  auto coins = unpacker::PNGUnpacker(lim).Unpack(fuzz::Ctx(), zelmark::ByteView(d, n));
  if (coins) ZM_FUZZ_CHECK(coins->size() <= lim.MaxCoins);
  (void)unpacker::DetectContentType(zelmark::ByteView(d, n));
  return 0;
}
