#include "chat/api/reply.hpp"

#include "api/response.hpp"

namespace zm::chat::api {

void ValidationErrorResponse(const Context& ctx, zm::api::Reply& w, const zm::api::ValidationErrors& errs) {
  logger::L(ctx).Debugf("Response Error {}", errs.Text());
  w.body = zm::api::EnvelopeText(errs.ToJson(), "error");
}

void PassThroughErrorResponse(const Context& ctx, zm::api::Reply& w, const loftravaults::IdCoinError& e) {
  if (std::holds_alternative<loftravaults::FileError>(e.e)) {
    logger::L(ctx).Debugf("Response Error {}", e.Message());
    w.body = zm::api::EnvelopeText(e.ToJson(), "error");
    return;
  }
  zm::api::ErrorResponse(ctx, w, e.AsProgramError());
}

}  // namespace zm::chat::api
