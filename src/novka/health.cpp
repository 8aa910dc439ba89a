/*
 * Turns the verdict of IsHealthy into a result, with the availability letters in the error.
 */
#include "novka/health.hpp"

#include "novka/novka.hpp"

namespace zm::novka {

zm::Result<> RequireHealthy(const Context& ctx) {
  auto [ok, letters] = IsHealthy(ctx);
  if (ok) return {};
  return Fail(4104, "We can't proceed. Connections to the NOVKA are not healthy: " + letters);
}

}  // namespace zm::novka
