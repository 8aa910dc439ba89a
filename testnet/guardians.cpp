/*
 * Runs one HTTPS server per guardian and answers the coin's directory request according to that
 * guardian's current mode. Start sets up the states, then the servers, and waits until they run;
 * Set and ResetAll change modes while requests are being served, with mu_ guarding states_ between
 * the two. The address list is not changed after construction, so the request handlers read it
 * without the lock.
 */
#include "testnet/guardians.hpp"

#include <sys/socket.h>

#include <httplib.h>

namespace zm::testnet {

namespace {
// Longer than the client's 3-second limit for a guardian.
constexpr int64_t kStallMs = 10000;
}  // namespace

std::optional<GuardianMode> ParseGuardianMode(std::string_view s) {
  if (s == "ok") return GuardianMode::Ok;
  if (s == "different") return GuardianMode::Different;
  if (s == "broken") return GuardianMode::Broken;
  if (s == "stall") return GuardianMode::Stall;
  if (s == "404") return GuardianMode::NotFound;
  if (s == "body") return GuardianMode::Body;
  return std::nullopt;
}

std::string_view GuardianModeName(GuardianMode m) {
  switch (m) {
    case GuardianMode::Ok: return "ok";
    case GuardianMode::Different: return "different";
    case GuardianMode::Broken: return "broken";
    case GuardianMode::Stall: return "stall";
    case GuardianMode::NotFound: return "404";
    case GuardianMode::Body: return "body";
  }
  return "ok";
}

// The index is the position in the list, so callers must pass the addresses in server order: the
// fourth line ends in "3-0-0-P".
std::string DirectoryText(const std::vector<std::string>& addresses) {
  std::string s;
  for (size_t i = 0; i < addresses.size(); i++) s += addresses[i] + " " + std::to_string(i) + "-0-0-P\n";
  return s;
}

namespace {

// The same servers one port higher: a directory that differs from the real one in every entry.
std::string DifferentDirectory(const std::vector<std::string>& addresses) {
  std::vector<std::string> moved;
  for (const auto& a : addresses) {
    auto colon = a.rfind(':');
    int port = std::stoi(a.substr(colon + 1));
    // Port 65535 has no successor and wraps to 1, so the entry still differs and stays a valid
    // port.
    moved.push_back(a.substr(0, colon) + ":" + std::to_string(port >= 65535 ? 1 : port + 1));
  }
  return DirectoryText(moved);
}

}  // namespace

Result<> Guardians::Start(int count, int portBase) {
  // Must precede the servers: their handlers index states_ by guardian number as soon as they run.
  states_.assign(static_cast<size_t>(count), State{});
  for (int g = 0; g < count; g++) {
    auto srv = std::make_unique<httplib::SSLServer>(ca_.ServerCert(), ca_.ServerKey());
    if (!srv->is_valid()) {
      // stop() only reaches a server that already runs: wait for the ones started so far.
      WaitRunning(servers_);
      Stop();
      return Fail(4100, "Failed to make a guardian's HTTPS server");
    }
    srv->set_socket_options([](socket_t s) {
      int one = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
    // The server takes ownership of the pool. A stalled request occupies one of its 8 threads for
    // the whole wait.
    srv->new_task_queue = [] { return new httplib::ThreadPool(8); };
    srv->Get(R"(/coin(\d+)\.txt)", [this, g](const httplib::Request& rq, httplib::Response& rs) {
      State st;
      {
        // The state is copied and the lock dropped at once, so a stalled request does not hold up
        // Set, and a later Set does not alter an answer under way.
        std::lock_guard l(mu_);
        st = states_[static_cast<size_t>(g)];
      }
      if (st.mode == GuardianMode::NotFound || rq.matches[1].str() != std::to_string(coinId_)) {
        rs.status = 404;
        rs.set_content("Not Found\n", "text/plain");
        return;
      }
      // After the wait the switch falls to its default, so a client that is still there gets the
      // real directory.
      if (st.mode == GuardianMode::Stall) stop_.SleepFor(kStallMs);
      std::string text;
      switch (st.mode) {
        case GuardianMode::Different: text = DifferentDirectory(addresses_); break;
        case GuardianMode::Broken: text = "this is not a server directory\n"; break;
        case GuardianMode::Body: text = st.body; break;
        default: text = DirectoryText(addresses_); break;
      }
      rs.status = 200;
      rs.set_content(text, "text/plain");
    });
    const int port = BindAndServe(std::move(srv), portBase, g, servers_, threads_);
    if (port <= 0) {
      WaitRunning(servers_);  // as above: a server not yet running ignores stop()
      Stop();
      return Fail(4100, "Failed to listen on 127.0.0.1:" + std::to_string(portBase == 0 ? 0 : portBase + g) + " (guardian)");
    }
    ports_.push_back(port);
  }
  WaitRunning(servers_);
  return {};
}

void Guardians::Stop() {
  // Signalled before the servers and threads are taken down, because a stalled handler is waiting
  // on stop_.
  stop_.Stop();
  StopAll(servers_, threads_);
}

bool Guardians::Set(int guardian, GuardianMode mode, std::string body) {
  std::lock_guard l(mu_);
  if (guardian < 0 || guardian >= static_cast<int>(states_.size())) return false;
  // Mode and body are replaced together, so a text from an earlier call does not survive a change
  // of mode.
  states_[static_cast<size_t>(guardian)] = State{mode, std::move(body)};
  return true;
}

void Guardians::ResetAll() {
  std::lock_guard l(mu_);
  for (auto& s : states_) s = State{};
}

std::vector<std::string> Guardians::Modes() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& s : states_) out.emplace_back(GuardianModeName(s.mode));
  return out;
}

}  // namespace zm::testnet
