// The binary reader of imported items: format 9 with or without proposed numbers, or the older
// 416-byte layout, under a small coin cap.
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
  auto coins = unpacker::UnmarshalBinary(fuzz::Ctx(), zelmark::ByteView(d, n), lim);
  if (coins) {
    ZM_FUZZ_CHECK(coins->size() <= lim.MaxCoins);
    for (const auto& c : *coins) (void)c.String();
  }
  auto viaReader = unpacker::BinaryUnpacker(lim).Unpack(fuzz::Ctx(), zelmark::ByteView(d, n));
  ZM_FUZZ_CHECK(viaReader.has_value() == coins.has_value());
  return 0;
}
