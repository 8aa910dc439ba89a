/*
 * Serves the settings and the program information. Settings pass between JSON and the settings
 * manager, with separate error codes for parsing, loading and saving. The information reply
 * gathers configuration values, the fatal error if there is one, the download folder and the
 * result of a live version check. That check fetches a short text over HTTP, accepts it only if it
 * parses as a semantic version, and compares it with the running version. A failed check is logged
 * and leaves the rest of the reply intact.
 */
#include "api/settings.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "api/response.hpp"
#include "config/config.hpp"
#include "core/core.hpp"

namespace zm::settings {

// Reading stops at the first field that fails, and the handler then saves nothing.
Result<> FromJson(api::ObjectReader& r, Settings& s) {
  if (auto e = r.Get("default_timeout_mult", s.DefaultTimeoutMult); !e) return e;
  if (auto e = r.Get("echo_timeout_mult", s.EchoTimeoutMult); !e) return e;
  if (auto e = r.Get("max_notes", s.MaxNotes); !e) return e;
  if (auto e = r.Get("change_server_sn", s.ChangeServerSN); !e) return e;
  if (auto e = r.Get("use_local_novkas", s.UseLocalNovkas); !e) return e;
  return r.Get("local_novkas", s.LocalNovkas);
}

}  // namespace zm::settings

namespace zm::api {

void GetSettingsReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  logger::L(ctx).Debug("Settings Request");
  auto s = settings::SettingsManager().Load(ctx);
  if (!s) {
    logger::L(ctx).Debugf("Failed to load json: {}", s.error().Message);
    return ErrorResponse(ctx, w, perror::New(4184, "Failed to load settings: " + s.error().Message));
  }
  SuccessResponseJson(ctx, w, settings::ToJson(*s));
}

void PostSettingsReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  logger::L(ctx).Debug("Settings Update Request");
  auto s = DecodeJson<settings::Settings>(r.body);
  if (!s) return ErrorResponse(ctx, w, perror::New(4110, "Failed to parse Input JSON"));
  if (auto e = settings::SettingsManager().Save(ctx, *s); !e) {
    logger::L(ctx).Debugf("Failed to save settings: {}", e.error().Message);
    return ErrorResponse(ctx, w, perror::New(4183, "Failed to save settings: " + e.error().Message));
  }
  SuccessResponse(ctx, w);
}

// ---- info ----

Json InfoResponse::ToJson() const {
  Json j;
  j["version"] = Version;
  j["latest_version"] = LatestVersion;
  j["upgrade_available"] = UpgradeAvailable;
  j["fatal_error"] = FatalError;
  j["is_serial_mode"] = IsSerialMode;
  j["is_http_mode"] = IsHTTPMode;
  j["download_folder"] = DownloadFolder;
  return j;
}

namespace {

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A numeric identifier: digits without a leading zero (0 itself allowed).
bool IsNumber(std::string_view s) { return IsDigits(s) && (s.size() == 1 || s[0] != '0'); }

bool IsIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty pieces are kept, so "1..2" gives three and an empty string gives one; the parser relies on
// this to reject misplaced dots. The pieces are views into s and live no longer than its text.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t d = s.find('.', start);
    out.push_back(s.substr(start, d == std::string_view::npos ? std::string_view::npos : d - start));
    if (d == std::string_view::npos) return out;
    start = d + 1;
  }
}

