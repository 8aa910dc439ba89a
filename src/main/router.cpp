#include "main/router.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "api/convert.hpp"
#include "api/detect.hpp"
#include "api/fs.hpp"
#include "api/health.hpp"
#include "api/cointemplate.hpp"
#include "api/diagnostics.hpp"
#include "api/export.hpp"
#include "api/fix.hpp"
#include "api/import.hpp"
#include "api/locker.hpp"
#include "api/swapline.hpp"
#include "api/locations.hpp"
#include "api/mint.hpp"
#include "api/response.hpp"
#include "api/settings.hpp"
#include "api/task_endpoint.hpp"
#include "api/unpack.hpp"
#include "api/wallets.hpp"
#include "api/window.hpp"
#include "chat/api/ai.hpp"
#include "chat/api/contacts.hpp"
#include "chat/api/invite.hpp"
#include "chat/api/local.hpp"
#include "chat/api/messages.hpp"
#include "chat/api/migration.hpp"
#include "chat/api/settings.hpp"
#include "config/config.hpp"
#include "core/core.hpp"
#include "logger/logger.hpp"
#include "main/connpool.hpp"
#include "main/uiserver.hpp"

namespace zm::mainpkg {

namespace {

// ---- answers of the router itself -----------------------------------------------------------

// The path "/" (any method but a preflight): the success envelope with an empty payload.
void defReqOptions(const api::Request& r, api::Reply& w) {
  w.SetHeader("Access-Control-Allow-Headers", "Content-Type");
  api::SuccessResponse(r.ctx, w);
}

// Not found.
void defReq(const api::Request& r, api::Reply& w) {
  w.SetHeader("Access-Control-Allow-Headers", "Content-Type");
  logger::L().Debugf("Invalid URL requested {}", MaskURL(r.target));
  api::ErrorResponse(r.ctx, w, perror::New(4153, "Service Not Found. Invalid URL"));
}

void preflightHandler(const api::Request&, api::Reply& w) {
  w.SetHeader("Access-Control-Allow-Headers", "Content-Type,Accept");
  w.SetHeader("Access-Control-Allow-Methods", "GET,HEAD,POST,PUT,DELETE,PATCH");
  w.status = 200;
  w.body.clear();
}

// A caller that is not the web application nor a local tool (a foreign page, a rebound host name).
constexpr int kRefusedCode = 4403;
constexpr const char* kRefusedText = "Request refused: the caller's origin or host is not allowed";

// The largest request body taken in (the library's default has no bound, and a body is read whole
// before any check of its caller runs): room for inline coin files at their own size cap.
constexpr size_t kMaxRequestBodyBytes = 256ull << 20;

// ---- the route table ------------------------------------------------------------------------

std::vector<RouteDef> BuildRoutes() {
  using H = api::Handler;
  const H none{};
  return {
      {"", "/", "", defReqOptions},
      {"GET", "/api/v1/echo", "echo", api::EchoReq},
      {"GET", "/api/v1/wallets", "getwallets", api::WalletsReq},
      {"POST", "/api/v1/wallets", "createwallet", api::CreateWalletReq},
      {"GET", "/api/v1/wallets/{name}", "getwallet", api::WalletReq},
      {"DELETE", "/api/v1/wallets/{name}", "deletewallet", api::DeleteWalletReq},
      {"PUT", "/api/v1/wallets/{name}", "updatewallet", api::UpdateWalletReq},
      {"GET", "/api/v1/locations", "getlocations", api::ListLocationsReq},
      {"POST", "/api/v1/locations", "createlocation", api::CreateLocationReq},
      {"GET", "/api/v1/locations/{path}", "selectlocation", api::SelectLocationReq},
      {"DELETE", "/api/v1/locations/{path}", "deletelocation", api::DeleteLocationReq},
      {"POST", "/api/v1/locker", "storelocker", api::StoreReq},
      {"GET", "/api/v1/locker/{code}", "peeklocker", api::PeekReq},
      {"POST", "/api/v1/locker/{code}", "removelocker", api::RemoveLockerReq},
      {"POST", "/api/v1/unpack", "unpack", api::UnpackReq},
      {"POST", "/api/v1/import", "import", api::ImportReq},
      {"POST", "/api/v1/detect", "detect", api::DetectReq},
      {"POST", "/api/v1/transfer", "transfer", api::TransferReq},
      {"POST", "/api/v1/export", "export", api::ExportReq},
      {"GET", "/api/v1/tasks/{id}", "gettask", api::TaskReq},
      {"GET", "/api/v1/info", "info", api::InfoReq},
      {"POST", "/api/v1/settings", "updatesettings", api::PostSettingsReq},
      {"GET", "/api/v1/settings", "getsettings", api::GetSettingsReq},
      {"POST", "/api/v1/fix", "fix", api::FixReq},
      {"POST", "/api/v1/sync_unopened_lockers", "sync_unopened_lockers", api::SyncUnopenedLockersReq},
      {"GET", "/api/v1/version", "version", api::VersionReq},
      {"POST", "/api/v1/health", "health", api::HealthReq},
      {"POST", "/api/v1/join", "join", api::JoinReq},
      {"POST", "/api/v1/backup", "backup", api::BackupReq},
      {"GET", "/api/v1/transactions/{name}/{guid}", "transactions", api::GetTransactionsReq},
      {"DELETE", "/api/v1/transactions/{name}", "deletetransactions", api::DeleteTransactionsReq},
      {"GET", "/api/v1/filepicker", "filepicker", api::FilePickerReq},
      {"GET", "/api/v1/window", "window", api::WindowReq},
      {"GET", "/api/v1/wallets/{name}/leftovers", "leftovers", api::LeftOverReq},
      {"POST", "/api/v1/mint", "mint", api::MintReq},
      {"GET", "/api/v1/globalsync", "globalsync", api::GlobalSyncReq},
      {"GET", "/api/v1/globaldelete", "globaldelete", api::GlobalDeleteReq},
      {"POST", "/api/v1/convert", "convert", api::ConvertReq},
      {"GET", "/api/v1/audit", "audit", api::AuditReq},
      {"GET", "/api/v1/stats", "showstats", api::ShowStatsReq},
      {"GET", "/api/v1/chat/echo", "chat-echo", chat::api::EchoReq},
      {"GET", "/api/v1/chat/settings", "chat-settings", chat::api::SettingsReq},
      {"POST", "/api/v1/chat/settings", "chat-update-settings", chat::api::UpdateSettingsReq},
      {"GET", "/api/v1/chat/contacts", "chat-getcontacts", chat::api::ContactsReq},
      {"POST", "/api/v1/chat/contacts", "chat-createcontact", chat::api::CreateContactReq},
      {"DELETE", "/api/v1/chat/contacts/{sn}", "chat-deletecontact", chat::api::DeleteContactReq},
      {"PATCH", "/api/v1/chat/contacts/{sn}", "chat-updatecontact", chat::api::UpdateContactReq},
      {"GET", "/api/v1/chat/poll", "chat-poll", chat::api::PollMessagesReq},
      {"POST", "/api/v1/chat/messages", "chat-post", chat::api::PostMessageReq},
      {"POST", "/api/v1/chat/messages/get", "chat-get-messages", chat::api::GetMessagesReq},
      {"POST", "/api/v1/chat/messages/download/local", "chat-get-local-messages", chat::api::GetLocalMessagesReq},
      {"GET", "/api/v1/chat/ai/poll", "chat-ai-poll", chat::api::AIPollMessagesReq},
      {"POST", "/api/v1/chat/ai/messages", "chat-ai-post", chat::api::AIPostMessageReq},
      {"POST", "/api/v1/chat/ai/messages/get", "chat-ai-get-message", chat::api::AIGetMessagesReq},
      {"GET", "/api/v1/chat/ai/conversations", "chat-ai-list-conversations", chat::api::AIListConversationsReq},
      {"GET", "/api/v1/chat/migration", "chat-check-migration", chat::api::CheckMigrationReq},
      {"POST", "/api/v1/chat/migration", "chat-migration", chat::api::MigrationReq},
      {"POST", "/api/v1/chat/invite", "chat-invite", chat::api::InviteReq},
      {"POST", "/api/v1/chat/invite/accept", "chat-invite-accept", chat::api::InviteAcceptReq},
      {"POST", "/api/v1/chat/file", "chat-post-file", chat::api::PostFileReq},
      {"POST", "/api/v1/chat/file/get", "chat-get-file", chat::api::GetFileReq},
      {"POST", "/api/v1/novka-folders", "fsfolder", api::FsFolderReq},
      {"POST", "/api/v1/novka-objects", "fsobject", api::FsObjectReq},
      {"GET", "/robj/{rest:.+}", "fsobject-get", api::FsGetObjectReq},
      {"POST", "/api/v1/swapline/withdraw", "swaplinewithdraw", api::SwaplineWithdrawReq},
      {"POST", "/api/v1/swapline/send", "swaplinesend", api::SwaplineSendReq},
      {"GET", "/api/v1/swapline/rate/{ticker}", "swaplinegetrate", api::SwaplineGetRateReq},
      {"GET", "/api/v1/window/resize", "window-resize", api::WindowResizeReq},
      {"POST", "/api/v1/cointemplate", "upload-coin-template", api::CoinTemplateUploadReq},
      {"GET", "/api/v1/cointemplate", "get-coin-template", api::CoinTemplateGetReq},
      {"DELETE", "/api/v1/cointemplate", "delete-coin-template", api::CoinTemplateDeleteReq},
  };
}

// ---- matching -------------------------------------------------------------------------------

std::string PathUnescape(std::string_view s);

struct Segment {
  std::string text;  // literal, or the variable's name
  bool var = false;
  bool rest = false;  // {name:.+}: the rest of the path
};

std::vector<Segment> Compile(const std::string& tmpl) {
  std::vector<Segment> out;
  size_t i = 1;  // after the leading "/"
  while (i <= tmpl.size()) {
    size_t j = tmpl.find('/', i);
    if (j == std::string::npos) j = tmpl.size();
    std::string s = tmpl.substr(i, j - i);
    Segment seg;
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      std::string inner = s.substr(1, s.size() - 2);
      auto colon = inner.find(':');
      seg.var = true;
      seg.text = inner.substr(0, colon);
      seg.rest = colon != std::string::npos;
    } else {
      seg.text = s;
    }
    out.push_back(std::move(seg));
    i = j + 1;
  }
  return out;
}

struct CompiledRoute {
  const RouteDef* def;
  std::vector<Segment> segs;
};

const std::vector<CompiledRoute>& Compiled() {
  static const std::vector<CompiledRoute> c = [] {
    std::vector<CompiledRoute> v;
    for (const auto& r : Routes()) v.push_back({&r, Compile(r.path)});
    return v;
  }();
  return c;
}

bool MatchPath(const std::vector<Segment>& segs, const std::string& path, std::map<std::string, std::string>& vars) {
  if (path.empty() || path[0] != '/') return false;
  size_t pos = 1;
  for (size_t k = 0; k < segs.size(); k++) {
    const auto& s = segs[k];
    if (s.rest) {
      if (pos >= path.size()) return false;
      std::string v = PathUnescape(path.substr(pos));
      if (v.empty()) return false;
      vars[s.text] = v;
      return true;
    }
    size_t end = path.find('/', pos);
    bool last = k + 1 == segs.size();
    if (end == std::string::npos) end = path.size();
    if (pos > path.size()) return false;
    std::string part = PathUnescape(path.substr(pos, end - pos));
    if (s.var) {
      if (part.empty()) return false;
      vars[s.text] = part;
    } else if (part != s.text) {
      return false;
    }
    if (last) return end == path.size();
    if (end == path.size()) return false;
    pos = end + 1;
  }
  return false;
}

}  // namespace

