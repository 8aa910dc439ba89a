// The readers tried in order, and zip archives of coin files.
#include "unpacker/unpacker.hpp"

#include <zip.h>

#include <algorithm>
#include <cstring>

namespace zm::unpacker {
namespace {

// zip_discard closes the archive without writing anything back, and releases the source it owns.
struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// The size is tested first, so input shorter than the signature is no match and memcmp stays
// inside the data.
bool StartsWith(ByteView d, std::string_view sig) {
  return d.size() >= sig.size() && std::memcmp(d.data(), sig.data(), sig.size()) == 0;
}

constexpr std::string_view kZipSig{"PK\x03\x04", 4};
constexpr std::string_view kGzipSig{"\x1F\x8B\x08", 3};

}  // namespace

std::string PrintableName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and count as control bytes;
    // this way UTF-8 names stay intact. "a\nb" becomes "a?b".
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

std::string DetectContentType(ByteView data) {
  struct Sig {
    std::string_view magic;
    const char* type;
  };
  static constexpr Sig kSigs[] = {
      {{"\x89PNG\r\n\x1A\n", 8}, "image/png"},
      {kZipSig, "application/zip"},
      {kGzipSig, "application/x-gzip"},
      {{"\xFF\xD8\xFF", 3}, "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"%PDF-", "application/pdf"},
  };
  for (const auto& s : kSigs) {
    if (StartsWith(data, s.magic)) return s.type;
  }
  // With no signature found, the first 512 bytes decide. Tab, line feed, form feed, carriage
  // return and escape still count as text, and so does empty data.
  const auto head = data.first(std::min<size_t>(data.size(), 512));
  const bool binary = std::any_of(head.begin(), head.end(), [](uint8_t b) {
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

MainUnpacker::MainUnpacker(Limits l) : limits_(l) {
  unpackers_.push_back(std::make_unique<JsonUnpacker>(l));
  unpackers_.push_back(std::make_unique<BinaryUnpacker>(l));
  unpackers_.push_back(std::make_unique<PNGUnpacker>(l));
}

MainUnpacker MainUnpacker::New(Limits l) { return MainUnpacker(l); }

Result<Coins> MainUnpacker::DoUnpack(const Context& ctx, ByteView data) const {
  const auto& log = logger::L(ctx);
  for (const auto& u : unpackers_) {
    const std::string name = u->GetName();
    log.Debugf("Trying Unpacker {}", name);
    auto coins = u->Unpack(ctx, data);
    if (coins) return coins;
    // Only NoMatchCode passes the data on; another error ends the search. An empty JSON stack
    // (4125) therefore stops here, while BinaryUnpacker turns its errors, except the coin cap,
    // into NoMatchCode so that PNG gets its turn.
    if (coins.error().Code == NoMatchCode) {
      log.Debugf("Unpacker {} cant unpack this data. Trying next unpacker", name);
      continue;
    }
    log.Errorf("Unpacker {} failed to unpack the data", name);
    return coins;
  }
  return Fail(4123, "Failed to find the Unpacker to decode this data");
}

Result<Bytes> MainUnpacker::ReadZip(zip_t* archive, uint64_t index, uint64_t limit) {
  Entry f(zip_fopen_index(archive, index, 0));
  if (!f) return Fail(4159, zip_strerror(archive));
  zip_stat_t st;
  zip_stat_init(&st);
  Bytes out;
  // The directory's size is only a hint for the first allocation: the bytes are counted as read.
  if (zip_stat_index(archive, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
    // Reserves 64 MiB at most, whatever size the directory claims.
    out.reserve(static_cast<size_t>(std::min<uint64_t>({st.size, limit, 64ull << 20})));
  }
  uint8_t buf[64 * 1024];
  for (;;) {
    const zip_int64_t got = zip_fread(f.get(), buf, sizeof buf);
    if (got < 0) return Fail(4159, zip_file_strerror(f.get()));
    if (got == 0) break;
    // out never grows past limit, so the subtraction cannot wrap. With a limit of 100000 and 65536
    // bytes held, a read of 34464 still fits and one more byte is refused.
    if (static_cast<uint64_t>(got) > limit - out.size()) {
      return Fail(4159, fmt::format("the data is larger than {} bytes", limit));
    }
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

Result<Coins> MainUnpacker::Unpack(const Context& ctx, ByteView data) const {
  const auto& log = logger::L(ctx);
  log.Debug("Lets go");
  log.Debugf("Detected filetype {}", DetectContentType(data));
  if (!StartsWith(data, kZipSig) && !StartsWith(data, kGzipSig)) return DoUnpack(ctx, data);

  // Data that looks like gzip is opened as a zip archive too, and so never opens.
  log.Debug("Will unzip the data");
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 leaves the buffer with the caller: libzip reads from data directly, so data must outlive
  // za.
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &zerr);
  Archive za;
  if (src != nullptr) {
    za.reset(zip_open_from_source(src, ZIP_RDONLY, &zerr));
    // A successful open hands the source to the archive; after a failed one it still belongs to
    // this function and must be freed here.
    if (!za) zip_source_free(src);
  }
  if (!za) {
    // The text belongs to zerr, so it is logged before zip_error_fini releases it.
    log.Errorf("Failed to unzip data: {}", zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return Fail(4159, "Failed to unzip data");
  }
  zip_error_fini(&zerr);

  Coins all;
  uint64_t budget = limits_.MaxDecompressedBytes;
  const zip_int64_t entries = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char* raw = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), 0);
    // The entry's name is only shown, never used as a path.
    const std::string name = PrintableName(raw != nullptr ? raw : "");
    // PrintableName leaves slashes alone, so the folder test works on the cleaned name.
    if (!name.empty() && name.back() == '/') {
      log.Debugf("Skipping folder {} in the archive", name);
      continue;
    }
    log.Debugf("Unzipped file {}", name);
    auto bytes = ReadZip(za.get(), static_cast<zip_uint64_t>(i), budget);
    if (!bytes) {
      log.Errorf("Failed to read file: {}", bytes.error().Message);
      return Fail(4159, "Failed to read file " + name + " in the archive: " + bytes.error().Message);
    }
    // ReadZip returns at most budget bytes, so this cannot go below zero. The entries share one
    // allowance: after one of 200 MiB, the default 256 MiB leaves 56 MiB for the rest.
    budget -= bytes->size();
    log.Debugf("Unzipped {} bytes", bytes->size());
    // DoUnpack rather than Unpack, so an archive inside the archive is not opened. One entry that
    // no reader accepts fails the whole call, and the coins gathered so far are dropped.
    auto coins = DoUnpack(ctx, *bytes);
    if (!coins) {
      log.Errorf("{}", "Failed to unpack unzipped bytes...");
      return coins;
    }
    // all.size() never exceeds the cap, so the difference cannot wrap. With a cap of 100000 and
    // 99990 coins held, an entry of 10 passes and one of 11 is refused.
    if (coins->size() > limits_.MaxCoins - all.size()) return Fail(TooManyCoins(limits_.MaxCoins));
    all.insert(all.end(), std::make_move_iterator(coins->begin()), std::make_move_iterator(coins->end()));
  }
  // An archive with no entries, or with folders only, gives an empty list and no error.
  return all;
}

}  // namespace zm::unpacker
