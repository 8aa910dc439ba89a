// The local HTTP API server: the route table, the request-context step (rqid), the cross-origin
// step with its preflight and the refusal of foreign callers, the canonical-path redirect, 405
// for a known path asked with another method, and the not-found answer 4153. One dispatcher on
// top of the HTTP library, so matching order, 405, 301 and HEAD are ours.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "api/http.hpp"
#include "perror/perror.hpp"

namespace zm::mainpkg {

struct RouteDef {
  std::string method;   // "" for any method (only "/")
  std::string path;     // template: {name} is one non-empty segment, {rest:.+} the rest of the path
  std::string name;     // route name, the prefix of request ids; "" for "/"
  api::Handler handler; // empty: not built yet, answers 4153
};

// "/" first, then the API's routes in matching order.
const std::vector<RouteDef>& Routes();

// The first route whose path and method match; pathMatched when some route has the path but
// none accepts the method (405). The path is the one sent, its escapes kept: it is split at
// each "/" first and every segment is then unescaped, so an escaped "/" ("%2F") stays inside its
// segment (a variable holds it as "/"); a {rest:.+} variable holds the rest unescaped.
struct RouteMatch {
  const RouteDef* route = nullptr;
  bool pathMatched = false;
  std::map<std::string, std::string> vars;
};
RouteMatch MatchRoute(const std::string& path, const std::string& method);

// The allowed origins of cross-origin callers. The UI file server's port allows
// http://localhost:<port> and http://127.0.0.1:<port>; start-up calls SetUIPort with it (until
// then the port of the edition's coin id is assumed). AddAllowedOrigin adds one more (the origin
// the web view gives a page loaded from a file, in the chat editions).
void SetUIPort(int port);
void AddAllowedOrigin(std::string origin);
void ResetAllowedOrigins();
std::vector<std::string> AllowedOrigins();
// The origin a URL names, as scheme "://" host [":" port] with scheme and host in lower case;
// none when the URL has no such part or it is malformed (a port that is not a plain decimal
// number up to 65535, a user part). "http://localhost:3094/x" gives "http://localhost:3094".
std::optional<std::string> OriginOfURL(std::string_view url);

// The API port text: -cliport when given, else 9898 in the chat editions, else 8000 + COIN_ID.
std::string APIPortText();

// The request URL with its secrets masked, for the request log line.
std::string MaskURL(const std::string& target);

// The clean form of a path: no empty, "." or ".." segments; a trailing slash is kept.
std::string CleanPath(const std::string& p);

// The clean form of a path as sent, written with escapes: its segments are taken between the
// "/" it holds (an escaped "/" stays inside its segment), and those whose unescaped text is "."
// or ".." work as in CleanPath. Empty when the path is already in that form.
std::string CleanedRawPath(const std::string& raw);

// One HTTP server serving the router on loopback.
class APIServer {
 public:
  APIServer();
  ~APIServer();
  APIServer(const APIServer&) = delete;
  APIServer& operator=(const APIServer&) = delete;

  // Binds 127.0.0.1 at the port text ("0": any free port); returns the port. 4185 on failure.
  Result<int> Bind(const std::string& portText);
  // Serves until Stop; 4185 when serving fails.
  Result<> Serve();
  void Stop();
  int Port() const;
  // Whether Serve is accepting connections.
  bool Running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Builds the router and serves it for the life of the process; a port that cannot be listened on
// ends the process through the fatal exit with 4185.
[[noreturn]] void handleRequests();

}  // namespace zm::mainpkg