RouteMatch MatchRoute(const std::string& path, const std::string& method) {
  RouteMatch m;
  for (const auto& c : Compiled()) {
    std::map<std::string, std::string> vars;
    if (!MatchPath(c.segs, path, vars)) continue;
    m.pathMatched = true;
    if (c.def->method.empty() || c.def->method == method) {
      m.route = c.def;
      m.vars = std::move(vars);
      return m;
    }
  }
  return m;
}

namespace {

// ---- allowed callers ------------------------------------------------------------------------

std::mutex g_originsMu;
std::optional<int> g_uiPort;
std::vector<std::string> g_extraOrigins;

bool DecimalPort(std::string_view p) {
  if (p.empty() || p.size() > 5 || p[0] == '0') return false;
  for (char c : p)
    if (c < '0' || c > '9') return false;
  return std::stoi(std::string(p)) <= 65535;
}

bool OriginAllowed(const std::string& origin) {
  for (const auto& o : AllowedOrigins())
    if (o == origin) return true;
  return false;
}

// ---- query and URL helpers ------------------------------------------------------------------

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
      out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Percent escapes of a request path decoded ("+" stays itself).
std::string PathUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
      out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::multimap<std::string, std::string> ParseQuery(std::string_view q) {
  std::multimap<std::string, std::string> out;
  size_t i = 0;
  while (i <= q.size() && !q.empty()) {
    size_t j = q.find('&', i);
    if (j == std::string_view::npos) j = q.size();
    std::string_view kv = q.substr(i, j - i);
    if (!kv.empty()) {
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) {
        out.emplace(QueryUnescape(kv), "");
      } else {
        out.emplace(QueryUnescape(kv.substr(0, eq)), QueryUnescape(kv.substr(eq + 1)));
      }
    }
    i = j + 1;
  }
  return out;
}

