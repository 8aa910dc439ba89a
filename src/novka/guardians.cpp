/*
 * Builds the coin-server directory in NovkaList, from the cache file if it is usable and otherwise
 * from the guardian hosts. InitGuardians starts one thread per host; each thread downloads and
 * parses a directory through Init and reports its position on a queue. Once all threads have
 * ended, the digests are counted, and the first directory that three guardians share is published
 * and saved for the next start. NovkaList is written under its own mutex, while the global
 * Guardians vector has none and must keep its size as long as the threads hold references into it.
 */
#include "novka/guardians.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "config/config.hpp"
#include "novka/serverlist.hpp"
#include "utils/utils.hpp"

namespace zm::novka {

std::vector<Guardian> Guardians;

namespace {

// ---- seams ----

std::mutex g_seamMu;
// An empty g_clock means the system clock, and a g_limit of zero or less means the default limit.
// Both are read and set under g_seamMu.
std::function<std::chrono::system_clock::time_point()> g_clock;
std::chrono::milliseconds g_limit{0};

// The replacement clock runs while g_seamMu is held, so it must not call SetGuardianClock or
// SetGuardianRequestLimit: the mutex is not recursive and the call would deadlock.
std::chrono::system_clock::time_point Now() {
  std::lock_guard g(g_seamMu);
  return g_clock ? g_clock() : std::chrono::system_clock::now();
}

std::chrono::milliseconds RequestLimit() {
  std::lock_guard g(g_seamMu);
  return g_limit.count() > 0 ? g_limit : kGuardianRequestLimit;
}

// ---- small text helpers ----

std::string_view TrimSpace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Returns at least one piece, and neighbouring separators give empty pieces: "a  b" with two
// spaces splits into "a", "" and "b". SetNovkas counts the pieces, so it drops such a line.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// A decimal integer with an optional sign, as the directory's publishers write numbers
// ("0443" and "+443" are 443); nothing for any other text or a value beyond 64 bits.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // from_chars would stop quietly at a stray character and takes a minus sign of its own, so
  // without this loop "+-5" would pass as -5.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  // v was read without its sign and is at most the largest int64_t, so negating it cannot
  // overflow.
  return neg ? -v : v;
}

// Host names that may be handed to the resolver: letters, digits, "-", "_" and ".".
bool LooksLikeHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// The IP text of host: an IPv4 address written canonically, else the first address the
// resolver gives for the name (an IPv6 one between brackets, so the port can follow).
std::optional<std::string> ResolveHost(std::string_view host) {
  // inet_pton and getaddrinfo need a terminating zero, which a string_view does not promise.
  std::string h(host);
  in_addr a4{};
  // Numeric addresses are handled first, so they cost no resolver query.
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    char buf[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &a4, buf, sizeof buf)) return std::nullopt;
    return std::string(buf);
  }
  if (!LooksLikeHostName(host)) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  std::optional<std::string> out;
  for (addrinfo* p = res; p && !out; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN];
    if (p->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(p->ai_addr);
      if (inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf)) out = std::string(buf);
    } else if (p->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(p->ai_addr);
      if (inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf)) out = "[" + std::string(buf) + "]";
    }
  }
  freeaddrinfo(res);
  return out;
}

// Used for log lines only. The text is in local time and carries the zone's offset.
std::string TimeText(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return buf;
}

// ---- HTTPS ----

