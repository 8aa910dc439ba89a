#include "chat/api/migration.hpp"

#include "api/json.hpp"
#include "api/response.hpp"
#include "chat/api/reply.hpp"
#include "chat/oldzmmigration/oldzmmigration.hpp"

namespace zm::chat::api {

namespace {

using zm::api::ErrorResponse;

struct MigrationRequest {
  uint32_t ZelmarkCount = 0;
  uint32_t Zelmark2Count = 0;
  double CoinLockerCount = 0;
};

Result<> FromJson(zm::api::ObjectReader& r, MigrationRequest& m) {
  if (auto e = r.Get("zelmark_count", m.ZelmarkCount); !e) return e;
  if (auto e = r.Get("brellik_count", m.Zelmark2Count); !e) return e;
  return r.Get("coin_locker_count", m.CoinLockerCount);
}

}  // namespace

void CheckMigrationReq(const zm::api::Request& r, zm::api::Reply& w) {
  zm::api::SuccessResponse(r.ctx, w, oldzmmigration::CheckMigration(r.ctx));
}

void MigrationReq(const zm::api::Request& r, zm::api::Reply& w) {
  const Context& ctx = r.ctx;
  auto req = zm::api::DecodeJson<MigrationRequest>(r.body);
  if (!req) {
    logger::L(ctx).Debugf("err={}", req.error().Message);
    return ErrorResponse(ctx, w, perror::New(4110, "Failed to parse Input JSON"));
  }
  if (auto units = oldzmmigration::LockerUnits(req->CoinLockerCount); !units) return ErrorResponse(ctx, w, units.error());
  auto m = oldzmmigration::Migrate(ctx, req->ZelmarkCount, req->Zelmark2Count, req->CoinLockerCount);
  if (!m) return PassThroughErrorResponse(ctx, w, m.error());
  if (m->empty()) return zm::api::SuccessResponse(ctx, w, zm::api::DummyPayload{});
  // Paid, but still lying in the old wallets: named, so that the user can take them out.
  zm::api::SuccessResponse(ctx, w, nlohmann::ordered_json{{"paid_not_moved", *m}});
}

}  // namespace zm::chat::api
