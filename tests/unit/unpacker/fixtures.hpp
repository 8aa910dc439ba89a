// Builders of the inputs the readers take: coin files of both layouts, JSON stacks, PNG carriers
// and zip archives, made in memory.
#pragma once

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::unpacker::testing {

using zelmark::Bytes;

// Written into the coins made here; the Carriers fixture stores the same value in config::COIN_ID
// before each test, so the coins and the configuration agree.
inline constexpr uint16_t kCoinID = 6;

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Proposed numbers are generated at once, because Format9 with withPans calls
// GetContentDataWithPans().value() on the coin.
inline zelmark::Zelmark Coin(uint8_t dn, uint32_t sn) {
  auto z = zelmark::NewFromData(kCoinID, dn, sn, "");
  z.GenerateMyPans();
  return z;
}

// A format-9 file of the coins, bodies with or without proposed numbers.
inline Bytes Format9(const std::vector<zelmark::Zelmark>& coins, bool withPans = false) {
  // The header is taken from the first coin, so an empty list throws in at(0). Bytes 6 and 7 are
  // then overwritten with the count, high byte first: 2 coins give 0 and 2.
  Bytes out = coins.at(0).GetHeader().value();
  out[6] = static_cast<uint8_t>(coins.size() >> 8);
  out[7] = static_cast<uint8_t>(coins.size());
  for (const auto& c : coins) {
    Bytes b = withPans ? c.GetContentDataWithPans().value() : c.GetContentData().value();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// The older layout: header byte 0 is 0 and byte 3 is 1; bodies of 416 bytes with a 24-bit serial
// number and the 25 numbers from offset 16.
inline Bytes Legacy(const std::vector<std::pair<uint32_t, uint8_t>>& coins) {
  // A body is 16 bytes of head plus 25 numbers of 16 bytes: 16 + 25 * 16 = 416. The header gets no
  // coin count, so the number of coins shows only in the file's length.
  Bytes out(32, 0);
  out[3] = 1;
  for (auto [sn, fill] : coins) {
    Bytes body(416, 0);
    body[0] = static_cast<uint8_t>(sn >> 16);
    body[1] = static_cast<uint8_t>(sn >> 8);
    body[2] = static_cast<uint8_t>(sn);
    // The sum wraps at 256. With fill 0 the first number is the bytes 16 to 31; another fill
    // shifts them all, which gives coins different numbers.
    for (size_t i = 16; i < 416; ++i) body[i] = static_cast<uint8_t>(fill + i);
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

// Pads to 32 hex digits, the text form of 16 bytes: An(1) is 26 zeros followed by abc001.
inline std::string An(int i) { return fmt::format("{:032x}", 0xabc000 + i); }

inline std::string AnList(int count = 25) {
  std::string s = "[";
  for (int i = 0; i < count; ++i) s += (i ? ",\"" : "\"") + An(i) + "\"";
  return s + "]";
}

// One coin object of a JSON stack; sn is written as it stands (a number or a quoted text).
inline std::string JsonCoin(std::string_view sn, std::string_view ans = "", std::string_view dn = "0") {
  // An empty ans stands for a full list of 25 numbers, while any other text goes in unquoted and
  // unchecked. Doubled braces are how fmt writes a literal brace.
  return fmt::format(R"({{"sn":{},"an":{},"denomination":{}}})", sn, ans.empty() ? AnList() : std::string(ans), dn);
}

inline std::string Stack(const std::vector<std::string>& coins) {
  std::string s = R"({"zelmark":[)";
  for (size_t i = 0; i < coins.size(); ++i) s += (i ? "," : "") + coins[i];
  return s + "]}";
}

// ---- PNG ----

inline void Put32(Bytes& b, uint32_t v) {
  // Most significant byte first, the byte order of PNG: 13 becomes 0, 0, 0, 13.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// Describes one chunk as it is to be written, faults included; the type is copied without a check
// of its length.
struct Chunk {
  std::string type;
  Bytes data;
  bool badCrc = false;
  // A length field other than the data's size (a lie), or -1.
  int64_t lengthField = -1;
};

// Writes the signature and a valid IHDR before the given chunks. No IEND is added, so a test that
// wants one lists it.
inline Bytes Png(const std::vector<Chunk>& chunks) {
  Bytes out = {137, 80, 78, 71, 13, 10, 26, 10};
  auto add = [&](const Chunk& c) {
    // Only the length field lies: data and CRC are still written for the real bytes. The field is
    // 64 bits wide so that 0xFFFFFFFF stays distinct from -1.
    Put32(out, c.lengthField >= 0 ? static_cast<uint32_t>(c.lengthField) : static_cast<uint32_t>(c.data.size()));
    Bytes td(c.type.begin(), c.type.end());
    td.insert(td.end(), c.data.begin(), c.data.end());
    out.insert(out.end(), td.begin(), td.end());
    // PNG computes the CRC over type and data, without the length field.
    uint32_t crc = static_cast<uint32_t>(::crc32(0, td.data(), static_cast<uInt>(td.size())));
    Put32(out, c.badCrc ? crc ^ 1u : crc);
  };
  add({"IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0}});
  for (const auto& c : chunks) add(c);
  return out;
}

// ---- zip ----

struct ZipEntry {
  std::string name;
  Bytes data;
  bool store = false;  // stored uncompressed instead of deflated
  bool directory = false;
};

inline Bytes Zip(const std::vector<ZipEntry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (src == nullptr) throw std::runtime_error("zip source");
  // zip_close drops one reference to the source; this extra one keeps the finished bytes readable
  // afterwards.
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip open");
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.directory) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The last argument 0 leaves ownership with the caller. libzip reads the data as late as
      // zip_close, so the entries must live until then.
      zip_source_t* s = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      idx = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
      if (idx >= 0) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), e.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    if (idx < 0) throw std::runtime_error(zip_strerror(za));
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip close");
  Bytes out;
  if (zip_source_open(src) != 0) throw std::runtime_error("zip reopen");
  // The size is the position at the end; the source is then rewound for the read.
  zip_source_seek(src, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  out.resize(static_cast<size_t>(size));
  if (zip_source_read(src, out.data(), out.size()) != size) throw std::runtime_error("zip read");
  zip_source_close(src);
  zip_source_free(src);
  zip_error_fini(&err);
  return out;
}

inline Bytes Gzip(std::string_view text) {
  z_stream zs{};
  // Window bits of 15 + 16 ask zlib for a gzip wrapper instead of its own.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The spare 64 bytes hold the 18 bytes of gzip header and trailer and the block overhead, so a
  // short text ends in one deflate call.
  Bytes out(text.size() + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace zm::unpacker::testing
