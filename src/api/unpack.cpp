#include "api/unpack.hpp"

#include "api/response.hpp"
#include "unpacker/unpacker.hpp"

namespace zm::api {

namespace {

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<> FromJson(ObjectReader& r, UnpackRequest& q) { return r.Get("data", q.Data); }

Result<> UnpackRequest::Validate() const {
  ValidationErrors v;
  v.Check("data", Required(Data));
  if (!Data.empty()) v.Check("data", IsStdBase64(Data) ? Result<>{} : RuleFail("must be encoded in Base64"));
  return v.ToResult();
}

bool IsStdBase64(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return false;
  const size_t last = s.size() - 4;
  for (size_t i = 0; i < last; i++)
    if (B64Value(s[i]) < 0) return false;
  const bool a0 = B64Value(s[last]) >= 0, a1 = B64Value(s[last + 1]) >= 0;
  const bool a2 = B64Value(s[last + 2]) >= 0, a3 = B64Value(s[last + 3]) >= 0;
  if (!a0 || !a1) return false;
  if (a2 && a3) return true;
  if (a2 && s[last + 3] == '=') return true;
  return s[last + 2] == '=' && s[last + 3] == '=';
}

Result<zelmark::Bytes> DecodeStdBase64(std::string_view s) {
  if (s.size() % 4 != 0) return Fail(4122, "illegal base64 data: length is not a multiple of 4");
  zelmark::Bytes out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      const char c = s[i + k];
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        v[k] = 0;
        pad++;
        continue;
      }
      v[k] = B64Value(c);
      if (v[k] < 0 || pad > 0) return Fail(4122, fmt::format("illegal base64 data at input byte {}", i + k));
    }
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(uint8_t(n >> 16));
    if (pad < 2) out.push_back(uint8_t(n >> 8));
    if (pad < 1) out.push_back(uint8_t(n));
  }
  return out;
}

void UnpackReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  auto req = DecodeJson<UnpackRequest>(r.body);
  if (!req) return ErrorResponse(ctx, w, perror::New(4110, "Failed to parse Input JSON"));
  if (auto v = req->Validate(); !v) return ErrorResponse(ctx, w, v.error());
  auto bytes = DecodeStdBase64(req->Data);
  if (!bytes) return ErrorResponse(ctx, w, perror::New(4122, "Failed to decode base64: " + bytes.error().Message));
  auto coins = unpacker::MainUnpacker::New().Unpack(ctx, *bytes);
  if (!coins) return ErrorResponse(ctx, w, perror::New(4123, "Failed to unpack: " + coins.error().Message));
  Json list = Json::array();
  for (const auto& c : *coins) list.push_back(c.ToJson());
  SuccessResponseJson(ctx, w, list);
}

}  // namespace zm::api
