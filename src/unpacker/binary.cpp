// The binary coin file: format 9 (a 32-byte header and bodies of 407 or 807 bytes) or the older
// layout (a 32-byte header whose first byte is 0 and bodies of 416 bytes).
#include "unpacker/unpacker.hpp"

namespace zm::unpacker {

ProgramError TooManyCoins(uint64_t limit) {
  return perror::New(4139, fmt::format("Too many coins in the data (the limit is {})", limit));
}

bool IsTooManyCoins(const ProgramError& e) {
  return e.Code == 4139 && e.Message.starts_with("Too many coins in the data");
}

Result<Coins> UnmarshalBinary(const Context& ctx, ByteView data, const Limits& limits) {
  const auto& log = logger::L(ctx);
  const int64_t n = static_cast<int64_t>(data.size());
  const int64_t hs = static_cast<int64_t>(zelmark::HEADER_SIZE);
  const int64_t body = n - hs;
  const auto b9 = static_cast<int64_t>(zelmark::BODY_SIZE);
  const auto b9p = static_cast<int64_t>(zelmark::BODY_SIZE_WITH_PANS);
  const auto b2 = static_cast<int64_t>(zelmark::OLD_BODY_SIZE);

  // Format 9: also the files with proposed numbers (807-byte bodies) that the wallet writes itself
  // into Limbo and Suspect, told apart from the older layout by their first byte.
  const bool withPans = body > 0 && body % b9 != 0 && body % b9p == 0 && data[0] == 9;
  if (body <= 0 || body % b9 == 0 || withPans) {
    log.Debugf("Assuming {} coins (zm2 {})", body > 0 ? body / (withPans ? b9p : b9) : 0, false);
    log.Debug("Parsing NOVKAX coins");
    if (n >= 8 && data[0] == 9) {
      const uint64_t count = (uint64_t{data[6]} << 8) | data[7];
      if (count > limits.MaxCoins) return Fail(TooManyCoins(limits.MaxCoins));
    }
    auto coins = zelmark::NewFromBinary(ctx, data);
    if (!coins) {
      log.Errorf("Failed to construct {}", coins.error().Message);
      return Fail(coins.error());
    }
    return coins;
  }

  log.Debug("This is not a NOVKAX Coin. Maybe it is ZM2?");
  if (data[0] != 0) {
    log.Errorf("Invalid coin type. Header0 is  {}", data[0]);
    return Fail(4139, "Invalid coin type");
  }
  if (body % b2 != 0) {
    log.Errorf("Invalid coin zm2 size {}", n);
    return Fail(4139, "Invalid coin ZM2 size");
  }
  const int64_t count = body / b2;
  log.Debugf("Assuming {} coins (zm2 {})", count, true);
  log.Debug("Parsing ZM2 coins");
  if (static_cast<uint64_t>(count) > limits.MaxCoins) return Fail(TooManyCoins(limits.MaxCoins));

  const ByteView header = data.first(zelmark::OLD_HEADER_SIZE);
  Coins coins;
  coins.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    const auto off = static_cast<size_t>(hs + b2 * i);
    auto z = zelmark::NewFromOldBinary(ctx, header, data.subspan(off, zelmark::OLD_BODY_SIZE));
    if (!z) {
      log.Errorf("Failed to construct {}", z.error().Message);
      return Fail(z.error());
    }
    log.Debugf("Appending ZM2 {}", z->Sn);
    coins.push_back(std::move(*z));
  }
  return coins;
}

Result<Coins> BinaryUnpacker::Unpack(const Context& ctx, ByteView data) const {
  logger::L(ctx).Debugf("Unpacking data, size {}", data.size());
  auto coins = UnmarshalBinary(ctx, data, limits_);
  if (!coins) {
    // A file over the cap is of this kind: the refusal must reach the caller as it is.
    if (IsTooManyCoins(coins.error())) return coins;
    return Fail(NoMatchCode, "No match:" + coins.error().Message);
  }
  logger::L(ctx).Debugf("Unpacked {} coins", coins->size());
  return coins;
}

}  // namespace zm::unpacker
