// Request bodies of the local API: the first JSON value decoded into a record of every field
// kind the endpoints use (keys without regard to case, wrong types and ranges refused), the
// validators run on what was read, and the reply writer, which must never throw.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/json.hpp"
#include "api/validation.hpp"
#include "fuzz_common.hpp"

using namespace zm;

namespace zm::api {
struct FuzzItem {
  std::string Type;
  std::string Data;
  uint32_t Sn = 0;
};
// Reads the fields in a fixed order and stops at the first one refused, handing its error up.
// Fields read before that keep their new values, so a record is only complete when the result is a
// success.
inline Result<> FromJson(ObjectReader& r, FuzzItem& t) {
  if (auto e = r.Get("type", t.Type); !e) return e;
  if (auto e = r.Get("data", t.Data); !e) return e;
  return r.Get("sn", t.Sn);
}
// The number widths differ on purpose of range: 70000 is valid JSON but does not fit Port, whose
// largest value is 65535, and 256 does not fit Denomination.
struct FuzzRequest {
  std::string Name;
  std::string Id;
  bool Flag = false;
  uint8_t Denomination = 0;
  uint16_t Port = 0;
  uint32_t Sn = 0;
  int64_t Amount = 0;
  uint64_t Big = 0;
  double Price = 0;
  std::optional<std::string> Tag;
  std::vector<FuzzItem> Items;
  std::vector<uint32_t> Sns;
  std::map<std::string, std::string> Meta;
  Json Raw;
};
inline Result<> FromJson(ObjectReader& r, FuzzRequest& t) {
  if (auto e = r.Get("name", t.Name); !e) return e;
  if (auto e = r.Get("id", t.Id); !e) return e;
  if (auto e = r.Get("flag", t.Flag); !e) return e;
  if (auto e = r.Get("denomination", t.Denomination); !e) return e;
  if (auto e = r.Get("port", t.Port); !e) return e;
  if (auto e = r.Get("sn", t.Sn); !e) return e;
  if (auto e = r.Get("amount", t.Amount); !e) return e;
  if (auto e = r.Get("big", t.Big); !e) return e;
  if (auto e = r.Get("price", t.Price); !e) return e;
  if (auto e = r.Get("tag", t.Tag); !e) return e;
  if (auto e = r.Get("items", t.Items); !e) return e;
  if (auto e = r.Get("sns", t.Sns); !e) return e;
  if (auto e = r.Get("meta", t.Meta); !e) return e;
  return r.Get("raw", t.Raw);
}
}  // namespace zm::api

// libFuzzer passes bytes with no closing zero, and n may be 0, so the input is used through its
// length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  const auto body = fuzz::Text(d, n);
  auto j = api::ParseFirst(body);
  if (j) {
    const std::string out = api::Dump(*j);
    // A string in the body may hold angle brackets, as in {"name":"<b>"}, so the writer has to
    // escape them rather than copy them.
    ZM_FUZZ_CHECK(out.find('<') == std::string::npos && out.find('>') == std::string::npos);
    (void)api::HasNonFinite(*j);
    (void)api::ValidateDenomination(*j);
    (void)api::ValidateSn(*j);
    (void)api::ValidateChatSn(*j);
  }
  auto req = api::DecodeJson<api::FuzzRequest>(body);
  // This holds one way only: a body that parses can still be refused as a record, for instance for
  // a port of 70000.
  if (!j) ZM_FUZZ_CHECK(!req.has_value());
  if (req) {
    api::ValidationErrors v;
    // Name and Id each go through validators of different formats, so many inputs collect several
    // errors in v.
    v.Check("name", api::ValidateWallet(req->Name))
        .Check("id", api::ValidateGUID(req->Id))
        .Check("hex", api::ValidateHexID(req->Id))
        .Check("secret", api::ValidateSecret(req->Name))
        .Check("tx", api::ValidateTx(req->Id))
        .Check("code", api::ValidateTransmitCode(req->Name))
        .Check("contact", api::ValidateContactCodeName(req->Name))
        .Check("path", api::ValidateFilepath(req->Name))
        .Check("denomination", api::ValidateDenomination(req->Denomination))
        .Check("sn", api::ValidateSn(req->Sn))
        .Check("len", api::Length(req->Name, 1, 64));
    v.Each("items", req->Items, [](const api::FuzzItem& it, api::ValidationErrors& e) {
      e.Check("type", api::Required(it.Type)).Check("data", api::Length(it.Data, 0, 1 << 20)).Check("sn", api::ValidateSn(it.Sn));
    });
    // Success must mean exactly that no error was collected, and a failure carries code 4121.
    auto res = v.ToResult();
    ZM_FUZZ_CHECK(res.has_value() == v.Empty());
    if (!res) ZM_FUZZ_CHECK(res.error().Code == 4121);
    (void)api::Dump(v.ToJson());
    // Raw puts a value of the input's own shape inside a new object.
    api::Json echo = {{"name", req->Name}, {"id", req->Id}, {"raw", req->Raw}, {"price", req->Price}};
    (void)api::Dump(echo);
  }
  return 0;
}
