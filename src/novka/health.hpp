// The refusal of the repair commands when too few servers are available.
#pragma once

#include "logger/logger.hpp"
#include "perror/perror.hpp"

namespace zm::novka {

// Nothing when more than 12 servers are available; otherwise 4104 "We can't proceed.
// Connections to the NOVKA are not healthy: " followed by the 25 availability letters.
zm::Result<> RequireHealthy(const Context& ctx);

}  // namespace zm::novka
