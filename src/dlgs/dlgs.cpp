/*
 * Lets the user pick files or a folder by running an external dialog program and reading its exit
 * status and output. File and FileMulti build the arguments and hand them to Show, which first
 * checks that a display answers, then runs the program and splits its output into absolute paths.
 * A cancelled dialog is kept apart from an error all the way up: it comes back as a result whose
 * ok is false. The display check opens a real socket connection, because a set variable does not
 * prove that a server is running. The calls share no state.
 */
#include "dlgs/dlgs.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace zm::dlgs {

namespace {

// Exit status 1 is the dialog program's answer for a cancelled or closed dialog.
constexpr int kCancelStatus = 1;

// The limit holds for one address, so a host name that resolves to two silent addresses can take
// about four seconds.
constexpr int kConnectTimeoutMs = 2000;

// A connection to the socket address succeeds within the timeout.
bool Connects(const sockaddr* addr, socklen_t len, int family) {
  // Non-blocking, so that connect returns at once with EINPROGRESS and the wait is bounded by poll
  // instead of the system's much longer timeout.
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, addr, len) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t el = sizeof err;
    // A socket also becomes writable when the connection failed, so SO_ERROR has to be read to
    // tell the two apart.
    ok = ::poll(&p, 1, kConnectTimeoutMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

bool UnixConnects(const std::string& path, bool abstract) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // An abstract name starts with a zero byte and has no terminator, while a file path has a
  // terminator instead. For the 17 characters of "/tmp/.X11-unix/X0" both lengths come to 20: 2
  // for the family, 17, and 1.
  const size_t off = abstract ? 1 : 0;
  if (path.size() + off >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path + off, path.data(), path.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + off + path.size() + (abstract ? 0 : 1));
  return Connects(reinterpret_cast<sockaddr*>(&a), len, AF_UNIX);
}

bool TcpConnects(const std::string& host, int port) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  // Stops at the first address that answers.
  for (addrinfo* p = res; p != nullptr && !ok; p = p->ai_next) ok = Connects(p->ai_addr, p->ai_addrlen, p->ai_family);
  ::freeaddrinfo(res);
  return ok;
}

bool WaylandReachable(const std::string& name) {
  if (name.starts_with("/")) return UnixConnects(name, false);
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  // A relative display name means nothing without this folder, so the display counts as
  // unreachable.
  if (dir == nullptr || *dir == '\0') return false;
  return UnixConnects(std::string(dir) + "/" + name, false);
}

// DISPLAY is "[host]:N[.screen]"; an empty host or "unix" is the local socket of display N.
bool X11Reachable(const std::string& display) {
  // Split at the last colon: "localhost:10.0" gives host "localhost" and number "10", which is
  // port 6010.
  auto colon = display.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = display.substr(0, colon), rest = display.substr(colon + 1);
  auto dot = rest.find('.');
  std::string num = rest.substr(0, dot);
  // Five digits at most also keep stoi from overflowing.
  if (num.empty() || num.size() > 5 || num.find_first_not_of("0123456789") != std::string::npos) return false;
  const int n = std::stoi(num);
  if (host.empty() || host == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + num;
    // The server may listen on the file path, the abstract name or both, so the second is tried
    // when the first fails.
    return UnixConnects(path, false) || UnixConnects(path, true);
  }
  // The highest display with a valid port is 59535.
  if (6000 + n > 65535) return false;
  return TcpConnects(host, 6000 + n);
}

// An unset variable and an empty one both come back as "".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The dialog's standard output as paths, one a line; each must be absolute.
Result<std::vector<std::string>> Paths(const std::string& out) {
  std::vector<std::string> paths;
  size_t i = 0;
  while (i < out.size()) {
    size_t j = out.find('\n', i);
    // The last line may lack its line break.
    if (j == std::string::npos) j = out.size();
    std::string p = out.substr(i, j - i);
    if (!p.empty() && p.back() == '\r') p.pop_back();
    if (!p.empty()) {
      if (p[0] != '/') return Fail(4100, "the dialog answered a path that is not absolute");
      paths.push_back(std::move(p));
    }
    i = j + 1;
  }
  if (paths.empty()) return Fail(4100, "the dialog answered no path");
  return paths;
}

// Shows the dialog with the arguments; nothing when the user cancelled, else the chosen paths.
Result<std::optional<std::vector<std::string>>> Show(const std::vector<std::string>& args) {
  if (auto d = CheckDisplay(); !d) return std::unexpected(d.error());
  auto r = zenityExecute(args);
  if (!r) return std::unexpected(r.error());
  // An empty optional stands for cancelled, so callers can tell it from a failure.
  if (r->exited && r->status == kCancelStatus) return std::optional<std::vector<std::string>>{};
  if (!r->exited || r->status != 0) {
    std::string why = fmt::format("{} ended with {}", kDialogProgram, utils::DescribeEnd(*r));
    // Only the first line of the program's error output goes into the message.
    std::string first = r->err.substr(0, r->err.find('\n'));
    while (!first.empty() && (first.back() == '\r' || first.back() == ' ')) first.pop_back();
    if (!first.empty()) why += ": " + first;
    return Fail(4100, why);
  }
  auto paths = Paths(r->out);
  if (!paths) return std::unexpected(paths.error());
  return std::optional<std::vector<std::string>>(std::move(*paths));
}

}  // namespace

Result<> CheckDisplay() {
  const std::string wl = Env("WAYLAND_DISPLAY"), x = Env("DISPLAY");
  if (wl.empty() && x.empty()) return Fail(4100, "no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
  // One reachable server is enough, so a dead Wayland socket still leaves DISPLAY to be tried.
  if (!wl.empty() && WaylandReachable(wl)) return {};
  if (!x.empty() && X11Reachable(x)) return {};
  return Fail(4100, fmt::format("cannot open display {}", !x.empty() ? x : wl));
}

Result<utils::RunOutput> zenityExecute(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kDialogProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  return utils::RunProgram(argv);
}

Result<Choice> File(const std::string& title, const std::string& filter, bool folder, void*) {
  std::vector<std::string> args{"--file-selection"};
  if (folder) args.push_back("--directory");
  args.push_back("--title=" + title);
  // A folder dialog gets no filter.
  if (!folder && !filter.empty()) args.push_back("--file-filter=" + filter);
  auto r = Show(args);
  if (!r) return std::unexpected(r.error());
  if (!r->has_value()) return Choice{};
  // A single-choice dialog answers one line.
  if ((*r)->size() != 1) return Fail(4100, "the dialog answered more than one path");
  return Choice{(**r)[0], true};
}

Result<Choices> FileMulti(const std::string& title, const std::string& filter, void*) {
  // zenity separates several paths with "|" by default; the line break gives the one-path-a-line
  // form that Paths reads.
  std::vector<std::string> args{"--file-selection", "--multiple", "--separator=\n", "--title=" + title};
  if (!filter.empty()) args.push_back("--file-filter=" + filter);
  auto r = Show(args);
  if (!r) return std::unexpected(r.error());
  if (!r->has_value()) return Choices{};
  return Choices{std::move(**r), true};
}

}  // namespace zm::dlgs