// Digit strings without leading zeros compared as numbers.
int CompareNumbers(std::string_view a, std::string_view b) {
  // Without leading zeros the longer number is the larger, so 10 beats 9 although it sorts first
  // as text. Nothing is converted, so long numbers cannot overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// Splits "1.4.0-rc.1+7" into the core 1.4.0, the pre-release identifiers rc and 1, and the build
// 7. A malformed part makes the whole result empty.
std::optional<SemVer> ParseSemVer(std::string_view s) {
  SemVer v;
  // The build is cut off first because it may itself contain a dash: in "1.2.3+a-b" the dash
  // starts no pre-release.
  const size_t plus = s.find('+');
  if (plus != std::string_view::npos) {
    std::string_view build = s.substr(plus + 1);
    for (auto id : SplitDots(build)) {
      if (id.empty()) return std::nullopt;
      for (char c : id)
        if (!IsIdentChar(c)) return std::nullopt;
    }
    v.Build = std::string(build);
    s = s.substr(0, plus);
  }
  const size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    for (auto id : SplitDots(s.substr(dash + 1))) {
      if (id.empty()) return std::nullopt;
      for (char c : id)
        if (!IsIdentChar(c)) return std::nullopt;
      // A numeric pre-release identifier such as "01" is refused, which CompareNumbers depends on;
      // build identifiers may have leading zeros.
      if (IsDigits(id) && !IsNumber(id)) return std::nullopt;
      v.Pre.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  auto core = SplitDots(s);
  if (core.size() != 3) return std::nullopt;
  for (auto n : core)
    if (!IsNumber(n)) return std::nullopt;
  v.Major = std::string(core[0]);
  v.Minor = std::string(core[1]);
  v.Patch = std::string(core[2]);
  return v;
}

// Returns -1, 0 or 1. Build is left out, so versions that differ in it alone compare equal.
int CompareSemVer(const SemVer& a, const SemVer& b) {
  if (int c = CompareNumbers(a.Major, b.Major)) return c;
  if (int c = CompareNumbers(a.Minor, b.Minor)) return c;
  if (int c = CompareNumbers(a.Patch, b.Patch)) return c;
  // A pre-release ranks below its release.
  if (a.Pre.empty() || b.Pre.empty()) return a.Pre.empty() == b.Pre.empty() ? 0 : (a.Pre.empty() ? 1 : -1);
  // The first differing identifier decides: rc.2 ranks below rc.10, because 2 and 10 are compared
  // as numbers.
  for (size_t i = 0; i < a.Pre.size() && i < b.Pre.size(); i++) {
    const bool na = IsDigits(a.Pre[i]), nb = IsDigits(b.Pre[i]);
    int c = 0;
    if (na && nb) c = CompareNumbers(a.Pre[i], b.Pre[i]);
    else if (na != nb) c = na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    else c = a.Pre[i] < b.Pre[i] ? -1 : (a.Pre[i] > b.Pre[i] ? 1 : 0);
    if (c) return c;
  }
  // With equal shared identifiers the shorter list ranks lower, so alpha comes before alpha.1.
  if (a.Pre.size() == b.Pre.size()) return 0;
  return a.Pre.size() < b.Pre.size() ? -1 : 1;
}

namespace {

constexpr long kVersionCheckMs = 3000;

struct CappedBody {
  std::string data;
  bool overflow = false;
};

// libcurl may deliver the body in several pieces, so the limit is tested against the running
// total. Returning a count other than len makes the transfer fail, and the overflow flag lets the
// caller tell this stop from a network failure.
size_t OnVersionBody(char* p, size_t size, size_t n, void* arg) {
  auto* b = static_cast<CappedBody*>(arg);
  const size_t len = size * n;
  if (b->data.size() + len > kMaxVersionBody) {
    b->overflow = true;
    return 0;  // ends the transfer
  }
  b->data.append(p, len);
  return len;
}

// A non-empty environment variable replaces the built-in address; an empty one counts as unset.
std::string LatestVersionURL() {
  const char* v = std::getenv("ZM_LATEST_VERSION_URL");
  return v && *v ? std::string(v) : std::string(kLatestVersionURL);
}

std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The latest published version, or "" (every failure is logged).
std::string CheckLatestVersion(const Context& ctx) {
  const auto& log = logger::L(ctx);
  // Global initialisation must happen once, before the first handle, even when several information
  // requests arrive together.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (!h) {
    log.Errorf("Failed to check updates: {}", "the HTTP client could not be made");
    return {};
  }
  CappedBody body;
  // Zeroed so that an empty buffer later means libcurl left no detail, and the general text for
  // the code is used. Like body, it must outlive the transfer, since the handle keeps pointers to
  // both.
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string url = LatestVersionURL();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which do not mix well with threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kVersionCheckMs);  // connection, answer and body
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnVersionBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // Stays 0 if no response arrived. It must be read before the handle is cleaned up.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  const std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  // Tells a server that gave no answer from one whose answer broke off. Overflow is excluded
  // because it also makes rc an error and has its own message below.
  if (rc != CURLE_OK && status == 0 && !body.overflow) {
    log.Errorf("Failed to check updates: {}", why);
    return {};
  }
  log.Debug("Checking version");
  if (body.overflow) {
    log.Errorf("Incorrect remote version: {}", fmt::format("an answer longer than {} bytes", kMaxVersionBody));
    return {};
  }
  if (rc != CURLE_OK) {
    log.Errorf("Failed to read response: {}", why);
    return {};
  }
  // A trailing newline in the published text would otherwise make the parse fail.
  const std::string text(TrimSpace(body.data));
  log.Debugf("Read version from the server: {}", text);
  // InfoReq parses the returned text again and dereferences the result unchecked, so text that
  // does not parse must not be returned.
  if (!ParseSemVer(text)) {
    log.Errorf("Incorrect remote version: {}", text);
    return {};
  }
  return text;
}

// The content of the cache file wins if there is any, and is used as it stands, without trimming.
// A missing or empty file falls back to Desktop under the user's home, and an unknown home to
// "/Desktop".
std::string DownloadFolder(const Context& ctx) {
  const auto& log = logger::L(ctx);
  const std::string path = config::ROOT_PATH.load() + "/.exportfolder";
  log.Debugf("Reading export cache  {}", path);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    log.Errorf("Failed to read export cache: {}", config::OsError("open", path, errno));
  } else {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty()) {
      log.Debugf("epath {}", text);
      return text;
    }
  }
  auto home = config::UserHome();
  if (!home) {
    log.Errorf("Cannot find home dir: {}", home.error().Message);
    return "/Desktop";
  }
  return *home + "/Desktop";
}

}  // namespace

void InfoReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  logger::L(ctx).Debug("Info Request");
  InfoResponse info;
  info.Version = config::VERSION;
  // An empty answer leaves the latest version and the upgrade flag at their defaults. The request
  // waits for this check, up to its timeout.
  if (std::string latest = CheckLatestVersion(ctx); !latest.empty()) {
    info.LatestVersion = latest;
    // config::VERSION must itself parse as a semantic version. The upgrade is offered only for a
    // strictly newer one, so 1.2.0-rc.1 is offered 1.2.0 but not the reverse.
    info.UpgradeAvailable = CompareSemVer(*ParseSemVer(config::VERSION), *ParseSemVer(latest)) < 0;
  }
  // A fatal error travels as a field of a successful reply, so the client still receives the other
  // values.
  if (auto e = core::FatalError()) info.FatalError = e->Error();
  info.IsSerialMode = config::SERIAL_MODE.load();
  info.IsHTTPMode = config::HTTP_MODE.load();
  info.DownloadFolder = DownloadFolder(ctx);
  SuccessResponseJson(ctx, w, info.ToJson());
}

}  // namespace zm::api