std::string EscapePath(const std::string& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) || std::strchr("/-._~!$&'()*+,;=:@", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool SecretQueryKey(std::string_view k) {
  std::string l;
  for (char c : k) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* w : {"pass", "key", "secret", "code", "ticket", "token"})
    if (l.find(w) != std::string::npos) return true;
  return false;
}

// The methods whose body the library reads before any route runs.
bool TakesBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// ---- serving connections ---------------------------------------------------------------------

// The HTTP library answers one request from a stream through a member it keeps to itself; the
// connection pool reads the request and hands it over with the bytes it read. Taking the member's
// address in an explicit instantiation is the one form the language allows for it.
using ProcessRequest = bool (httplib::Server::*)(httplib::Stream&, bool, bool&,
                                                 const std::function<void(httplib::Request&)>&);
struct ProcessRequestTag {};
ProcessRequest Get(ProcessRequestTag);
template <ProcessRequest M>
struct ProcessRequestAccess {
  friend ProcessRequest Get(ProcessRequestTag) { return M; }
};
template struct ProcessRequestAccess<&httplib::Server::process_request>;

// A connection whose first bytes were already read: they are read again first, then the socket
// (its reads and writes bounded by the socket's own timeouts).
class PrereadStream final : public httplib::Stream {
 public:
  PrereadStream(int fd, std::string head) : fd_(fd), head_(std::move(head)) {}

