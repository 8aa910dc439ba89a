// contacts.txt as the chat editions read it back: any bytes cut into lines, each a contact or
// kept as it was read; the lines' bytes give the file back whole, and a rewrite reads back to the
// same contacts and the same kept lines.
#include "chat/storage/contacts.hpp"
#include "fuzz_common.hpp"

using namespace zm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  const auto text = fuzz::Text(d, n);
  const auto lines = chat::storage::ParseContactLines(fuzz::Ctx(), text);
  std::string raw;
  for (const auto& l : lines) raw += l.Raw;
  ZM_FUZZ_CHECK(raw == text);

  const std::string out = chat::storage::FormatContactLines(lines);
  const auto again = chat::storage::ParseContactLines(fuzz::Ctx(), out);
  ZM_FUZZ_CHECK(again.size() == lines.size());
  for (size_t i = 0; i < lines.size(); i++) {
    ZM_FUZZ_CHECK(again[i].Contact.has_value() == lines[i].Contact.has_value());
    if (lines[i].Contact) {
      ZM_FUZZ_CHECK(again[i].Contact->CodeName == lines[i].Contact->CodeName);
      ZM_FUZZ_CHECK(again[i].Contact->Sn == lines[i].Contact->Sn);
      ZM_FUZZ_CHECK(again[i].Contact->Secret == lines[i].Contact->Secret);
    } else {
      ZM_FUZZ_CHECK(again[i].Raw == lines[i].Raw);
    }
  }
  ZM_FUZZ_CHECK(chat::storage::FormatContactLines(again) == out);
  return 0;
}
