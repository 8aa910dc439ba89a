/*
 * Serves a folder of web pages on 127.0.0.1. StartUIServer binds the port and runs the server on a
 * thread of its own; a GET passes through HHttpWrap, which edits headers before and after, into
 * the handler made by FileServer. That handler checks the Host header, cleans the path and asks
 * one shared, constant PageFolder for it, then turns the Found into a body, a redirect or an
 * error. PageFolder resolves its folders once, when built, but looks up and reads the file again
 * for each request.
 */
#include "main/uiserver.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "config/plain_error.hpp"
#include "core/core.hpp"
#include "logger/logger.hpp"

namespace zm::mainpkg {

namespace {

// Built once at start.
const std::vector<std::string>& EtagHeaders() {
  // Static, so the references that HHttpWrap keeps in its handler stay valid after it returns.
  static const std::vector<std::string> h = {"ETag", "If-Modified-Since", "If-Match", "If-None-Match", "If-Range",
                                             "If-Unmodified-Since"};
  return h;
}

// Time zero in the machine's local zone; in UTC the text is "Thu, 01 Jan 1970 00:00:00 UTC".
std::string EpochRFC1123() {
  std::time_t zero = 0;
  std::tm tm{};
  localtime_r(&zero, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %Z", &tm);
  return std::string(buf, n);
}

const std::vector<std::pair<std::string, std::string>>& NoCacheHeaders() {
  static const std::vector<std::pair<std::string, std::string>> h = {
      {"Expires", EpochRFC1123()},
      {"Cache-Control", "no-cache, private, max-age=0"},
      {"Pragma", "no-cache"},
      {"X-Accel-Expires", "0"},
  };
  return h;
}

// Goes by the text after the last dot, in lower case, so "/LOGO.PNG" is image/png. A dot in a
// folder name does not count: "/v1.2/readme" falls through to application/octet-stream.
std::string ContentTypeFor(const std::string& name) {
  static const std::pair<const char*, const char*> table[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},          {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".webp", "image/webp"},               {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},                {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                  {".otf", "font/otf"},
      {".wasm", "application/wasm"},         {".pdf", "application/pdf"},
  };
  auto dot = name.rfind('.');
  if (dot != std::string::npos && name.find('/', dot) == std::string::npos) {
    std::string ext = name.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (auto& [e, t] : table)
      if (ext == e) return t;
  }
  return "application/octet-stream";
}

// "/" followed by the cleaned segments: "." and empty segments dropped, ".." removing the one
// before it and never going above the root.
std::string CleanPath(const std::string& p) {
  // "/a//b/../c/" gives "/a/c": b is pushed and then popped, and the final slash is lost, so the
  // caller looks at the uncleaned URL for it.
  std::vector<std::string> segs;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto& s : segs) out += "/" + s;
  return out.empty() ? "/" : out;
}

// The last segment without its trailing slashes: "/docs/img/" gives "img", and "/" gives an empty
// string.
std::string BaseOf(const std::string& url) {
  std::string u = url;
  while (u.size() > 1 && u.back() == '/') u.pop_back();
  auto slash = u.rfind('/');
  return slash == std::string::npos ? u : u.substr(slash + 1);
}

void Error(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

void OpenError(httplib::Response& res, int err) {
  // ENOTDIR arises when a file is used as a folder, as in "/app.js/x", and counts as not found
  // rather than as a server error.
  if (err == ENOENT || err == ENOTDIR) return Error(res, 404, "404 page not found");
  if (err == EACCES || err == EPERM) return Error(res, 403, "403 Forbidden");
  Error(res, 500, "500 Internal Server Error");
}

void Redirect(const httplib::Request& req, httplib::Response& res, std::string to) {
  // The query is taken from the target as sent and put back, so "/docs?x=1" is redirected to
  // "docs/?x=1".
  auto q = req.target.find('?');
  if (q != std::string::npos) to += req.target.substr(q);
  res.status = 301;
  res.set_header("Location", to);
}

// The real path of p (no symlink, no "." or ".."): 0, or the errno of the failure.
int RealPath(const std::string& p, std::string& out) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return errno;
  out = r;
  std::free(r);
  return 0;
}

// Falls back to the path as given when it cannot be resolved, so building a PageFolder does not
// fail on an absent folder; the look-ups report it later.
std::string RealOr(const std::string& p) {
  std::string real;
  return RealPath(p, real) == 0 ? real : p;
}

// p is dir or lies below it.
bool Within(std::string_view p, std::string_view dir) {
  if (dir == "/") return true;
  // The "/" after the prefix matters: without that test "/srv/www2" would count as lying below
  // "/srv/www".
  return p == dir || (p.starts_with(dir) && p.size() > dir.size() && p[dir.size()] == '/');
}

// Some segment of the slash-separated path begins with ".".
bool HasDotName(std::string_view p) {
  for (size_t i = 0; i < p.size(); i++)
    if (p[i] == '.' && (i == 0 || p[i - 1] == '/')) return true;
  return false;
}

// The rule is worded as the end of a sentence, because IndexProblem appends it to "its
// index.html".
PageFolder::Found Refuse(std::string rule) { return {PageFolder::Found::Refused, 0, std::move(rule), {}}; }
PageFolder::Found Missing(int err) { return {PageFolder::Found::Missing, err, std::strerror(err), {}}; }

}  // namespace

Handler HHttpWrap(Handler h) {
  const auto& etag = EtagHeaders();
  const auto& noCache = NoCacheHeaders();
  return [h = std::move(h), &etag, &noCache](httplib::Request& req, httplib::Response& res) {
    for (const auto& name : etag) req.headers.erase(name);
    h(req, res);
    for (const auto& [k, v] : noCache) {
      // set_header adds a value beside those already there, so the handler's own is erased first
      // and one remains.
      res.headers.erase(k);
      res.set_header(k, v);
    }
    res.headers.erase("X-Content-Type-Options");
  };
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The port is required and compared as text: for port 8080 "LOCALHOST:8080" passes, while
// "localhost" and "localhost:08080" do not.
bool HostAllowed(std::string_view host, int port) {
  if (host.empty()) return true;  // HTTP/1.0 tools; browsers always send one
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = host.substr(0, colon), p = host.substr(colon + 1);
  if (p != std::to_string(port)) return false;
  return name == "127.0.0.1" || EqualNoCase(name, "localhost");
}

PageFolder::PageFolder(std::string root, ServeRules rules) : root_(std::move(root)), chat_(rules.chat) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  realRoot_ = RealOr(root_);
  if (chat_) {
    if (!rules.dataRoot.empty()) realData_ = RealOr(rules.dataRoot);
    struct stat st{};
    // Device and inode identify the running program whatever name or hard link leads to it. If
    // this stat fails, haveExe_ is not set here and Read skips that comparison.
    if (::stat("/proc/self/exe", &st) == 0) {
      haveExe_ = true;
      exeDev_ = st.st_dev;
      exeIno_ = st.st_ino;
    }
  }
}

// Expects a name cleaned by CleanPath, starting with "/". The rules are applied to the resolved
// path as well as to the name, since a symlink with a harmless name can lead to a hidden or
// outside place.
PageFolder::Found PageFolder::Find(const std::string& name) const {
  if (HasDotName(name)) return Refuse("has a name beginning with \".\"");
  std::string real;
  if (int err = RealPath(root_ + (name == "/" ? "" : name), real); err != 0) return Missing(err);
  if (!Within(real, realRoot_)) return Refuse("leads out of the served folder");
  // Only the part below the root is tested, so the served folder may itself lie under a dotted
  // one. Within has just passed, so the substr offset is in range.
  if (HasDotName(real.substr(realRoot_.size()))) return Refuse("has a name beginning with \".\"");
  // The empty test is needed: Within takes an empty folder as a prefix of every absolute path, so
  // all files would be refused.
  if (!realData_.empty() && Within(real, realData_)) return Refuse("lies inside the data root");
  struct stat st{};
  if (::stat(real.c_str(), &st) != 0) return Missing(errno);
  if (S_ISDIR(st.st_mode)) return Found{Found::Folder, 0, "is a folder", {}};
  if (!S_ISREG(st.st_mode)) return Refuse("is not a regular file");
  return Read(real);
}

// The checks that need the open file are made on it, so a file swapped in after the look-up is
// judged as it is read.
PageFolder::Found PageFolder::Read(const std::string& real) const {
  // O_NOFOLLOW fails if the last name has become a symlink since the look-up, and O_NONBLOCK keeps
  // the open from waiting on a pipe.
  int fd = ::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Missing(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Missing(errno);
  if (!S_ISREG(st.st_mode)) return Refuse("is not a regular file");
  if (chat_) {
    if (haveExe_ && st.st_dev == exeDev_ && st.st_ino == exeIno_) return Refuse("is the running program");
    if ((st.st_mode & S_IROTH) == 0) return Refuse("cannot be read by other users");
  }
  Found f{Found::File, 0, {}, {}};
  char buf[65536];
  bool looked = !chat_;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Missing(errno);
    }
    if (n > 0) f.body.append(buf, static_cast<size_t>(n));
    // A program is refused on its first bytes, before the rest of it is read.
    if (!looked && (n == 0 || f.body.size() >= 4)) {
      looked = true;
      // A read may return fewer than four bytes, so the test waits for four or for the end of the
      // file. The literal is split because "\x7fE" would be read as one longer hex escape.
      if (f.body.starts_with("\x7f" "ELF") || f.body.starts_with("#!")) return Refuse("begins as a program does");
    }
    if (n == 0) break;
  }
  return f;
}

