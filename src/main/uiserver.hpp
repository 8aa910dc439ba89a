// The web application's file server (window mode) behind the no-cache wrapper, the Host rule
// shared with the API, and the listening-socket rule shared by our HTTP servers.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "perror/perror.hpp"

namespace zm::mainpkg {

// A handler that may change the request before it is served.
using Handler = std::function<void(httplib::Request&, httplib::Response&)>;

// The no-cache wrapper: removes the request headers ETag, If-Modified-Since, If-Match,
// If-None-Match, If-Range and If-Unmodified-Since, calls the handler, then sets Expires (the Unix
// epoch in RFC 1123 form, local zone), Cache-Control "no-cache, private, max-age=0", Pragma
// "no-cache" and X-Accel-Expires "0" and removes X-Content-Type-Options.
Handler HHttpWrap(Handler h);

// ASCII letters compared without regard to case.
bool EqualNoCase(std::string_view a, std::string_view b);

// The Host a local caller names: the loopback address or localhost (any case), with the port the
// request came in on. An empty Host (HTTP/1.0 tools) passes.
bool HostAllowed(std::string_view host, int port);

// What a page server may hand out besides its folder's rule. The chat editions serve the
// executable's folder, so they also refuse everything inside the data root, the running program
// (by inode, so any hard link of it), files that begin as a program does ("\x7fELF", "#!") and
// files that other users cannot read.
struct ServeRules {
  bool chat = false;
  std::string dataRoot;
};

// The served folder: a web application and nothing else. A request path is looked up on its real
// path, which must stay inside the folder; no name beginning with "." at any level, before or
// after resolving; regular files and folders only.
class PageFolder {
 public:
  PageFolder(std::string root, ServeRules rules);

  struct Found {
    enum Kind { File, Folder, Refused, Missing } kind;
    int err = 0;       // Missing: the errno
    std::string rule;  // Refused: what the path breaks ("lies inside the data root")
    std::string body;  // File: its bytes
  };
  // name: a clean path, "/" or "/a/b".
  Found Find(const std::string& name) const;
  // Why the folder's index.html cannot be shown, naming the folder and the rule; none when it can.
  std::optional<std::string> IndexProblem() const;

 private:
  Found Read(const std::string& real) const;

  std::string root_, realRoot_, realData_;
  bool chat_ = false;
  bool haveExe_ = false;
  dev_t exeDev_ = 0;
  ino_t exeIno_ = 0;
};

// Serves the PageFolder over root: a foreign Host gets 403 "403 Forbidden"; a folder answers with
// its index.html (404 without one, never a listing), ".../index.html" is redirected to its
// folder; anything missing or refused is 404 "404 page not found".
Handler FileServer(std::string root, ServeRules rules = {});

// Listening sockets take SO_REUSEADDR only (the library's default also sets SO_REUSEPORT, which
// would let a second instance share the port).
void ReuseAddrOnly(httplib::Server& srv);

// A server over root through HHttpWrap, not yet bound.
std::unique_ptr<httplib::Server> NewUIServer(const std::string& root, ServeRules rules = {});

// Opens the UI port on loopback and serves root on a task of its own for the life of the process.
// A failure to listen is returned (a plain error carrying the reason); a later failure of the
// serving task logs "Failed to serve <port>: <reason>" and ends the process through ExitError.
Result<> StartUIServer(const std::string& root, int port, ServeRules rules = {});

}  // namespace zm::mainpkg
