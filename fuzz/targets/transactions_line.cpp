// A line of transactions.csv: split at the unescaped commas, read into an entry (or none for five
// fields or fewer); an entry is written back as a line and reads again to the same fields, and
// escaped text fields split back to what was escaped.
#include "fuzz_common.hpp"
#include "transactions/transactions.hpp"

using namespace zm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  // The wallet splits the file at line feeds first.
  auto line = fuzz::Text(d, n);
  line = line.substr(0, line.find('\n'));
  auto fields = transactions::SplitLine(line);
  ZM_FUZZ_CHECK(fields.size() >= 1);
  auto t = transactions::ParseLine(line);
  if (t) {
    const std::string out = transactions::FormatLine(*t);
    ZM_FUZZ_CHECK(!out.empty() && out.back() == '\n');
    ZM_FUZZ_CHECK(out.find('\n') == out.size() - 1);
    auto back = transactions::ParseLine(std::string_view(out).substr(0, out.size() - 1));
    ZM_FUZZ_CHECK(back.has_value());
    // Writing turns CR and LF into blanks; everything else comes back as it was.
    auto blank = [](std::string s) {
      for (char& c : s)
        if (c == '\r' || c == '\n') c = ' ';
      return s;
    };
    ZM_FUZZ_CHECK(back->Amount == t->Amount && back->Message == blank(t->Message) && back->Type == blank(t->Type));
    ZM_FUZZ_CHECK(back->From == blank(t->From) && back->Negative == t->Negative);
    ZM_FUZZ_CHECK(back->Datetime == t->Datetime);
    if (transactions::IsValidReceiptID(t->ReceiptID)) ZM_FUZZ_CHECK(back->ReceiptID == t->ReceiptID);
    (void)t->ToJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  // Two text fields escaped and joined split back to themselves (CR and LF become blanks).
  const size_t cut = line.size() / 2;
  std::string a(line.substr(0, cut)), b(line.substr(cut));
  auto parts = transactions::SplitLine(transactions::EscapeField(a) + "," + transactions::EscapeField(b));
  for (auto* s : {&a, &b})
    for (char& c : *s)
      if (c == '\r' || c == '\n') c = ' ';
  ZM_FUZZ_CHECK(parts.size() == 2);
  ZM_FUZZ_CHECK(parts[0] == a && parts[1] == b);
  (void)transactions::IsValidReceiptID(line);
  return 0;
}
