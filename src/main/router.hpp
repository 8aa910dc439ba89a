// The local HTTP API server.
#pragma once

namespace zm::mainpkg {

// Serves the local HTTP API on loopback for the life of the process; a port that cannot be
// opened ends the process with 4185.
[[noreturn]] void handleRequests();

}  // namespace zm::mainpkg