void CurlGlobalInit() {
  // The look-up threads get here at the same time, and libcurl's global set-up must not run twice
  // in parallel; call_once makes the others wait until it is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// data never grows beyond kMaxGuardianBody. overflow lets ReadURL tell an over-long reply from
// other failures, since libcurl reports only a general write error.
struct BodySink {
  std::string data;
  bool overflow = false;
};

size_t OnBody(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* s = static_cast<BodySink*>(user);
  size_t n = size * nmemb;
  // Compares with the room that is left. As data.size() never exceeds the limit, the subtraction
  // cannot wrap; a reply of exactly the limit is still accepted.
  if (n > kMaxGuardianBody - s->data.size()) {
    s->overflow = true;
    return 0;  // ends the transfer with a write error
  }
  s->data.append(ptr, n);
  return n;
}

// Owns the handle, so that each return path of ReadURL releases it. h is null when libcurl could
// not make one, and the caller has to check that.
struct Curl {
  CURL* h = curl_easy_init();
  ~Curl() {
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

void SetGuardianClock(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard g(g_seamMu);
  g_clock = std::move(now);
}

void SetGuardianRequestLimit(std::chrono::milliseconds limit) {
  std::lock_guard g(g_seamMu);
  g_limit = limit;
}

bool IsValidAddress(std::string_view address) {
  // The last colon is taken because an IPv6 host contains colons itself: "[::1]:443" gives the
  // host "[::1]" and the port "443".
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = address.substr(0, colon), port = address.substr(colon + 1);
  // Five digits at most keep the value at 99999 or less, so the conversion below fits an int and
  // its result needs no check. Leading zeros are accepted.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  int p = 0;
  std::from_chars(port.data(), port.data() + port.size(), p);
  if (p < 1 || p > 65535) return false;
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    in6_addr a6{};
    return inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &a6) == 1;
  }
  in_addr a4{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1;
}

std::string DirectoryHash(const std::vector<std::string>& primary, const std::vector<std::string>& backup) {
  std::string all;
  // An empty mirror still adds its line feed, so its place counts in the digest: the same mirror
  // under server 3 or under server 4 gives two different digests.
  for (const auto& p : primary) all += p + "\n";
  for (const auto& b : backup) all += b + "\n";
  return utils::GetHash(all);
}

// Both lists start with 25 empty strings, so they can be indexed by server even if the look-up
// fails.
Guardian NewGuardian(std::string name) {
  Guardian g;
  g.Name = std::move(name);
  g.PrimaryNovkas.assign(TOTAL_NOVKAS, "");
  g.BackupNovkas.assign(TOTAL_NOVKAS, "");
  return g;
}

// Each failure comes back as 4164; only a complete reply with status 200 gives a body. path has to
// begin with "/", as it is appended directly to the host name.
Result<std::string> Guardian::ReadURL(const Context& ctx, std::string_view path) {
  const auto& L = logger::L(ctx);
  std::string url = "https://" + Name + std::string(path);
  L.Debugf("Requesting {}", url);

  CurlGlobalInit();
  Curl c;
  if (!c.h) {
    L.Debugf("Request to url {} failed: {}", url, "the HTTP client could not be made");
    return Fail(4164, "Request to Guardian failed " + url + ": the HTTP client could not be made");
  }
  BodySink sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
  // The requests run in several threads, and libcurl's signal-based timeouts are not suited to
  // that.
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.h, CURLOPT_HTTPGET, 1L);
  // Covers the whole transfer from name look-up to the last byte, so a host that sends very slowly
  // is cut off too.
  curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, static_cast<long>(RequestLimit().count()));
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "https");
  // The certificate is always checked; a test CA comes in through CURL_CA_BUNDLE only.
  curl_easy_setopt(c.h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c.h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("CURL_CA_BUNDLE"); ca && *ca) curl_easy_setopt(c.h, CURLOPT_CAINFO, ca);
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c.h);
  // Stays 0 when no response arrived, which is how the checks below tell a failed connection from
  // a body that broke off.
  long status = 0;
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
  // libcurl does not fill errbuf for every error; its general text for the code stands in when the
  // buffer is empty.
  auto errText = [&] { return std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc)); };

  if (rc != CURLE_OK && (sink.overflow || status == 200)) {
    // The answer began but its body could not be taken whole.
    std::string why = sink.overflow ? fmt::format("the reply is longer than {} bytes", kMaxGuardianBody) : errText();
    L.Debugf("Failed to read body for {}:{}", Name, why);
    return Fail(4164, "Faield to read body for " + Name + ": " + why);
  }
  if (rc != CURLE_OK) {
    std::string why = errText();
    L.Debugf("Request to url {} failed: {}", url, why);
    return Fail(4164, "Request to Guardian failed " + url + ": " + why);
  }
  // Redirects are not followed, as that is libcurl's default, so a 301 ends here as well.
  if (status != 200) {
    L.Debugf("Invalid status {} for {}", status, url);
    return Fail(4164, "Invalid Status Code for " + Name + " : " + std::to_string(status));
  }
  return std::move(sink.data);
}