  bool is_readable() const override { return pos_ < head_.size() || Wait(POLLIN); }
  bool is_writable() const override { return Wait(POLLOUT); }
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < head_.size()) {
      const size_t n = std::min(size, head_.size() - pos_);
      std::memcpy(ptr, head_.data() + pos_, n);
      pos_ += n;
      if (pos_ == head_.size()) {
        std::string().swap(head_);
        pos_ = 0;
      }
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      const ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Address(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  // Readiness within the socket's own timeout, as a read or write on it would wait.
  bool Wait(short what) const {
    pollfd p{fd_, what, 0};
    for (;;) {
      const int n = ::poll(&p, 1, 5000);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 && (p.revents & (what | POLLHUP)) != 0;
    }
  }
  void Address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (get(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(a.sin_port);
  }

  const int fd_;
  std::string head_;
  size_t pos_ = 0;
};

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

// ---- public helpers -------------------------------------------------------------------------

const std::vector<RouteDef>& Routes() {
  static const std::vector<RouteDef> r = BuildRoutes();
  return r;
}

void SetUIPort(int port) {
  std::lock_guard g(g_originsMu);
  g_uiPort = port;
}

void AddAllowedOrigin(std::string origin) {
  std::lock_guard g(g_originsMu);
  g_extraOrigins.push_back(std::move(origin));
}

void ResetAllowedOrigins() {
  std::lock_guard g(g_originsMu);
  g_uiPort.reset();
  g_extraOrigins.clear();
}

std::optional<std::string> OriginOfURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // A user part ("http://localhost:3094@evil.example/") or a bracketed address is no origin of ours.
  if (authority.empty() || authority.find_first_of("@[]\\") != std::string_view::npos) return std::nullopt;
  std::string_view host = authority, port;
  if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!DecimalPort(port)) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  std::string out = scheme + "://";
  for (char c : host) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!port.empty()) out += ":" + std::string(port);
  return out;
}

std::vector<std::string> AllowedOrigins() {
  std::lock_guard g(g_originsMu);
  int port = g_uiPort ? *g_uiPort : 3088 + config::COIN_ID.load();
  std::vector<std::string> v;
  if (!config::IS_CHAT.load() || g_uiPort) {
    v.push_back("http://localhost:" + std::to_string(port));
    v.push_back("http://127.0.0.1:" + std::to_string(port));
  }
  v.insert(v.end(), g_extraOrigins.begin(), g_extraOrigins.end());
  return v;
}

