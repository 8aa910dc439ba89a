// Short texts from outside that the wallet, location and info routes read by hand: the latest
// published version (strict SemVer), an e-mail address's form, a location path in standard base64
// and the path's one spelling. None may crash; each keeps its own invariants.
#include "api/settings.hpp"
#include "api/wallets.hpp"
#include "fuzz_common.hpp"
#include "locations/locations.hpp"
#include "utils/utils.hpp"

using namespace zm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  fuzz::Input in(d, n);
  const uint8_t which = in.Byte() % 4;
  const std::string_view text = in.RestText();
  if (which == 0) {
    static const auto ours = api::ParseSemVer("24.11.19");
    ZM_FUZZ_CHECK(ours.has_value());
    if (auto v = api::ParseSemVer(text)) {
      ZM_FUZZ_CHECK(api::CompareSemVer(*v, *v) == 0);
      ZM_FUZZ_CHECK(api::CompareSemVer(*v, *ours) == -api::CompareSemVer(*ours, *v));
      ZM_FUZZ_CHECK(text.find_first_of(" \t\r\n") == std::string_view::npos && !text.empty() && text[0] != 'v');
    }
  } else if (which == 1) {
    if (api::IsEmailForm(text)) {
      ZM_FUZZ_CHECK(text.size() >= 6 && text.size() <= 254);
      const size_t at = text.rfind('@');
      ZM_FUZZ_CHECK(at != std::string_view::npos && at >= 1 && at <= 64);
    }
  } else if (which == 2) {
    auto bytes = utils::DecodeStdBase64(text);
    if (!text.empty()) ZM_FUZZ_CHECK(bytes.has_value() == utils::IsStdBase64(text));
    if (bytes) ZM_FUZZ_CHECK(bytes->size() == text.size() / 4 * 3 - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
  } else {
    const std::string once = locations::NormalizePath(text);
    ZM_FUZZ_CHECK(locations::NormalizePath(once) == once);
    ZM_FUZZ_CHECK(once.find("//") == std::string::npos);
    ZM_FUZZ_CHECK(once.size() <= 1 || once.back() != '/');
  }
  return 0;
}