// Reads lines of the form "host:port index-x-y-kind", where kind is P for a primary or M for a
// mirror and the two middle parts are ignored. If h resolves to A, "h:0443 7-x-y-M" stores "A:443"
// as the mirror of server 7. Malformed lines are skipped, and a later line for the same server and
// kind replaces an earlier one. The digest is built from resolved addresses, so guardians agree
// even if one writes a name and another the address it resolves to.
Result<> Guardian::SetNovkas(const Context& ctx, std::string_view body) {
  const auto& L = logger::L(ctx);
  // Filled apart from the members, so a directory that lacks a primary leaves the guardian's lists
  // and Hash untouched.
  std::vector<std::string> primary(TOTAL_NOVKAS), backup(TOTAL_NOVKAS);

  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    // The last line may lack its line feed; start then becomes size + 1, which ends the loop.
    if (end == std::string_view::npos) end = body.size();
    std::string_view raw = body.substr(start, end - start);
    start = end + 1;
    if (raw.size() > kMaxDirectoryLine) break;  // reading ends at an over-long line
    std::string_view line = TrimSpace(raw);

    auto fields = Split(line, ' ');
    if (fields.size() != 2) continue;
    auto hostPort = Split(fields[0], ':');
    // A bracketed IPv6 host splits into more than two pieces and is skipped; IPv6 addresses get in
    // only through a resolved name.
    if (hostPort.size() != 2) continue;
    auto port = ParseInt(hostPort[1]);
    if (!port || *port < 1 || *port > 65535) continue;
    auto parts = Split(fields[1], '-');
    if (parts.size() != 4) continue;
    auto idx = ParseInt(parts[0]);
    if (!idx || *idx < 0 || *idx >= TOTAL_NOVKAS) continue;
    const bool isPrimary = parts[3] == "P", isMirror = parts[3] == "M";
    if (!isPrimary && !isMirror) continue;  // any other kind has no effect
    // Only a line that counts sends its host name to the resolver.
    auto ip = ResolveHost(hostPort[0]);
    if (!ip) continue;
    std::string address = *ip + ":" + std::to_string(*port);
    (isPrimary ? primary : backup)[static_cast<size_t>(*idx)] = std::move(address);
  }

  // All 25 primaries are required. A missing mirror is no error and stays an empty string.
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    if (primary[i].empty()) {
      L.Debugf("Primary novka {} not found", i);
      return Fail(4166, "Primary Novka " + std::to_string(i) + " not found");
    }
  }
  PrimaryNovkas = std::move(primary);
  BackupNovkas = std::move(backup);
  Hash = DirectoryHash(PrimaryNovkas, BackupNovkas);
  return {};
}

// A download error is passed on as it is, while a parse error is logged and replaced by a 4166
// that names the guardian.
Result<> Guardian::Init(const Context& ctx, uint16_t coinId) {
  const auto& L = logger::L(ctx);
  L.Debugf("Initializing Guardian {}", Name);
  auto body = ReadURL(ctx, "/coin" + std::to_string(coinId) + ".txt");
  if (!body) return Fail(body.error());
  if (auto r = SetNovkas(ctx, *body); !r) {
    L.Debugf("Failed to parse body for {}: {}", Name, r.error().Message);
    return Fail(4166, "Faield to parse guardian config: " + Name);
  }
  return {};
}

// Both branches have to send: InitGuardians waits for as many messages as there are guardians, and
// a missing one would leave it waiting.
void InitGuardian(const Context& ctx, Guardian& g, size_t position, GuardianQueue& queue, uint16_t coinId) {
  if (g.Init(ctx, coinId)) {
    queue.Send(position);
  } else {
    queue.Send(std::nullopt);
  }
}

// InitGuardians passes "_id5" for coin id 5, which makes the file name "._id5.guardians".
std::string CachePath(std::string_view stem) {
  return config::ROOT_PATH.load() + "/." + std::string(stem) + ".guardians";
}