// Uses Find, so the index is judged by the same rules as a request; no value means it can be
// served.
std::optional<std::string> PageFolder::IndexProblem() const {
  struct stat st{};
  if (::stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fmt::format("The web application is missing: there is no folder {}", root_);
  auto f = Find("/index.html");
  if (f.kind == Found::File) return std::nullopt;
  if (f.kind == Found::Missing && (f.err == ENOENT || f.err == ENOTDIR))
    return fmt::format("The web application is missing: there is no index.html in {}", root_);
  return fmt::format("The web application in {} is not served: its index.html {}", root_, f.rule);
}

Handler FileServer(std::string root, ServeRules rules) {
  auto files = std::make_shared<const PageFolder>(std::move(root), std::move(rules));
  return [files](httplib::Request& req, httplib::Response& res) {
    // A page of another site reaching us under its own name (DNS rebinding) gets nothing.
    if (!HostAllowed(req.get_header_value("Host"), req.local_port)) return Error(res, 403, "403 Forbidden");
    std::string url = req.path.empty() || req.path[0] != '/' ? "/" + req.path : req.path;
    // Gives each folder page one address: "/docs/index.html" goes to "/docs/".
    if (url.ends_with("/index.html")) return Redirect(req, res, "./");
    const std::string name = CleanPath(url);
    auto f = files->Find(name);
    if (f.kind == PageFolder::Found::Folder) {
      // A folder shows its index.html, never a listing.
      f = files->Find(name == "/" ? "/index.html" : name + "/index.html");
      if (f.kind != PageFolder::Found::File) return Error(res, 404, "404 page not found");
      // Without the final slash a browser would resolve the page's relative links one level too
      // high: "a.css" on "/docs" would mean "/a.css".
      if (url.back() != '/') return Redirect(req, res, BaseOf(url) + "/");
      res.status = 200;
      return res.set_content(std::move(f.body), ContentTypeFor("/index.html"));
    }
    if (f.kind == PageFolder::Found::Missing) return OpenError(res, f.err);
    // A refused file answers like an absent one; the rule is not sent.
    if (f.kind != PageFolder::Found::File) return Error(res, 404, "404 page not found");
    // A file has no final slash: "/app.js/" is sent to "../app.js", which resolves to "/app.js".
    if (url.back() == '/') return Redirect(req, res, "../" + BaseOf(url));
    res.status = 200;
    res.set_content(std::move(f.body), ContentTypeFor(name));
  };
}

// Replaces the library's default socket options, and so must run before the bind.
void ReuseAddrOnly(httplib::Server& srv) {
  srv.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

std::unique_ptr<httplib::Server> NewUIServer(const std::string& root, ServeRules rules) {
  auto srv = std::make_unique<httplib::Server>();
  ReuseAddrOnly(*srv);
  Handler h = HHttpWrap(FileServer(root, std::move(rules)));
  srv->Get(".*", [h](const httplib::Request& req, httplib::Response& res) {
    // The library hands over a const request, while the wrapped handler erases headers from it, so
    // it works on a copy.
    httplib::Request copy = req;
    h(copy, res);
  });
  return srv;
}

Result<> StartUIServer(const std::string& root, int port, ServeRules rules) {
  // Lives for the life of the process.
  static std::unique_ptr<httplib::Server> srv;
  // Call this once per process: a second call would destroy the server that the first thread is
  // using.
  srv = NewUIServer(root, std::move(rules));
  // Cleared so that an old error is not reported as the cause; if it is still 0 after a failure,
  // the general text is used.
  errno = 0;
  if (!srv->bind_to_port("127.0.0.1", port)) {
    int err = errno;
    return config::FailPlain(fmt::format("listen tcp 127.0.0.1:{}: bind: {}", port,
                                         err != 0 ? std::strerror(err) : "cannot open the port"));
  }
  // The bind is done before this thread starts, so its failure reaches the caller as a result.
  // Once serving, any return from listen_after_bind ends the process.
  std::thread([port] {
    srv->listen_after_bind();
    logger::L().Errorf("Failed to serve {}: {}", port, "the server stopped");
    core::ExitError(config::PlainError(fmt::format("serve 127.0.0.1:{}: the server stopped", port)));
  }).detach();
  return {};
}

}  // namespace zm::mainpkg
