/*
 * Runs a small HTTP responder that returns a settable text, stays silent or hangs up, depending on
 * its mode. One thread accepts connections and hands each to a detached thread running Serve. The
 * control route changes mode and body under mu_, the stop flag has its own mutex and condition
 * variable, and a count of active connections lets Stop wait for the detached threads.
 */
#include "testnet/latestversion.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>

#include "testnet/transport.hpp"
#include "testnet/control_json.hpp"

namespace zm::testnet {

namespace {

using json = nlohmann::ordered_json;

std::string_view ModeName(LatestVersionMode m) {
  switch (m) {
    case LatestVersionMode::Ok: return "ok";
    case LatestVersionMode::Silent: return "silent";
    case LatestVersionMode::Close: return "close";
  }
  return "ok";
}

using control_json::Reply;

}  // namespace

std::optional<LatestVersionMode> ParseLatestVersionMode(std::string_view s) {
  if (s == "ok") return LatestVersionMode::Ok;
  if (s == "silent") return LatestVersionMode::Silent;
  if (s == "close") return LatestVersionMode::Close;
  return std::nullopt;
}

bool LatestVersionService::Stopped() {
  std::lock_guard g(stopMu_);
  return stopped_;
}

// The predicate ends the wait at once if the stop flag is already set, and keeps spurious wake-ups
// from cutting it short.
void LatestVersionService::SleepUnlessStopped(int ms) {
  std::unique_lock g(stopMu_);
  stopCv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return stopped_; });
}

// The socket and port are stored before the thread starts, because AcceptLoop reads fd_ straight
// away.
Result<> LatestVersionService::Start(int port) {
  int bound = 0;
  auto fd = ListenLoopback(port, bound);
  if (!fd) return Fail(4100, fd.error().Message + " (latest version)");
  fd_ = *fd;
  port_ = bound;
  thread_ = std::thread([this] { AcceptLoop(); });
  return {};
}

// The order matters: the flag ends the loops and waits, joining the accept thread means no new
// connection can raise active_, and only then is the count awaited and the listening socket
// closed.
void LatestVersionService::Stop() {
  {
    std::lock_guard g(stopMu_);
    stopped_ = true;
  }
  stopCv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::unique_lock g(activeMu_);
  activeCv_.wait(g, [&] { return active_ == 0; });
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LatestVersionService::AcceptLoop() {
  while (!Stopped()) {
    pollfd p{fd_, POLLIN, 0};
    // The 100 ms limit lets the loop look at the stop flag even when nobody connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    int cfd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) continue;
    {
      // Counted before the thread exists; otherwise Stop could see zero while a connection was
      // just starting.
      std::lock_guard g(activeMu_);
      active_++;
    }
    std::thread([this, cfd] {
      Serve(cfd);
      ::close(cfd);
      // Notifying under the lock keeps Stop from returning, and the object from being destroyed,
      // before this thread has finished with the members.
      std::lock_guard g(activeMu_);
      active_--;
      activeCv_.notify_all();
    }).detach();
  }
}

void LatestVersionService::Serve(int fd) {
  // The request head, up to its blank line (8 KB and 5 s at most).
  std::string head;
  char buf[1024];
  // Only idle polls add to waited, so 50 empty ones end the loop. An unfinished head is still
  // counted and answered, as its content is not examined.
  for (int waited = 0; head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && waited < 5000;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (Stopped()) return;
    if (r <= 0) {
      waited += 100;
      continue;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  LatestVersionMode mode;
  std::string body;
  {
    // Copies are taken so that neither the long silence nor the sending holds mu_ and blocks the
    // control route.
    std::lock_guard g(mu_);
    requests_++;
    mode = mode_;
    body = body_;
  }
  if (mode == LatestVersionMode::Close) return;
  if (mode == LatestVersionMode::Silent) {
    SleepUnlessStopped(60000);
    return;
  }
  const std::string reply = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(),
      body);
  WriteFull(fd, reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
}

// An absent argument leaves its setting alone. Both change under one lock, so a request does not
// see a new body with an old mode.
void LatestVersionService::Set(std::optional<std::string> body, std::optional<LatestVersionMode> mode) {
  std::lock_guard g(mu_);
  if (body) body_ = std::move(*body);
  if (mode) mode_ = *mode;
}

void LatestVersionService::Reset() { Set(std::string(kLatestVersionStart), LatestVersionMode::Ok); }

json LatestVersionService::StatusJson() const {
  std::lock_guard g(mu_);
  return json{{"port", port_}, {"mode", ModeName(mode_)}, {"body", body_}, {"requests", requests_}};
}

void ApplyLatestVersionRoutes(httplib::Server& s, LatestVersionService* svc) {
  s.Post("/latest-version", [svc](const httplib::Request& rq, httplib::Response& rs) {
    if (!svc) return Reply(rs, 400, json{{"error", "No latest-version service is running (--latest-version-port)"}});
    auto j = nlohmann::json::parse(rq.body.empty() ? std::string("{}") : rq.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Reply(rs, 400, json{{"error", "The body must be a JSON object"}});
    std::optional<std::string> body;
    std::optional<LatestVersionMode> mode;
    if (j.contains("body")) {
      if (!j["body"].is_string()) return Reply(rs, 400, json{{"error", "\"body\" must be a text"}});
      body = j["body"].get<std::string>();
    }
    // The condition also assigns mode. Set runs only after both fields are checked, so a bad mode
    // leaves the body unchanged too.
    if (j.contains("mode") && (!j["mode"].is_string() || !(mode = ParseLatestVersionMode(j["mode"].get<std::string>()))))
      return Reply(rs, 400, json{{"error", "\"mode\" must be ok, silent or close"}});
    svc->Set(std::move(body), mode);
    Reply(rs, 200, svc->StatusJson());
  });
}

}  // namespace zm::testnet