std::string APIPortText() {
  std::string p = config::CmdCliPort.load();
  if (!p.empty()) return p;
  if (config::IS_CHAT.load()) return "9898";
  return std::to_string(8000 + static_cast<int>(config::COIN_ID.load()));
}

std::string MaskURL(const std::string& target) {
  auto q = target.find('?');
  std::string path = target.substr(0, q);
  static const std::string locker = "/api/v1/locker/";
  // The router matches the decoded path, so the code is recognised in that form too
  // ("/api/v1//locker/...", "/api/v1/%6Cocker/...", "/api/v1/locker%2F...").
  const std::string plain = CleanPath(PathUnescape(path));
  if (plain.size() > locker.size() && plain.compare(0, locker.size(), locker) == 0) path = locker + "***";
  if (q == std::string::npos) return path;
  std::string query = target.substr(q + 1), out;
  size_t i = 0;
  while (i <= query.size()) {
    size_t j = query.find('&', i);
    if (j == std::string::npos) j = query.size();
    std::string kv = query.substr(i, j - i);
    auto eq = kv.find('=');
    if (eq != std::string::npos && SecretQueryKey(QueryUnescape(kv.substr(0, eq)))) kv = kv.substr(0, eq) + "=***";
    if (!out.empty() || i > 0) out += '&';
    out += kv;
    i = j + 1;
  }
  return path + "?" + out;
}

std::string CleanPath(const std::string& p) {
  if (p.empty()) return "/";
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string s = p.substr(i, j - i);
    if (s == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!s.empty() && s != ".") {
      parts.push_back(std::move(s));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& s : parts) out += "/" + s;
  if (out.empty()) return "/";
  if (p.back() == '/') out += "/";
  return out;
}

std::string CleanedRawPath(const std::string& raw) {
  std::vector<std::string> parts;
  bool clean = !raw.empty() && raw[0] == '/';
  size_t i = raw.empty() || raw[0] != '/' ? 0 : 1;
  while (i <= raw.size()) {
    size_t j = raw.find('/', i);
    if (j == std::string::npos) j = raw.size();
    const std::string plain = PathUnescape(std::string_view(raw).substr(i, j - i));
    const bool trailing = j == raw.size();
    if (plain == "..") {
      clean = false;
      if (!parts.empty()) parts.pop_back();
    } else if (plain == ".") {
      clean = false;
    } else if (plain.empty() && i == j) {
      if (!trailing) clean = false;  // a doubled "/"
    } else {
      // Written back with escapes, an escaped "/" as %2F again.
      std::string seg;
      for (char c : EscapePath(plain)) seg += c == '/' ? std::string("%2F") : std::string(1, c);
      parts.push_back(std::move(seg));
    }
    i = j + 1;
  }
  if (clean) return "";
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  if (out.empty()) return "/";
  if (raw.back() == '/' && out != "/") out += "/";
  return out;
}

// ---- the dispatcher -------------------------------------------------------------------------

// An answer or request body of this size or more hands the memory freed before it back.
constexpr size_t kTrimAfterBytes = 1u << 20;

struct APIServer::Impl {
  // Parses and answers the requests the pool hands it; it never listens itself.
  httplib::Server srv;
  int listenFd = -1;
  std::unique_ptr<ConnectionPool> pool;
  std::atomic<int> port{0};

  void Dispatch(const httplib::Request& hr, httplib::Response& hres);
};