// NovkaList is touched only after every check has passed, so a refused cache leaves it as it was.
// InitGuardians does not look at the kind of error: whatever the failure, it goes on to the
// guardians.
Result<> CheckCache(const Context& ctx, std::string_view stem) {
  const auto& L = logger::L(ctx);
  const std::string path = CachePath(stem);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) L.Debug("Cache file does not exist");
    return Fail(4097, "Failed to stat cache file");
  }
  L.Debug("Found Guardians Cache File");
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  auto expiry = mtime + kGuardianCacheLife;
  auto now = Now();
  L.Debugf("{} {}", TimeText(now), TimeText(expiry));
  // A file exactly 72 hours old is still used. An expired one is deleted, so the next start does
  // not find it again even if no new cache gets written.
  if (now > expiry) {
    L.Debug("Cache expired");
    ::unlink(path.c_str());
    return Fail(4097, "Cache expired");
  }

  L.Debugf("Using Cache File {}", path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::string why = config::OsError("open", path, errno);
    L.Errorf("Failed to open cache file {}: {}", path, why);
    return config::FailPlain(why);
  }

  // Lines are read in chunks; only the first 51 are kept, the rest only counted.
  std::vector<std::string> lines;
  int64_t count = 0;
  std::string cur;
  bool tooLong = false, readError = false;
  int readErrno = 0;
  // Ends the line collected in cur. Past 51 lines only the counter grows, so a huge file takes no
  // more memory, yet the log can give its real length.
  auto endLine = [&] {
    if (!cur.empty() && cur.back() == '\r') cur.pop_back();
    if (lines.size() < static_cast<size_t>(kCacheLines)) lines.push_back(cur);
    count++;
    cur.clear();
  };
  char buf[16384];
  while (!tooLong) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      readError = true;
      readErrno = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] == '\n') {
        endLine();
      } else {
        cur.push_back(buf[i]);
        if (cur.size() > kMaxDirectoryLine) {
          // The break leaves only the inner loop; the flag is what ends the outer one.
          tooLong = true;
          break;
        }
      }
    }
  }
  ::close(fd);
  if (tooLong || readError) {
    std::string why = tooLong ? std::string("a line is longer than ") + std::to_string(kMaxDirectoryLine) + " bytes"
                              : config::OsError("read", path, readErrno);
    L.Errorf("Failed to read cache file {}: {}", path, why);
    return config::FailPlain(why);
  }
  // Nothing is added when the file ends in a line feed. A cache whose last mirror is empty
  // therefore still counts 51 lines, as that empty line was ended by its own line feed.
  if (!cur.empty()) endLine();  // a last line without its line feed

  for (size_t i = 0; i < lines.size(); i++) {
    if (i == static_cast<size_t>(TOTAL_NOVKAS)) continue;
    L.Debugf("Scanned i={} ip {}", i, lines[i]);
  }
  // Must come before the vectors are built: only a count of 51 guarantees that lines holds 51
  // entries, so that 0 to 24 are the primaries, 25 the separator and 26 to 50 the mirrors.
  if (count != kCacheLines) {
    L.Errorf("Corrupted cache file. Number of lines is {}. Must be {}", count, kCacheLines);
    return Fail(4179, "Corrupted cache file");
  }
  std::vector<std::string> primary(lines.begin(), lines.begin() + TOTAL_NOVKAS);
  std::vector<std::string> backup(lines.begin() + TOTAL_NOVKAS + 1, lines.end());
  for (int i = 0; i < TOTAL_NOVKAS; i++) {
    // The separator line is not read; a mirror line may be empty.
    bool ok = IsValidAddress(primary[i]) && (backup[i].empty() || IsValidAddress(backup[i]));
    if (!ok) {
      L.Errorf("Corrupted cache file. Server {} has no valid address", i);
      return Fail(4179, "Corrupted cache file");
    }
  }
  // Both lists are replaced under one lock, so a reader that takes the mutex never sees primaries
  // of one directory beside mirrors of another.
  std::lock_guard g(NovkaList.Mutex);
  NovkaList.PrimaryNovkaList = std::move(primary);
  NovkaList.BackupNovkaList = std::move(backup);
  return {};
}

