#include "api/locations.hpp"

#include "api/response.hpp"
#include "locations/locations.hpp"
#include "utils/utils.hpp"
#include "wallets/wallets.hpp"

namespace zm::api {

namespace {

Result<> RequirePath(const std::string& p) { return ValidationErrors().Check("path", Required(p)).ToResult(); }

// An error of the location store as the answer shows it: a folder that cannot be opened or read
// as the operating system's error object, any other as the program error it is.
void LocationError(const Context& ctx, Reply& w, const ProgramError& e) {
  auto os = locations::AsFolderError(e);
  if (!os) return ErrorResponse(ctx, w, e);
  logger::L(ctx).Debugf("Response Error {}", e.Error());
  Json payload;
  payload["Op"] = os->Op;
  payload["Path"] = os->Path;
  payload["Err"] = os->Err;
  w.status = 200;
  w.body = EnvelopeText(payload, "error");
}

// The path variable decoded from base64, or the answer of its failure.
std::optional<std::string> PathFromVar(const Request& r, Reply& w) {
  auto v = r.Var("path");
  if (!v) {
    ErrorResponse(r.ctx, w, perror::New(4108, "Path is missing"));
    return std::nullopt;
  }
  auto bytes = utils::DecodeStdBase64(*v);
  if (!bytes) {
    ErrorResponse(r.ctx, w, perror::New(4121, "Path validation error. " + bytes.error().Message));
    return std::nullopt;
  }
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

Result<> FromJson(ObjectReader& r, CreateLocationRequest& q) { return r.Get("path", q.Path); }
Result<> CreateLocationRequest::Validate() const { return RequirePath(Path); }
Result<> SelectLocationRequest::Validate() const { return RequirePath(Path); }
Result<> DeleteLocationRequest::Validate() const { return RequirePath(Path); }

void ListLocationsReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  auto list = locations::GetLocations(ctx);
  if (!list) return LocationError(ctx, w, list.error());
  Json out = Json::array();
  for (const auto& l : *list) out.push_back(l.ToJson());
  SuccessResponseJson(ctx, w, out);
}

void CreateLocationReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  auto req = DecodeJson<CreateLocationRequest>(r.body);
  if (!req) return ErrorResponse(ctx, w, perror::New(4110, "Failed to parse Input JSON"));
  if (auto v = req->Validate(); !v) return ErrorResponse(ctx, w, v.error());
  auto list = locations::GetLocations(ctx);
  if (!list) return LocationError(ctx, w, list.error());
  wallets::WIIMPL wi;
  if (auto a = locations::AddLocation(ctx, locations::NormalizePath(req->Path), *list, &wi); !a)
    return LocationError(ctx, w, a.error());
  SuccessResponse(ctx, w);
}

namespace {
// Select and remove: the path variable decoded into the route's record, checked, and the store's
// operation run on it.
template <class Record>
void OnNamedLocation(const Request& r, Reply& w, Result<> (*op)(const Context&, const std::string&)) {
  auto path = PathFromVar(r, w);
  if (!path) return;
  Record req{*path};
  if (auto v = req.Validate(); !v) return ErrorResponse(r.ctx, w, v.error());
  if (auto e = op(r.ctx, locations::NormalizePath(req.Path)); !e) return LocationError(r.ctx, w, e.error());
  SuccessResponse(r.ctx, w);
}
}  // namespace

void SelectLocationReq(const Request& r, Reply& w) { OnNamedLocation<SelectLocationRequest>(r, w, locations::SelectLocation); }

void DeleteLocationReq(const Request& r, Reply& w) {
  logger::L(r.ctx).Debug("Delete location");
  OnNamedLocation<DeleteLocationRequest>(r, w, locations::DeleteLocation);
}

}  // namespace zm::api
