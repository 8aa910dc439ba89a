// The coin-file readers: turn the bytes of an imported item (a format-9 or older binary coin file,
// a JSON stack, a PNG image carrying a coin file in its "zRVk" chunk, or a zip archive of these)
// into coin records, touching neither the wallet nor the servers.
//
// Every byte is outside input: lengths and offsets are checked in 64-bit arithmetic against what
// remains before anything is read, archives are decompressed under a byte cap, and no call yields
// more coins than its cap. Archive entry names are only logged and quoted, never used as paths.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.hpp"
#include "perror/perror.hpp"
#include "zelmark/zelmark.hpp"

struct zip;  // libzip's archive

namespace zm::unpacker {

using zelmark::Bytes;
using zelmark::ByteView;
using zelmark::Zelmark;
using Coins = std::vector<Zelmark>;

// The code of "these bytes are not of my kind": the caller tries the next reader.
inline constexpr int NoMatchCode = 4124;

// Caps on what one call may produce.
struct Limits {
  // Coins of one call (one item, all entries of an archive together).
  uint64_t MaxCoins = 100000;
  // Decompressed bytes of one archive, all entries together.
  uint64_t MaxDecompressedBytes = 256ull << 20;
};

// The refusal of data that holds more coins than the cap (4139); it always reaches the caller.
ProgramError TooManyCoins(uint64_t limit);
bool IsTooManyCoins(const ProgramError& e);

// One reader of one kind of data.
class Unpacker {
 public:
  virtual ~Unpacker() = default;
  // "json", "binary" or "PNG", for log lines.
  virtual std::string GetName() const = 0;
  // The coins the bytes hold; 4124 when they are not of this reader's kind, any other error when
  // they are but are broken.
  virtual Result<Coins> Unpack(const Context& ctx, ByteView data) const = 0;
};

class JsonUnpacker final : public Unpacker {
 public:
  explicit JsonUnpacker(Limits l = {}) : limits_(l) {}
  std::string GetName() const override { return "json"; }
  Result<Coins> Unpack(const Context& ctx, ByteView data) const override;

 private:
  Limits limits_;
};

class BinaryUnpacker final : public Unpacker {
 public:
  explicit BinaryUnpacker(Limits l = {}) : limits_(l) {}
  std::string GetName() const override { return "binary"; }
  Result<Coins> Unpack(const Context& ctx, ByteView data) const override;

 private:
  Limits limits_;
};

class PNGUnpacker final : public Unpacker {
 public:
  explicit PNGUnpacker(Limits l = {}) : limits_(l) {}
  std::string GetName() const override { return "PNG"; }
  Result<Coins> Unpack(const Context& ctx, ByteView data) const override;

 private:
  Limits limits_;
};

// The readers in the order they are tried: JSON stack, binary, PNG. Callers make a fresh one per
// request; it holds nothing but the readers and the caps.
class MainUnpacker {
 public:
  static MainUnpacker New(Limits l = {});

  // The one entry point: zip archives (and data that looks like gzip) are opened here, every other
  // input and every archive entry goes to DoUnpack.
  Result<Coins> Unpack(const Context& ctx, ByteView data) const;
  // The readers in order; 4123 when none accepts the bytes.
  Result<Coins> DoUnpack(const Context& ctx, ByteView data) const;
  // The decompressed bytes of entry index of an open archive, at most limit bytes; the entry is
  // closed again on every path.
  static Result<Bytes> ReadZip(struct zip* archive, uint64_t index, uint64_t limit);

  const Limits& GetLimits() const { return limits_; }

 private:
  explicit MainUnpacker(Limits l);
  Limits limits_;
  std::vector<std::unique_ptr<Unpacker>> unpackers_;
};

// The JSON stack reader: 4124 for anything that is not a JSON stack, 4125 for an empty one, 4121
// for a coin that fails ValidateCoin, 4168 for a denomination code of 7 to 247.
Result<Coins> UnmarshalJson(const Context& ctx, ByteView data, const Limits& limits = {});
// The binary reader: format 9 (407- or 807-byte bodies) or the older 416-byte layout.
Result<Coins> UnmarshalBinary(const Context& ctx, ByteView data, const Limits& limits = {});
// The checks of one JSON stack coin: 4121 "Validation error. " and the validation text.
Result<> ValidateCoin(int64_t sn, const std::vector<std::string>& ans);

// The content type of data from its first bytes: "application/zip", "application/x-gzip",
// "image/png", ..., "text/plain; charset=utf-8" or "application/octet-stream".
std::string DetectContentType(ByteView data);

// A name from outside input made fit for a log line or a message: control bytes become "?".
std::string PrintableName(std::string_view name);

}  // namespace zm::unpacker
