/*
 * Resolves DNS records through c-ares, one fresh channel per Query call and no state kept between
 * look-ups beyond the library's one-time initialisation. An entry point fixes a deadline, Query
 * sends its questions together and polls until the answers or the deadline arrive, and each
 * question leaves a status with its raw bytes. The parsing step then turns those into records: a
 * missing name or record type becomes an empty list, other failures become error 4100. Host
 * look-ups merge two address families, and the mail check spends one deadline on up to two rounds.
 */
#include "utils/dns.hpp"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <ares.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>

#include <fmt/format.h>

namespace zm::utils {

namespace {

using Clock = std::chrono::steady_clock;

// The local static runs the initialisation once even when several threads arrive together. A
// failed result is kept too, so later channels report the same error.
bool LibraryReady() {
  static const bool ok = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  return ok;
}

// One query's outcome: the answer bytes, or the resolver's status.
struct QueryResult {
  // Starting as a timeout means a query whose callback never ran already reads as one that got no
  // answer.
  int status = ARES_ETIMEOUT;
  std::vector<unsigned char> answer;
  bool done = false;
};

// c-ares calls this with the slot given to ares_query. The bytes are copied because abuf belongs
// to the library and does not outlive the callback; done is set on failure too, otherwise Run
// would wait on until the deadline.
void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* r = static_cast<QueryResult*>(arg);
  r->status = status;
  if (status == ARES_SUCCESS && abuf && alen > 0) r->answer.assign(abuf, abuf + alen);
  r->done = true;
}

// A resolver channel for one look-up, with the server of ZM_DNS_SERVER when set. The channel's
// own retry timer is shorter than the bound, so a lost UDP datagram is sent again in time.
class Channel {
 public:
  Channel(const DnsOptions& opt, Clock::time_point deadline) : deadline_(deadline) {
    if (!LibraryReady()) {
      err_ = "the DNS resolver could not be initialised";
      return;
    }
    ares_options o{};
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS;
    const auto total = std::max<int64_t>(opt.timeout.count(), 1);
    // A third of the bound, held between 200 and 2000 ms: the default 5000 ms gives 1666 ms, and a
    // bound of 300 ms gives 200 ms.
    o.timeout = static_cast<int>(std::clamp<int64_t>(total / 3, 200, 2000));
    o.tries = 4;
    // NOCHECKRESP makes c-ares hand over replies such as SERVFAIL and REFUSED instead of
    // discarding them, so the caller gets that status rather than a timeout.
    o.flags = ARES_FLAG_NOCHECKRESP | (opt.useTcp ? ARES_FLAG_USEVC : 0);
    if (int rc = ares_init_options(&ch_, &o, mask); rc != ARES_SUCCESS) {
      err_ = ares_strerror(rc);
      // A null channel is what the destructor and Run test for before they use it.
      ch_ = nullptr;
      return;
    }
    if (std::string server = DnsServerOverride(); !server.empty()) {
      // On a bad server text the channel stays allocated while err_ is set: Run then sends nothing
      // and the destructor still frees it.
      if (int rc = ares_set_servers_ports_csv(ch_, server.c_str()); rc != ARES_SUCCESS)
        err_ = fmt::format("invalid DNS server {}: {}", server, ares_strerror(rc));
    }
  }
  ~Channel() {
    if (ch_) ares_destroy(ch_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const std::string& Error() const { return err_; }

  // Sends every query at once and waits for their answers until the deadline; queries still
  // open then are cancelled (ARES_ETIMEOUT).
  void Run(const std::string& name, const std::vector<int>& types, std::vector<QueryResult>& out) {
    // Sized before the first query and not resized afterwards, because each query holds the
    // address of its slot in out.
    out.assign(types.size(), QueryResult{});
    if (!ch_ || !err_.empty()) return;
    for (size_t i = 0; i < types.size(); i++) ares_query(ch_, name.c_str(), ns_c_in, types[i], OnAnswer, &out[i]);
    auto pending = [&] { return std::any_of(out.begin(), out.end(), [](const QueryResult& r) { return !r.done; }); };
    while (pending()) {
      auto now = Clock::now();
      if (now >= deadline_) {
        // Cancelling calls OnAnswer for the open queries before it returns, with a status that the
        // last loop turns into a timeout.
        ares_cancel(ch_);
        break;
      }
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      // The bit mask tells which entries of socks are filled and which direction each one waits
      // for; the other entries must not be read.
      int bits = ares_getsock(ch_, socks, ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> fds;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
        short ev = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
        if (ev) fds.push_back({socks[i], ev, 0});
      }
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - now);
      timeval max{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      timeval tv{};
      // Picks the nearer of the remaining time and the channel's next retry, so that poll wakes up
      // for whichever comes first.
      timeval* t = ares_timeout(ch_, &max, &tv);
      // Microseconds are rounded up, so 1500 us waits 2 ms and poll does not return just before
      // the timer is due. The floor of 1 ms below keeps the loop from spinning.
      int ms = t ? static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000) : 0;
      int n = ::poll(fds.data(), fds.size(), std::max(ms, 1));
      if (n <= 0) {
        ares_process_fd(ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the channel's own timers
        continue;
      }
      for (const auto& p : fds) {
        // Errors and hang-ups are passed on as readable, so that c-ares meets the failure on its
        // own read and can end or retry the query.
        ares_socket_t r = (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD;
        ares_socket_t w = (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD;
        if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(ch_, r, w);
      }
    }
    // Cancelled, destroyed and unanswered queries are folded into one status, leaving the callers
    // a single timeout to recognise.
    for (auto& r : out)
      if (r.status == ARES_ECANCELLED || r.status == ARES_EDESTRUCTION || !r.done) r.status = ARES_ETIMEOUT;
  }

 private:
  ares_channel ch_ = nullptr;
  std::string err_;
  Clock::time_point deadline_;
};

// Whether a query's status means "no such record" rather than a failed look-up.
bool NothingFound(int status) { return status == ARES_ENOTFOUND || status == ARES_ENODATA; }

// The value type does not matter here: callers take only the error out and wrap it in their own
// result type.
Result<> StatusError(const std::string& name, int status) {
  if (status == ARES_ETIMEOUT) return Fail(4100, fmt::format("DNS look-up of {} timed out", name));
  return Fail(4100, fmt::format("DNS look-up of {} failed: {}", name, ares_strerror(status)));
}

// Runs the queries of one look-up on a fresh channel.
Result<std::vector<QueryResult>> Query(const std::string& name, const std::vector<int>& types, const DnsOptions& opt,
                                       Clock::time_point deadline) {
  // 253 characters is the longest a DNS name can be in text form.
  if (name.empty() || name.size() > 253) return Fail(4100, "Invalid DNS name " + name);
  std::vector<QueryResult> out;  // outlives the channel, whose end may still call back
  Channel ch(opt, deadline);
  if (!ch.Error().empty()) return Fail(4100, "DNS look-up of " + name + " failed: " + ch.Error());
  ch.Run(name, types, out);
  return out;
}

// The query status is tested first because the answer bytes are filled only on success. The parser
// can still find no MX record in a successful reply, which also gives an empty list.
Result<std::vector<MxRecord>> ParseMX(const std::string& name, const QueryResult& q) {
  std::vector<MxRecord> out;
  if (NothingFound(q.status)) return out;
  if (q.status != ARES_SUCCESS) return std::unexpected(StatusError(name, q.status).error());
  ares_mx_reply* mx = nullptr;
  int rc = ares_parse_mx_reply(q.answer.data(), static_cast<int>(q.answer.size()), &mx);
  if (NothingFound(rc)) return out;
  if (rc != ARES_SUCCESS) return std::unexpected(StatusError(name, rc).error());
  for (auto* p = mx; p; p = p->next) out.push_back({p->priority, p->host ? p->host : ""});
  // The list and its host strings are owned by c-ares, so they are copied into out before this
  // call releases them.
  ares_free_data(mx);
  // The lowest preference comes first and equal ones keep the order of the reply: 10 b, 5 a, 10 c
  // becomes a, b, c.
  std::stable_sort(out.begin(), out.end(), [](const MxRecord& a, const MxRecord& b) { return a.Preference < b.Preference; });
  return out;
}

Result<std::vector<std::string>> ParseAddrs(const std::string& name, const QueryResult& q, bool v6) {
  std::vector<std::string> out;
  if (NothingFound(q.status)) return out;
  if (q.status != ARES_SUCCESS) return std::unexpected(StatusError(name, q.status).error());
  constexpr int kMax = 64;
  char text[INET6_ADDRSTRLEN] = {0};
  // On entry n is the capacity of the array and on return the number of addresses stored, so one
  // family yields at most 64.
  int n = kMax, rc = 0;
  if (v6) {
    ares_addr6ttl a[kMax];
    rc = ares_parse_aaaa_reply(q.answer.data(), static_cast<int>(q.answer.size()), nullptr, a, &n);
    if (rc == ARES_SUCCESS)
      for (int i = 0; i < n; i++)
        if (inet_ntop(AF_INET6, &a[i].ip6addr, text, sizeof text)) out.emplace_back(text);
  } else {
    ares_addrttl a[kMax];
    rc = ares_parse_a_reply(q.answer.data(), static_cast<int>(q.answer.size()), nullptr, a, &n);
    if (rc == ARES_SUCCESS)
      for (int i = 0; i < n; i++)
        if (inet_ntop(AF_INET, &a[i].ipaddr, text, sizeof text)) out.emplace_back(text);
  }
  if (NothingFound(rc)) return std::vector<std::string>{};
  if (rc != ARES_SUCCESS) return std::unexpected(StatusError(name, rc).error());
  return out;
}

}  // namespace

std::string DnsServerOverride() {
  const char* v = std::getenv("ZM_DNS_SERVER");
  return v ? std::string(v) : std::string();
}

Result<std::vector<MxRecord>> LookupMX(const std::string& name, const DnsOptions& opt) {
  auto q = Query(name, {ns_t_mx}, opt, Clock::now() + opt.timeout);
  if (!q) return std::unexpected(q.error());
  // Query returns one result per type asked, in the same order, so index 0 exists whenever q holds
  // a value.
  return ParseMX(name, (*q)[0]);
}

namespace {
// Takes a point in time instead of a duration, so that MailDomainExists can pass on whatever its
// MX query left over.
Result<std::vector<std::string>> HostByDeadline(const std::string& name, const DnsOptions& opt,
                                                Clock::time_point deadline) {
  auto q = Query(name, {ns_t_a, ns_t_aaaa}, opt, deadline);
  if (!q) return std::unexpected(q.error());
  auto v4 = ParseAddrs(name, (*q)[0], false);
  auto v6 = ParseAddrs(name, (*q)[1], true);
  // One family answering is enough; both failing is a failed look-up.
  if (!v4 && !v6) return v4;
  // A family that failed adds nothing here; when both fail, the IPv4 error has already been
  // returned.
  std::vector<std::string> out = v4 ? *v4 : std::vector<std::string>{};
  if (v6) out.insert(out.end(), v6->begin(), v6->end());
  return out;
}
}  // namespace

Result<std::vector<std::string>> LookupHost(const std::string& name, const DnsOptions& opt) {
  return HostByDeadline(name, opt, Clock::now() + opt.timeout);
}

Result<std::vector<std::string>> LookupTXT(const std::string& name, const DnsOptions& opt) {
  auto q = Query(name, {ns_t_txt}, opt, Clock::now() + opt.timeout);
  if (!q) return std::unexpected(q.error());
  const QueryResult& r = (*q)[0];
  std::vector<std::string> out;
  if (NothingFound(r.status)) return out;
  if (r.status != ARES_SUCCESS) return std::unexpected(StatusError(name, r.status).error());
  ares_txt_ext* txt = nullptr;
  int rc = ares_parse_txt_reply_ext(r.answer.data(), static_cast<int>(r.answer.size()), &txt);
  if (NothingFound(rc)) return out;
  if (rc != ARES_SUCCESS) return std::unexpected(StatusError(name, rc).error());
  for (auto* p = txt; p; p = p->next) {
    std::string s(reinterpret_cast<const char*>(p->txt), p->length);
    // record_start marks the first string of a record: "ab" (start), "cd", "ef" (start) gives
    // "abcd" and "ef". Testing for an empty list keeps back() from being called with no element.
    if (p->record_start || out.empty())
      out.push_back(std::move(s));
    else
      out.back() += s;
  }
  ares_free_data(txt);
  return out;
}

bool MailDomainExists(const std::string& domain, const DnsOptions& opt) {
  const auto deadline = Clock::now() + opt.timeout;
  if (auto q = Query(domain, {ns_t_mx}, opt, deadline)) {
    if (auto mx = ParseMX(domain, (*q)[0]); mx && !mx->empty()) return true;
  }
  // With a 5000 ms bound and an MX query that took 4000 ms, the address query gets the remaining
  // 1000 ms; with nothing left it is not sent.
  if (Clock::now() >= deadline) return false;
  auto addrs = HostByDeadline(domain, opt, deadline);
  return addrs && !addrs->empty();
}

}  // namespace zm::utils
