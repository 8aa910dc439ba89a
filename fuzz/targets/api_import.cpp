// The body of POST /api/v1/import: decoded into the request record (or refused), then validated;
// a valid request names a wallet and items of a known kind whose inline data is base64.
#include "api/import.hpp"
#include "fuzz_common.hpp"

using namespace zm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  const auto body = fuzz::Text(d, n);
  auto req = api::DecodeJson<api::ImportRequest>(body);
  if (req) {
    auto v = req->Validate();
    if (v) {
      ZM_FUZZ_CHECK(!req->Name.empty());
      for (const auto& it : req->Items) {
        ZM_FUZZ_CHECK(it.Type == "file" || it.Type == "inline" || it.Type == "suspect");
        if (it.Type == "inline") ZM_FUZZ_CHECK(api::IsBase64(it.Data));
      }
    } else {
      ZM_FUZZ_CHECK(v.error().Code != 0);
    }
  }
  (void)api::IsBase64(body);
  return 0;
}
