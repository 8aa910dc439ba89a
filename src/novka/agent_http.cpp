// The HTTPS exchange of HTTP mode: one POST of the request bytes to the server's own host name.
#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "novka/agent.hpp"

namespace zm::novka {

namespace {

// The domain under which every coin server has a host name of its own in HTTP mode.
constexpr const char* kHttpDomain = "novka.zelmark.net";
constexpr const char* kHttpPath = "/service/novkax";
// The largest reply taken into memory: a header plus the largest body. OnData enforces it while
// bytes arrive, whatever length the server announces.
constexpr size_t kMaxHttpReply = packet::kResponseHeaderSize + packet::kMaxResponseBody;

// Test-only seam, read once: ZM_NOVKA_HTTPS_PORT_BASE=P sends server i's connection to
// 127.0.0.1:P+i while the URL, the TLS server name and the certificate check keep the
// server's own host name.
int HttpsPortBase() {
  static const int base = [] {
    const char* v = std::getenv("ZM_NOVKA_HTTPS_PORT_BASE");
    if (!v || !*v) return 0;
    char* end = nullptr;
    long p = std::strtol(v, &end, 10);
    // The entire text must be a number from 1 to 65535; "8443x", "0" and "70000" all give 0, which
    // leaves the seam off.
    return (end && *end == 0 && p > 0 && p < 65536) ? static_cast<int>(p) : 0;
  }();
  return base;
}

void GlobalInit() {
  static std::once_flag once;
  // Several agents may send their first request at the same time; call_once lets one do curl's
  // global setup while the others wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  packet::Bytes data;
  bool overflow = false;
};

size_t OnData(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t n = size * nmemb;
  // Checked before the append, so data never grows past the cap. The flag lets the caller tell
  // this deliberate abort from other write errors, as curl reports both with the same code.
  if (s->data.size() + n > kMaxHttpReply) {
    s->overflow = true;
    return 0;  // aborts the transfer
  }
  s->data.insert(s->data.end(), ptr, ptr + n);
  return n;
}

// Owns the handle and both lists for one exchange. libcurl does not copy the lists, so they must
// live until the transfer is over; the destructor releases them on every return path.
struct CurlHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* connectTo = nullptr;
  ~CurlHandle() {
    if (headers) curl_slist_free_all(headers);
    if (connectTo) curl_slist_free_all(connectTo);
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

std::string HttpHostName(int index) { return fmt::format("n{}.{}", index, kHttpDomain); }

void DetectionAgent::SendRequestHTTP(const Context& ctx, const packet::RequestPacket& p, ResultQueue& results,
                                     bool sendProgress) {
  Result res;
  res.Index = index;
  auto deliverWithProgress = [&] {
    if (sendProgress) SendProgress();
    results.Send(std::move(res));
  };

  log(ctx, "Sedning HTTP request");
  const int64_t start = NowNs();
  GlobalInit();
  CurlHandle c;  // the exchange's own client (httpConn)

  auto bytes = SerializePacket(ctx, p);
  if (!bytes) {
    logError(ctx, "Failed to serialize packet: {}", bytes.error().Message);
    res.ErrCode = ERR_NOT_CONTACTED;
    return deliverWithProgress();
  }

  std::string host = HttpHostName(index);
  std::string url = fmt::format("https://{}{}", host, kHttpPath);
  log(ctx, "Sending request in HTTP mode {}", url);

  Sink sink;
  bool built = c.h != nullptr;
  if (built) {
    c.headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
    built = c.headers != nullptr;
  }
  if (built) {
    curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would be unsound in a process with
    // many threads.
    curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.h, CURLOPT_POST, 1L);
    // libcurl keeps only this pointer, so bytes must stay alive and unchanged until
    // curl_easy_perform returns.
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(bytes->data()));
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
    curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
    // One limit for the whole transfer, connect and TLS handshake included, unlike the TCP
    // exchange, which times the connect separately.
    curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, static_cast<long>(Timeout));
    curl_easy_setopt(c.h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c.h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &sink);
    // The curl command-line tool honours this variable but libcurl does not, so it is passed on by
    // hand. When set, it replaces the default CA file.
    if (const char* ca = std::getenv("CURL_CA_BUNDLE"); ca && *ca) curl_easy_setopt(c.h, CURLOPT_CAINFO, ca);
    if (int base = HttpsPortBase(); base > 0) {
      // With base 9000 and index 3, connections meant for port 443 of server 3's host go to local
      // port 9003.
      std::string rule = fmt::format("{}:443:127.0.0.1:{}", host, base + index);
      c.connectTo = curl_slist_append(nullptr, rule.c_str());
      curl_easy_setopt(c.h, CURLOPT_CONNECT_TO, c.connectTo);
    }
  }
  if (!built) {
    logError(ctx, "Failed to create HTTP Request: {}", "out of memory");
    res.ErrCode = ERR_FAILED;
    results.Send(std::move(res));
    return;
  }

  CURLcode rc = curl_easy_perform(c.h);
  log(ctx, "Command {}: sent {} bytes, timeout {} ms", CurrentContext, bytes->size(), Timeout);
  // An oversized reply is let through here so that a wrong HTTP status is reported first; the
  // overflow test below then refuses it.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.overflow)) {
    logError(ctx, "Failed to write to HTTP socket: {}", curl_easy_strerror(rc));
    res.ErrCode = rc == CURLE_OPERATION_TIMEDOUT ? ERR_NO_REPLY : ERR_FAILED;
    return deliverWithProgress();
  }
  long status = 0;
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    logError(ctx, "Invalid status: {}", status);
    res.ErrCode = ERR_FAILED;
    return deliverWithProgress();
  }
  if (sink.overflow) {
    logError(ctx, "Failed to read response: {}", "reply is larger than any declared body");
    res.ErrCode = ERR_FAILED;
    return deliverWithProgress();
  }

  const auto& reply = sink.data;
  // Must come before the parse: the fixed-size span below reads a full header from reply.data().
  if (reply.size() < packet::kResponseHeaderSize) {
    logError(ctx, "Invalid response returned for us");
    res.ErrCode = ERR_FAILED;
    return deliverWithProgress();
  }
  auto parsed = ParseResponse(ctx, p, std::span<const uint8_t, packet::kResponseHeaderSize>(reply.data(), 32));
  if (!parsed) {
    logError(ctx, "Invalid response returned for us");
    res.ErrCode = ERR_FAILED;
    return deliverWithProgress();
  }
  packet::Response resp = std::move(*parsed);
  size_t actual = reply.size() - packet::kResponseHeaderSize;
  // The lengths must match exactly, so surplus bytes are refused as well as missing ones. A
  // 40-byte reply leaves 8 after the 32-byte header, and the header must declare 8.
  if (actual != resp.Header.BodySize) {
    logError(ctx, "Invalid body size. Reported {}, actual {}", resp.Header.BodySize, actual);
    res.ErrCode = ERR_FAILED;
    return deliverWithProgress();
  }
  resp.Data.assign(reply.begin() + packet::kResponseHeaderSize, reply.end());
  // An empty body has no trailer, and OpenBody would reject it, so it is skipped.
  if (resp.Header.BodySize != 0 && !OpenBody(ctx, p, resp)) {
    res.ErrCode = ERR_FAILED;
    return deliverWithProgress();
  }

  // Set before TakeReply, so here the time stays on the Result even when the challenge fails.
  res.RequestTime = RecordTimeBytes(ctx, start, reply.size());
  if (sendProgress) SendProgress();

  TakeReply(ctx, p, resp, res);
  results.Send(std::move(res));
}

}  // namespace zm::novka
