#include "main/uiserver.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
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
  static const std::vector<std::string> h = {"ETag", "If-Modified-Since", "If-Match", "If-None-Match", "If-Range",
                                             "If-Unmodified-Since"};
  return h;
}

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
  if (err == ENOENT || err == ENOTDIR) return Error(res, 404, "404 page not found");
  if (err == EACCES || err == EPERM) return Error(res, 403, "403 Forbidden");
  Error(res, 500, "500 Internal Server Error");
}

void Redirect(const httplib::Request& req, httplib::Response& res, std::string to) {
  auto q = req.target.find('?');
  if (q != std::string::npos) to += req.target.substr(q);
  res.status = 301;
  res.set_header("Location", to);
}

std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

bool ReadFile(const std::string& path, std::string& out, int& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

void DirList(const std::string& dir, httplib::Response& res) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error(res, 500, "Error reading directory");
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st{};
    if (::stat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) n += "/";
    names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::string body = "<pre>\n";
  for (auto& n : names) {
    std::string href;
    for (unsigned char c : n) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/')
        href += static_cast<char>(c);
      else
        href += fmt::format("%{:02X}", c);
    }
    body += "<a href=\"" + HtmlEscape(href) + "\">" + HtmlEscape(n) + "</a>\n";
  }
  body += "</pre>\n";
  res.status = 200;
  res.set_content(body, "text/html; charset=utf-8");
}

}  // namespace

Handler HHttpWrap(Handler h) {
  const auto& etag = EtagHeaders();
  const auto& noCache = NoCacheHeaders();
  return [h = std::move(h), &etag, &noCache](httplib::Request& req, httplib::Response& res) {
    for (const auto& name : etag) req.headers.erase(name);
    h(req, res);
    for (const auto& [k, v] : noCache) {
      res.headers.erase(k);
      res.set_header(k, v);
    }
    res.headers.erase("X-Content-Type-Options");
  };
}

Handler FileServer(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return [root](httplib::Request& req, httplib::Response& res) {
    std::string url = req.path.empty() || req.path[0] != '/' ? "/" + req.path : req.path;
    if (url.ends_with("/index.html")) return Redirect(req, res, "./");
    std::string name = CleanPath(url);
    std::string full = root + (name == "/" ? "" : name);
    struct stat st{};
    if (::stat(full.c_str(), &st) != 0) return OpenError(res, errno);
    if (S_ISDIR(st.st_mode)) {
      if (url.back() != '/') return Redirect(req, res, BaseOf(url) + "/");
      std::string index = full + "/index.html";
      struct stat ist{};
      if (::stat(index.c_str(), &ist) == 0 && !S_ISDIR(ist.st_mode)) {
        full = index;
        name = "/index.html";
      } else {
        return DirList(full, res);
      }
    } else if (url.back() == '/') {
      return Redirect(req, res, "../" + BaseOf(url));
    }
    std::string body;
    int err = 0;
    if (!ReadFile(full, body, err)) return OpenError(res, err);
    res.status = 200;
    res.set_content(std::move(body), ContentTypeFor(name));
  };
}

void ReuseAddrOnly(httplib::Server& srv) {
  srv.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

std::unique_ptr<httplib::Server> NewUIServer(const std::string& root) {
  auto srv = std::make_unique<httplib::Server>();
  ReuseAddrOnly(*srv);
  Handler h = HHttpWrap(FileServer(root));
  srv->Get(".*", [h](const httplib::Request& req, httplib::Response& res) {
    httplib::Request copy = req;
    h(copy, res);
  });
  return srv;
}

Result<> StartUIServer(const std::string& root, int port) {
  // Lives for the life of the process.
  static std::unique_ptr<httplib::Server> srv;
  srv = NewUIServer(root);
  errno = 0;
  if (!srv->bind_to_port("127.0.0.1", port)) {
    int err = errno;
    return config::FailPlain(fmt::format("listen tcp 127.0.0.1:{}: bind: {}", port,
                                         err != 0 ? std::strerror(err) : "cannot open the port"));
  }
  std::thread([port] {
    srv->listen_after_bind();
    logger::L().Errorf("Failed to serve {}: {}", port, "the server stopped");
    core::ExitError(config::PlainError(fmt::format("serve 127.0.0.1:{}: the server stopped", port)));
  }).detach();
  return {};
}

}  // namespace zm::mainpkg
