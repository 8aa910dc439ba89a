// Zip archives of coin files, built in memory with libzip.
#include <zip.h>

#include "exporter/exporter.hpp"

namespace zm::exporter {

Result<Bytes> MakeZip(const std::vector<std::pair<std::string, Bytes>>& entries) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (out == nullptr) {
    std::string e = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return Fail(4100, "Failed to create zip: " + e);
  }
  // The second reference is for this function: the open archive takes over the first and drops it
  // on close or discard, while the finished bytes still have to be read from the buffer
  // afterwards.
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &ze);
  if (za == nullptr) {
    std::string e = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    // A failed open takes over no reference, so both are dropped here, the one from the create and
    // the one from the keep.
    zip_source_free(out);
    zip_source_free(out);
    return Fail(4100, "Failed to create zip: " + e);
  }
  zip_error_fini(&ze);
  auto fail = [&](const std::string& what) -> Result<Bytes> {
    // The text belongs to the archive handle, so it is copied before the discard frees that
    // handle.
    std::string e = zip_strerror(za);
    zip_discard(za);
    zip_source_free(out);
    return Fail(4100, what + ": " + e);
  };
  for (const auto& [name, data] : entries) {
    // The archive reads the entries' bytes when it is closed; they live until then.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    if (src == nullptr) return fail("Failed to create zip subfile " + name);
    const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      // A successful add hands src to the archive; only after a refused one is it still ours to
      // free.
      zip_source_free(src);
      return fail("Failed to create zip subfile " + name);
    }
    // Level 0 asks for the default deflate level, not for storing without compression.
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0)
      return fail("Failed to write zip subfile " + name);
  }
  if (zip_close(za) != 0) return fail("Failed to close zip");
  Bytes res;
  zip_stat_t st;
  if (zip_source_stat(out, &st) != 0 || zip_source_open(out) != 0) {
    zip_source_free(out);
    return Fail(4100, "Failed to close zip: cannot read the archive");
  }
  res.resize(static_cast<size_t>(st.size));
  const zip_int64_t n = zip_source_read(out, res.data(), res.size());
  zip_source_close(out);
  zip_source_free(out);
  // A short read counts as a failure too, so a truncated archive is never returned.
  if (n < 0 || static_cast<size_t>(n) != res.size()) return Fail(4100, "Failed to close zip: cannot read the archive");
  return res;
}

Result<Bytes> GetZip(const Context& ctx, std::span<const Zelmark> coins) {
  const auto& log = logger::L(ctx);
  std::vector<std::pair<std::string, Bytes>> entries;
  entries.reserve(coins.size());
  for (const auto& c : coins) {
    log.Debugf("getting png sn#{} denomination {}", c.Sn, c.Denomination);
    auto d = c.GetData();
    // One coin without data ends the export with that coin's error; no partial archive is built.
    if (!d) {
      log.Errorf("Failed to export coin {} data: {}", c.Sn, d.error().Message);
      return std::unexpected(d.error());
    }
    entries.emplace_back(c.GetExportName("zipped"), std::move(*d));
  }
  auto z = MakeZip(entries);
  if (!z) log.Debugf("{}", z.error().Message);
  return z;
}

}  // namespace zm::exporter
