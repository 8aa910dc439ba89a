/*
 * Quotes, starts and pays out exchanges between crypto and coins, mostly by running server
 * commands that report on the worker's progressChannel. GetRate joins two sources, a server
 * command and a text file fetched over HTTPS and read by ParseZMRate, and fails if either one
 * does. Send runs two commands in a fixed order, reserve and then check, tied together by one code
 * and one receipt. Withdraw runs a single command. A failure is logged where it happens and
 * returned as an error record.
 */
#include "swapline/swapline.hpp"

#include <curl/curl.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "locker/locker.hpp"
#include "novka/exchange.hpp"
#include "utils/constants.hpp"
#include "utils/utils.hpp"

namespace zm::swapline {

namespace {

constexpr long kRateFileLimitMs = 10000;
// OnBody holds the body to this size while it arrives, so an endless answer cannot fill memory.
constexpr size_t kMaxRateFileBody = 64 * 1024;

struct Sink {
  std::string data;
  bool overflow = false;
};

// libcurl may call this many times for one body. The subtraction cannot wrap, because data never
// grows past the limit. Returning 0 for a non-empty piece makes libcurl abort the transfer, and
// the overflow flag lets Fetch tell that abort from other failures.
size_t OnBody(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  if (len > kMaxRateFileBody - s->data.size()) {
    s->overflow = true;
    return 0;
  }
  s->data.append(p, len);
  return len;
}

// One HTTPS GET, the certificate verified (CURL_CA_BUNDLE names another CA file); the body
// whatever the status. fetchErr tells a request that failed from a body that could not be read.
Result<std::string> Fetch(const std::string& url, bool& readErr) {
  // curl_global_init sets up state shared by the process, so call_once keeps simultaneous first
  // fetches from running it twice.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (!h) return Fail(4100, "the HTTP client could not be made");
  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kRateFileLimitMs);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 asks for a certificate that matches the host name; verifying the peer alone would accept a
  // valid certificate issued for another host.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("CURL_CA_BUNDLE"); ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  curl_off_t got = 0;
  curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &got);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle owns the transfer's details, so the status must be read before this call. sink and
  // errbuf are locals and stay usable after it.
  curl_easy_cleanup(h);
  if (rc == CURLE_OK) return std::move(sink.data);
  // A status other than 0 means that an answer had begun and its body broke off; 0 means none
  // came, as with a refused connection. GetRate picks its log line by this flag, which is set only
  // on failure.
  readErr = sink.overflow || status != 0;
  // Tested before the general case because libcurl itself would report only a failed write.
  if (sink.overflow) return Fail(4100, "the rate file is longer than 65536 bytes");
  return Fail(4100, errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
}

}  // namespace

// The raw integer Rate is left out of the answer; "rate" carries the scaled value.
void to_json(nlohmann::ordered_json& j, const SwaplineGetRateResult& r) {
  j = nlohmann::ordered_json::object();
  j["rate"] = r.RateFloat;
  j["zmrate"] = r.ZMRateFloat;
}
void to_json(nlohmann::ordered_json& j, const SwaplineSendResult& r) {
  j = nlohmann::ordered_json::object();
  j["locker_code"] = r.LockerCode;
}
// object() makes the answer {}; a default ordered_json would be written as null.
void to_json(nlohmann::ordered_json& j, const SwaplineWithdrawResult&) { j = nlohmann::ordered_json::object(); }

std::string RateHost() {
  // A variable that is set but empty counts as unset.
  if (const char* v = std::getenv("ZM_RATE_HOST"); v && *v) return v;
  return std::string(utils::RATE_HOST);
}

// Checks the form by hand before strtod converts it, since strtod alone would also take hex,
// "inf", "nan" or just the front of "1.5abc". For example, " 1.25e1\n" is trimmed to "1.25e1", has
// three digits and a one-digit exponent, and gives 12.5.
Result<double> ParseZMRate(std::string_view body) {
  const auto space = " \t\r\n\v\f";
  size_t a = body.find_first_not_of(space);
  std::string_view t = a == std::string_view::npos ? std::string_view{} : body.substr(a);
  // With nothing left, find_last_not_of returns npos, and adding 1 wraps it to 0, so t stays empty
  // and is refused below.
  t = t.substr(0, t.find_last_not_of(space) + 1);
  std::string s(t);
  auto bad = [&] { return Fail(4100, "strconv.ParseFloat: parsing \"" + s + "\": invalid syntax"); };
  if (s.empty()) return bad();
  // A decimal number: optional sign, digits with at most one point, an optional exponent.
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') i++;
  size_t digits = 0;
  bool point = false;
  for (; i < s.size(); i++) {
    if (s[i] >= '0' && s[i] <= '9') {
      digits++;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, while "+" and "." do not.
  if (digits == 0) return bad();
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) j++;
    size_t ed = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') j++, ed++;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (ed == 0) return bad();
    i = j;
  }
  // Leftover text is refused: "1.2.3" stops at the second point, at index 3 of 5.
  if (i != s.size()) return bad();
  errno = 0;
  double v = std::strtod(s.c_str(), nullptr);
  // A well-formed number can still be too large for a double; "1e999" becomes infinity and ends
  // here.
  if (!std::isfinite(v)) return Fail(4100, "strconv.ParseFloat: parsing \"" + s + "\": value out of range");
  return v;
}

