// The web application's file server (window mode, editions without chat) behind the no-cache
// wrapper, and the listening-socket rule shared by our HTTP servers.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>

#include "perror/perror.hpp"

namespace zm::mainpkg {

// A handler that may change the request before it is served.
using Handler = std::function<void(httplib::Request&, httplib::Response&)>;

// The no-cache wrapper: removes the request headers ETag, If-Modified-Since, If-Match,
// If-None-Match, If-Range and If-Unmodified-Since, calls the handler, then sets Expires (the Unix
// epoch in RFC 1123 form, local zone), Cache-Control "no-cache, private, max-age=0", Pragma
// "no-cache" and X-Accel-Expires "0" and removes X-Content-Type-Options.
Handler HHttpWrap(Handler h);

// Serves the files under root: a folder answers with its index.html (or a listing), ".../index.html"
// is redirected to its folder, a missing file is 404 "404 page not found". No path leaves root.
Handler FileServer(std::string root);

// Listening sockets take SO_REUSEADDR only (the library's default also sets SO_REUSEPORT, which
// would let a second instance share the port).
void ReuseAddrOnly(httplib::Server& srv);

// A server over root through HHttpWrap, not yet bound.
std::unique_ptr<httplib::Server> NewUIServer(const std::string& root);

// Opens the UI port on loopback and serves root on a task of its own for the life of the process.
// A failure to listen is returned (a plain error carrying the reason); a later failure of the
// serving task logs "Failed to serve <port>: <reason>" and ends the process through ExitError.
Result<> StartUIServer(const std::string& root, int port);

}  // namespace zm::mainpkg