void APIServer::Impl::Dispatch(const httplib::Request& hr, httplib::Response& hres) {
  api::Request r;
  r.method = hr.method;
  r.path = hr.path;
  r.target = hr.target.empty() ? hr.path : hr.target;
  r.body = hr.body;
  for (const auto& [k, v] : hr.headers) r.headers.emplace(k, v);
  if (auto q = r.target.find('?'); q != std::string::npos) r.query = ParseQuery(std::string_view(r.target).substr(q + 1));
  api::Reply w;

  // 1. Request context: only a request that matches a route (path and method) gets a request id.
  // Routes are matched on the path as sent, so an escaped "/" stays inside its variable.
  const std::string rawPath = r.target.substr(0, r.target.find('?'));
  RouteMatch m = MatchRoute(rawPath, r.method);
  if (m.route) {
    r.routeName = m.route->name;
    // For "/" the request URI stands for the name, with its secrets masked like the request line.
    r.ctx = logger::SetContext(r.ctx, m.route->name.empty() ? MaskURL(r.target) : m.route->name);
  }

  // 2. Cross-origin step. A foreign page (Origin not ours, or a cross-site fetch) or a request
  // for a host name other than ours (DNS rebinding) is refused before anything runs.
  const std::string origin = r.Header("Origin");
  const bool hasOrigin = hr.has_header("Origin");
  bool refused = false;
  if (!HostAllowed(r.Header("Host"), port.load())) refused = true;
  if (hasOrigin && !OriginAllowed(origin)) refused = true;
  // Without an Origin of ours, a browser's fetch passes only from our own origin or from the user
  // (typed address, bookmark); any other port of localhost is "same-site" and is refused. Local
  // tools send no Sec-Fetch-Site at all.
  // The web application's own images, frames and links carry no Origin and come "same-site":
  // they pass when their Referer names one of our origins.
  if (!hasOrigin && hr.has_header("Sec-Fetch-Site")) {
    const std::string site = r.Header("Sec-Fetch-Site");
    if (!EqualNoCase(site, "none") && !EqualNoCase(site, "same-origin")) {
      auto from = OriginOfURL(r.Header("Referer"));
      if (!from || !OriginAllowed(*from)) refused = true;
    }
  }
  if (refused) {
    logger::L(r.ctx).Warnf("Refused request {} {} from a foreign caller", r.method, MaskURL(r.target));
    w.SetHeader("Content-Type", "application/json");
    api::ErrorResponse(r.ctx, w, perror::New(kRefusedCode, kRefusedText));
    w.status = 403;
  } else {
    if (hasOrigin) w.SetHeader("Access-Control-Allow-Origin", origin);
    if (hasOrigin && r.method == "OPTIONS" && !r.Header("Access-Control-Request-Method").empty()) {
      preflightHandler(r, w);
    } else {
      logger::L(r.ctx).Debugf("API Request {} {}", r.method, MaskURL(r.target));
      w.SetHeader("Content-Type", "application/json");
      // 3. Router.
      std::string clean = CleanedRawPath(rawPath);
      if (!clean.empty()) {
        auto q = r.target.find('?');
        std::string loc = clean;
        if (q != std::string::npos && q + 1 < r.target.size()) loc += r.target.substr(q);
        w.SetHeader("Location", loc);
        w.status = 301;
      } else if (m.route) {
        r.vars = std::move(m.vars);
        if (m.route->handler) {
          try {
            m.route->handler(r, w);
          } catch (const std::exception& e) {
            logger::L(r.ctx).Errorf("Handler failed: {}", e.what());
            api::ErrorResponse(r.ctx, w, perror::New(4100, std::string("Internal Error: ") + e.what()));
          }
        } else {
          defReq(r, w);  // not built yet
        }
      } else if (m.pathMatched) {
        w.status = 405;
        w.body.clear();
      } else {
        defReq(r, w);
      }
    }
  }

  hres.status = w.status;
  for (const auto& [k, v] : w.headers) hres.set_header(k, v);
  hres.body = std::move(w.body);
  // What a large answer (or request) was made from is freed by now: the memory goes back to the
  // system before the answer is sent (the answer itself is a mapping of its own, unmapped after).
  if (hres.body.size() >= kTrimAfterBytes || hr.body.size() >= kTrimAfterBytes) ::malloc_trim(0);
  // Whoever reads the answer finds every line logged before it in main.log.
  logger::Flush();
}