Result<> SaveCache(const Context& ctx, std::string_view stem, const std::vector<std::string>& primary,
                   const std::vector<std::string>& backup) {
  const auto& L = logger::L(ctx);
  const std::string path = CachePath(stem);
  std::string text;
  for (const auto& p : primary) text += p + "\n";
  // The empty separator line makes 25 + 1 + 25 = 51 lines, the exact number CheckCache asks for.
  text += "\n";
  for (const auto& b : backup) text += b + "\n";

  // The temporary file lies in the same folder as the cache, because rename replaces a file
  // atomically only within one file system. mkostemp writes the unique name it chose into tmp.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    std::string why = config::OsError("open", tmp, errno);
    L.Errorf("Failed to open cache file {}: {}", path, why);
    return config::FailPlain(why);
  }
  // The error number comes in as an argument because close and unlink may change errno before the
  // message is built.
  auto fail = [&](const char* op, int err) -> Result<> {
    std::string why = config::OsError(op, tmp, err);
    ::close(fd);
    ::unlink(tmp.c_str());
    L.Errorf("Failed to write cache file {}: {}", path, why);
    return config::FailPlain(why);
  };
  // mkostemp creates the file readable by its owner only; this lets other users read it as well.
  if (::fchmod(fd, 0644) != 0) return fail("chmod", errno);
  size_t off = 0;
  // write may take only part of the data, so the loop goes on from off until the whole text is
  // out.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // The content has to be on disk before the rename; otherwise a crash could leave the cache's
  // name on an incomplete file.
  if (::fsync(fd) != 0) return fail("fsync", errno);
  // Does not use the fail helper, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    std::string why = config::OsError("close", tmp, err);
    L.Errorf("Failed to write cache file {}: {}", path, why);
    return config::FailPlain(why);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    std::string why = config::OsError("rename", tmp, err);
    L.Errorf("Failed to write cache file {}: {}", path, why);
    return config::FailPlain(why);
  }
  // The rename itself is made durable with the folder.
  if (int dfd = ::open(config::ROOT_PATH.load().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<> InitGuardians(uint16_t coinId) { return InitGuardians(Context{}, coinId); }

// The old directory is emptied first, so after an error NovkaList holds no servers rather than
// outdated ones. Guardians has no lock, so two calls must not overlap.
Result<> InitGuardians(const Context& ctx, uint16_t coinId) {
  const auto& L = logger::L(ctx);
  Guardians.clear();
  {
    std::lock_guard g(NovkaList.Mutex);
    for (auto& s : NovkaList.ActiveNovkaList) s.reset();
    NovkaList.PrimaryNovkaList.clear();
    NovkaList.BackupNovkaList.clear();
  }
  const std::string stem = "_id" + std::to_string(coinId);

  // On this path no guardian is asked, and Guardians stays empty.
  if (CheckCache(ctx, stem)) {
    L.Debug("NOVKA initialized from the Cache File");
    return {};
  }

  const auto hosts = config::Guardians.load();
  // All records are added before the first thread starts. Adding one later could move the vector's
  // elements and leave the threads with dangling references.
  for (const auto& h : hosts) Guardians.push_back(NewGuardian(h));
  GuardianQueue queue(std::max<size_t>(1, hosts.size()));
  int successes = 0;
  {
    // The inner block is there for its end: the jthread destructors join the threads, so the code
    // below reads the records with no thread running. The queue is declared outside because the
    // threads use it by reference and it must outlive them.
    std::vector<std::jthread> lookups;
    lookups.reserve(Guardians.size());
    for (size_t i = 0; i < Guardians.size(); i++)
      lookups.emplace_back([ctx, i, &queue, coinId] { InitGuardian(ctx, Guardians[i], i, queue, coinId); });
    for (size_t k = 0; k < Guardians.size(); k++) {
      // Messages come in the order the look-ups finish, so the position inside the message, not k,
      // says which guardian it was.
      auto m = queue.Receive();
      if (!m || !*m) continue;
      size_t pos = **m;
      // Success is reported by position: two guardians of one name are two guardians.
      if (pos >= Guardians.size() || Guardians[pos].IsSuccess()) continue;
      Guardians[pos].MarkSuccess();
      L.Debugf("Guardian {} Added", Guardians[pos].Name);
      successes++;
    }
  }  // every look-up task has delivered its message and ends here

  // With fewer than three answers no agreement is possible, so this case gets its own message; the
  // code is 4165 in both.
  if (successes < 3) {
    L.Errorf("Too few Guardians initialized. It is not enough to continue");
    return Fail(4165, "Too few Guardians initialized");
  }

  // Counts digests in configured order and stops at the first to reach three: for A, B, A, A the
  // fourth guardian brings A to 3 and its lists are published. If two directories have three
  // supporters each, the one that gets its third first in that order wins.
  std::map<std::string, int> votes;
  for (const auto& g : Guardians) {
    if (!g.IsSuccess()) continue;
    if (++votes[g.Hash] < 3) continue;
    L.Debug("At least three valid Guardians Found");
    L.Debugf("Initialized {} Guardians", hosts.size());
    {
      std::lock_guard lk(NovkaList.Mutex);
      NovkaList.PrimaryNovkaList = g.PrimaryNovkas;
      NovkaList.BackupNovkaList = g.BackupNovkas;
    }
    (void)SaveCache(ctx, stem, g.PrimaryNovkas, g.BackupNovkas);  // a failure is logged only
    return {};
  }
  return Fail(4165, "Failed to find at least three same config host.txt files on the Guardians");
}

}  // namespace zm::novka
