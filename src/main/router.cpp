// Interim API server: the bare path answers success, everything else 4153. The full route table
// replaces it.
#include "main/router.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.hpp"
#include "logger/logger.hpp"
#include "perror/perror.hpp"

namespace zm::mainpkg {

namespace {
[[noreturn]] void ExitWith(const ProgramError& e) {
  std::fputs((e.ToJson() + "\n").c_str(), stdout);
  std::fflush(stdout);
  std::_Exit(1);
}
}  // namespace

void handleRequests() {
  std::string portText = config::CmdCliPort.load();
  if (portText.empty()) portText = std::to_string(config::IS_CHAT.load() ? 9898 : 8000 + config::COIN_ID.load());
  int port = -1;
  try {
    size_t used = 0;
    port = std::stoi(portText, &used);
    if (used != portText.size() || port < 0 || port > 65535) port = -1;
  } catch (...) {
    port = -1;
  }
  if (port < 0) {
    logger::L().Errorf("Failed to listen: {}", "invalid port " + portText);
    ExitWith(perror::New(4185, "Failed to listen: invalid port " + portText));
  }
  httplib::Server srv;
  srv.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  auto envelope = [](const std::string& status, const std::string& payload) {
    return "{\"payload\":" + payload + ",\"status\":\"" + status + "\"}";
  };
  srv.set_error_handler([&](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    if (req.path == "/") {
      res.set_content(envelope("success", "null"), "application/json");
    } else {
      res.set_content(envelope("error", perror::New(4153, "Service Not Found. Invalid URL").ToJson()), "application/json");
    }
  });
  if (!srv.bind_to_port("127.0.0.1", port)) {
    std::string reason = "bind 127.0.0.1:" + portText + ": " + std::strerror(errno);
    logger::L().Errorf("Failed to listen: {}", reason);
    ExitWith(perror::New(4185, "Failed to listen: " + reason));
  }
  srv.listen_after_bind();
  ExitWith(perror::New(4185, "Failed to listen: server stopped"));
}

}  // namespace zm::mainpkg