APIServer::APIServer() : impl_(std::make_unique<Impl>()) {
  auto& srv = impl_->srv;
  srv.set_payload_max_length(kMaxRequestBodyBytes);
  // One request per connection: a connection is closed once its answer is written, so bytes a
  // refused request left unread are never read as a request of their own, and no connection
  // keeps a worker waiting for a next request.
  srv.set_keep_alive_max_count(1);
  Impl* impl = impl_.get();
  impl_->pool = std::make_unique<ConnectionPool>(PoolLimits{}, [impl](int fd, std::string head) {
    {
      PrereadStream strm(fd, std::move(head));
      bool closed = false;
      (impl->srv.*Get(ProcessRequestTag{}))(strm, true, closed, nullptr);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  });
  auto h = [impl](const httplib::Request& req, httplib::Response& res) { impl->Dispatch(req, res); };
  // A chunked body would be read whole before any size check: such requests are refused on their
  // headers, before a byte of the body is read (browsers never send one).
  srv.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Transfer-Encoding")) {
      logger::L().Warnf("Refused request {} {} with a body of unstated length", req.method, MaskURL(req.target));
      res.status = 413;
      return httplib::Server::HandlerResponse::Handled;
    }
    // Without Content-Length a request has no body: it is answered at once, as one with an empty
    // body (the library would wait for the connection to end and answer 400).
    if (!req.has_header("Content-Length") && TakesBody(req.method)) {
      impl->Dispatch(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  srv.Get(".*", h);  // GET and HEAD
  srv.Post(".*", h);
  srv.Put(".*", h);
  srv.Patch(".*", h);
  srv.Delete(".*", h);
  srv.Options(".*", h);
  // The library answers some requests itself before any route runs: methods it routes nowhere
  // (TRACE, CONNECT), paths its patterns do not take (a line break) and a request line it cannot
  // read. Each of them gets the router's answer
  // here. A 413 (body over the cap) and a body that could not be read keep the library's answer.
  // Every answer the router wrote itself carries a content type; the library's never does.
  srv.set_error_handler(httplib::Server::HandlerWithResponse([impl](const httplib::Request& req,
                                                                      httplib::Response& res) {
    if (res.has_header("Content-Type") || res.status == 413) return httplib::Server::HandlerResponse::Unhandled;
    if (TakesBody(req.method) && res.status == 400)
      return httplib::Server::HandlerResponse::Unhandled;  // its body could not be read
    if (req.path.empty()) {
      // Nothing of the request line could be matched: the answer of a path no route knows.
      api::Request r;
      r.target = req.target;
      api::Reply w;
      w.SetHeader("Content-Type", "application/json");
      defReq(r, w);
      res.status = w.status;
      for (const auto& [k, v] : w.headers) res.set_header(k, v);
      res.body = std::move(w.body);
      return httplib::Server::HandlerResponse::Handled;
    }
    res.status = 200;
    impl->Dispatch(req, res);
    return httplib::Server::HandlerResponse::Handled;
  }));
}

APIServer::~APIServer() {
  Stop();
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
}

Result<int> APIServer::Bind(const std::string& portText) {
  bool numeric = !portText.empty() && portText.size() <= 5 &&
                 std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; });
  int port = numeric ? std::stoi(portText) : -1;
  if (!numeric || port > 65535)
    return Fail(4185, "Failed to listen: listen tcp 127.0.0.1:" + portText + ": unknown port");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(4185, "Failed to listen: listen tcp 127.0.0.1:" + portText + ": " + LowerFirst(std::strerror(errno)));
  // SO_REUSEADDR only: a second instance must fail to listen on the same port.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    if (port == 0) return Fail(4185, "Failed to listen: listen tcp 127.0.0.1:0: " + LowerFirst(std::strerror(e)));
    return Fail(4185, "Failed to listen: listen tcp 127.0.0.1:" + portText + ": bind: " +
                          LowerFirst(std::strerror(e != 0 ? e : EADDRINUSE)));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
  impl_->listenFd = fd;
  impl_->port = ntohs(a.sin_port);
  return impl_->port.load();
}

Result<> APIServer::Serve() {
  if (impl_->listenFd < 0) return Fail(4185, "Failed to listen: server stopped");
  impl_->pool->Run(impl_->listenFd);
  return {};
}

void APIServer::Stop() {
  if (impl_ && impl_->pool) impl_->pool->Stop();
}

int APIServer::Port() const { return impl_->port.load(); }

bool APIServer::Running() const { return impl_->pool && impl_->pool->Running(); }

void handleRequests() {
  (void)Compiled();
  logger::L().Debug("HTTP Router Configured.");
  std::string port = APIPortText();
  logger::L().Debugf("Listening on port {}", port);
  APIServer srv;
  auto fail = [](const ProgramError& e) {
    static const std::string prefix = "Failed to listen: ";
    std::string reason = e.Message.rfind(prefix, 0) == 0 ? e.Message.substr(prefix.size()) : e.Message;
    logger::L().Errorf("Failed to listen: {}", reason);
    core::ExitError(e);
  };
  if (auto b = srv.Bind(port); !b) fail(b.error());
  auto s = srv.Serve();
  fail(s ? perror::New(4185, "Failed to listen: server stopped") : s.error());
  core::ExitError(perror::New(4185, "Failed to listen: server stopped"));
}

}  // namespace zm::mainpkg
