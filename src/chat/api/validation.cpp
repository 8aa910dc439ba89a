#include "chat/api/validation.hpp"

#include "api/response.hpp"

namespace zm::chat::api {

void ValidationResponse(const Context& ctx, zm::api::Reply& w, const zm::api::ValidationErrors& e,
                        std::string_view what) {
  const auto& log = logger::L(ctx);
  log.Errorf("{}: {}", what, e.Text());
  log.Debugf("Response Error {}", e.Text());
  w.status = 200;
  w.body = zm::api::EnvelopeText(e.ToJson(), "error");
}

}  // namespace zm::chat::api