Result<SwaplineGetRateResult> Swapline::GetRate(const Context& ctx, const std::string& ticker) {
  const auto& log = logger::L(ctx);
  auto cmd = novka::NewGetRate(progressChannel);
  auto out = cmd.Run(ctx, ticker);
  if (!out) {
    log.Errorf("Failed to get exchange rate: {}", out.error().Message);
    return Fail(out.error());
  }
  SwaplineGetRateResult r;
  r.Rate = out->Rate;
  // The servers' rate counts hundred-millionths, so 150000000 becomes 1.5.
  r.RateFloat = utils::RoundFloat(static_cast<double>(r.Rate) / 1e8, 8);

  bool readErr = false;
  auto body = Fetch("https://" + RateHost() + "/zm_to_usd.txt", readErr);
  if (!body) {
    if (readErr)
      log.Errorf("Failed to read ZM rate: {}", body.error().Message);
    else
      log.Errorf("Failed to get ZM rate: {}", body.error().Message);
    return Fail(body.error());
  }
  // Fetch hands over the body of an HTTP error page too, so a page that is no number is stopped
  // here.
  auto zm = ParseZMRate(*body);
  if (!zm) {
    log.Errorf("Failed to parse ZM rate: {}", zm.error().Message);
    return Fail(zm.error());
  }
  r.ZMRateFloat = *zm;
  return r;
}

Result<SwaplineSendResult> Swapline::Send(const Context& ctx, const std::string& ticker, const std::string& txn,
                                          const std::string& tag, uint64_t cryptoAmount) {
  const auto& log = logger::L(ctx);
  // The code is made before any server is asked, and the same code, receipt and tag go to both
  // commands below.
  const std::string code = locker::GenerateTransmitCode(ctx);
  auto receipt = utils::GenerateHex(16);
  if (!receipt) {
    log.Errorf("Failed to generate receipt ID: {}", receipt.error().Message);
    return Fail(receipt.error());
  }
  const std::string t = tag.empty() ? "Exchange" : tag;
  auto reserve = novka::NewReserveLocker(progressChannel);
  if (auto r = reserve.Run(ctx, code, ticker, cryptoAmount, *receipt, t); !r) {
    log.Errorf("Failed to reserve locker: {}", r.error().Message);
    return Fail(r.error());
  }
  // The check names the locker by its code, so it has to follow a successful reservation. A
  // failure up to that point returns without the code.
  auto check = novka::NewCheckDepository(progressChannel);
  if (auto r = check.Run(ctx, code, ticker, txn, *receipt, t); !r) {
    log.Errorf("Failed to check depository: {}", r.error().Message);
    ProgramError e = r.error();
    // The caller gets the code only through this detail, as the log line above holds just the
    // message.
    e.Details = {code};
    return Fail(std::move(e));
  }
  return SwaplineSendResult{code};
}

Result<SwaplineWithdrawResult> Swapline::Withdraw(const Context& ctx, const std::string& lockerCode,
                                                  const std::string& ticker, const std::string& address,
                                                  const std::string& receiptID, const std::string& tag,
                                                  uint64_t cost) {
  const auto& log = logger::L(ctx);
  std::string receipt = receiptID;
  // A receipt given by the caller is used as it stands; a random one is made only when it is
  // empty.
  if (receipt.empty()) {
    auto r = utils::GenerateHex(16);
    if (!r) {
      log.Errorf("Failed to generate receipt ID: {}", r.error().Message);
      return Fail(r.error());
    }
    receipt = *r;
  }
  auto cmd = novka::NewWithdrawFromDepository(progressChannel);
  if (auto r = cmd.Run(ctx, lockerCode, ticker, address, receipt, tag.empty() ? "Exchange" : tag, cost); !r) {
    log.Errorf("Failed to withdraw: {}", r.error().Message);
    return Fail(r.error());
  }
  return SwaplineWithdrawResult{};
}

}  // namespace zm::swapline
