// config.toml: the text decodes into a record or gives an error, never both; a record that
// decoded is written out in the file's fixed layout and reads back to the same record; applying
// it changes the process values only when it decodes.
#include "config/config.hpp"
#include "fuzz_common.hpp"

using namespace zm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  const auto text = fuzz::Text(d, n);
  auto rec = config::DecodeString(text);
  if (rec) {
    const std::string again = config::Encode(*rec);
    auto back = config::DecodeString(again);
    if (!back) std::fprintf(stderr, "re-read failed: %s\n", back.error().Message.c_str());
    ZM_FUZZ_CHECK(back.has_value());
    ZM_FUZZ_CHECK(*back == *rec);
  }
  auto applied = config::ApplyString(text);
  ZM_FUZZ_CHECK(applied.has_value() == rec.has_value());
  return 0;
}
