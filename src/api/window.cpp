#include "api/window.hpp"

#include <fmt/ranges.h>

#include <cstdio>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "api/response.hpp"
#include "api/validation.hpp"
#include "core/core.hpp"
#include "dlgs/dlgs.hpp"
#include "ui/ui.hpp"
#include "utils/spawn.hpp"

namespace zm::api {

namespace {

constexpr size_t kMaxURLRunes = 2083;
constexpr size_t kMinURLBytes = 3;

bool Alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool AllDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// The length of "scheme://" at the start, or 0.
size_t SchemeLength(std::string_view s) {
  if (s.empty() || !Alpha(s[0])) return 0;
  size_t i = 1;
  while (i < s.size() && (Alpha(s[i]) || Digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) i++;
  return s.substr(i).starts_with("://") ? i + 3 : 0;
}

// Whether the text begins with "scheme:" whose rest does not begin with a port number:
// "mailto:a@b.test" and "tel:+15550100" name their scheme, while "localhost:8080" and
// "example.com:8443/x" are a host and its port.
bool HasScheme(std::string_view s) {
  if (SchemeLength(s) > 0) return true;
  if (s.empty() || !Alpha(s[0])) return false;
  size_t i = 1;
  while (i < s.size() && (Alpha(s[i]) || Digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) i++;
  if (i >= s.size() || s[i] != ':') return false;
  return i + 1 >= s.size() || !Digit(s[i + 1]);
}

bool IPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('.', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view p = s.substr(i, j - i);
    if (!AllDigits(p) || p.size() > 3 || std::stoi(std::string(p)) > 255) return false;
    parts++;
    i = j + 1;
  }
  return parts == 4;
}

bool IPv6Literal(std::string_view s) {
  if (s.size() < 4 || s.front() != '[' || s.back() != ']') return false;
  std::string_view in = s.substr(1, s.size() - 2);
  return in.find(':') != std::string_view::npos && in.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
}

// Labels of letters (any non-ASCII byte counts as one), digits, "-" and "_", separated by single
// dots (one trailing dot allowed); a label neither begins nor ends with "-". dots counts them.
bool DomainName(std::string_view s, int& dots) {
  dots = 0;
  if (s.ends_with('.')) s.remove_suffix(1);
  if (s.empty()) return false;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('.', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view l = s.substr(i, j - i);
    if (l.empty() || l.front() == '-' || l.back() == '-') return false;
    for (char c : l)
      if (!(Alpha(c) || Digit(c) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80)) return false;
    if (j < s.size()) dots++;
    i = j + 1;
  }
  return true;
}

// [user[:password]@]host[:port], then nothing or a path, query or fragment. Without a scheme a
// single-label host needs a port ("localhost:8080"), so that a lone word is no URL.
bool Authority(std::string_view s, bool schemed) {
  size_t end = s.find_first_of("/?#");
  std::string_view auth = s.substr(0, end);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string_view host = auth, port;
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return false;
    host = auth.substr(0, close + 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (!AllDigits(port)) return false;
    }
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
    if (!AllDigits(port)) return false;
  }
  if (!port.empty() && port.size() > 5) return false;
  if (host.empty()) return false;
  if (IPv6Literal(host) || IPv4(host)) return true;
  int dots = 0;
  if (!DomainName(host, dots)) return false;
  if (dots > 0) {
    // The last label of a name is no number (that would be a malformed address).
    std::string_view h = host.ends_with('.') ? host.substr(0, host.size() - 1) : host;
    if (AllDigits(h.substr(h.rfind('.') + 1))) return false;
  }
  return schemed || dots > 0 || !port.empty();
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

int64_t ParseInt(std::string_view s, bool& ok) {
  ok = false;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!AllDigits(s)) return 0;
  uint64_t v = 0;
  for (char c : s) {
    if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  const uint64_t lim = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  if (v > lim) return 0;
  ok = true;
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::string Values(const Request& r, const std::string& key) {
  std::string out = "[";
  auto [b, e] = r.query.equal_range(key);
  for (auto it = b; it != e; ++it) out += (it == b ? "" : " ") + it->second;
  return out + "]";
}

std::string Handle(void* h) { return h == nullptr ? "<nil>" : fmt::format("{}", fmt::ptr(h)); }

void OK(const Context& ctx, Reply& w) { SuccessResponse(ctx, w, std::string("OK")); }

}  // namespace

bool IsURL(std::string_view s) {
  if (s.size() <= kMinURLBytes || RuneCount(s) >= kMaxURLRunes) return false;
  if (s.front() == '.' || s.front() == '-') return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return false;
  if (size_t n = SchemeLength(s)) {
    std::string_view scheme = s.substr(0, n - 3), rest = s.substr(n);
    if (rest.empty()) return false;
    std::string lower;
    for (char c : scheme) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Schemes of network addresses name a host; the others (file:///...) only need a rest.
    for (const char* net : {"http", "https", "ftp", "ws", "wss", "tcp", "udp"})
      if (lower == net) return Authority(rest, true);
    return true;
  }
  return Authority(s, false);
}

std::string OpenerTarget(std::string_view url) {
  // A URL that names its scheme goes as it is; the others are host names. A scheme begins with a
  // letter, so the opener never reads the argument as an option.
  if (HasScheme(url)) return std::string(url);
  return "https://" + std::string(url);
}

Result<> WindowRequest::Validate() const {
  ValidationErrors v;
  v.Check("url", Required(URL));
  if (!URL.empty()) v.Check("url", IsURL(URL) ? Result<>{} : RuleFail("must be a valid URL"));
  return v.ToResult();
}

Result<> FilePickerRequest::Validate() const {
  ValidationErrors v;
  if (!Type.empty() && Type != "file" && Type != "folder") v.Check("type", RuleFail("must be a valid value"));
  return v.ToResult();
}

void openbrowser(const Context& ctx, const std::string& url) {
  auto pid = utils::StartProgram({kOpenerProgram, OpenerTarget(url)});
  if (!pid) {
    const std::string line = pid.error().Message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    logger::L(ctx).Errorf("Failed to start {}: {}", kOpenerProgram, pid.error().Message);
    return;
  }
  utils::WaitProgram(*pid);
}

int QueryInt(std::string_view s) {
  bool ok = false;
  int64_t v = ParseInt(s, ok);
  if (!ok) return 0;
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

void WindowReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  logger::L(ctx).Debug("Window");
  if (!r.HasQuery("url")) return ErrorResponse(ctx, w, perror::New(4121, "URL must be defined"));
  WindowRequest q{r.Query("url")};
  if (auto v = q.Validate(); !v) return ErrorResponse(ctx, w, v.error());
  logger::L(ctx).Debugf("Window Open {} ", q.URL);
  std::thread([ctx, url = q.URL] { openbrowser(ctx, url); }).detach();
  OK(ctx, w);
}

void WindowResizeReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  logger::L(ctx).Debug("Window");
  if (!r.HasQuery("w")) return ErrorResponse(ctx, w, perror::New(4121, "Width must be defined"));
  if (!r.HasQuery("h")) return ErrorResponse(ctx, w, perror::New(4121, "Height must be defined"));
  const int width = QueryInt(r.Query("w")), height = QueryInt(r.Query("h"));
  logger::L(ctx).Debugf("Window Size {}:{} ", width, height);
  ui::Resize(width, height);
  OK(ctx, w);
}

void FilePickerReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  const auto& log = logger::L(ctx);
  log.Debug("File picker");
  log.Debugf("query rftype {}", Values(r, "type"));
  std::string type = "folder";
  if (r.HasQuery("type")) {
    FilePickerRequest q{r.Query("type")};
    if (auto v = q.Validate(); !v) {
      ValidationErrors e;
      e.Add("type", "must be a valid value");
      w.status = 200;
      w.body = EnvelopeText(e.ToJson(), "error");
      log.Debugf("Response Error {}", v.error().Message);
      return;
    }
    type = q.Type;
  }
  log.Debugf("Picking type {}", type);
  void* wh = core::UIHandle();
  log.Debugf("ui handle  {}", Handle(wh));

  std::vector<std::string> items;
  bool ok = false;
  ProgramError failure;
  bool failed = false;
  if (type == "folder") {
    auto c = dlgs::File("Select Folder", "", true, wh);
    if (!c) {
      failed = true;
      failure = c.error();
    } else if (c->ok) {
      ok = true;
      items.push_back(c->path);
    }
  } else if (type == "file") {
    auto c = dlgs::FileMulti("Select Zelmarks", "*.bin *.png *.zip *.stack *.zm", wh);
    if (!c) {
      failed = true;
      failure = c.error();
    } else if (c->ok) {
      ok = true;
      items = std::move(c->paths);
    }
  } else {
    return ErrorResponse(ctx, w, perror::New(4100, "Invalid ftype"));
  }
  if (failed) {
    log.Errorf("Failed to pick: {}", failure.Message);
    return ErrorResponse(ctx, w, perror::New(4202, "Failed to pick: " + failure.Message));
  }
  if (!ok) {
    log.Debug("User cancelled dialog");
    return ErrorResponse(ctx, w, perror::New(4201, "Dialog cancelled"));
  }
  log.Debugf("Chosen items [{}]", fmt::join(items, " "));
  Json payload;
  payload["items_picked"] = items;
  SuccessResponseJson(ctx, w, payload);
}

}  // namespace zm::api
