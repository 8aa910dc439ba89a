/*
 * Runs a small DNS server on loopback from an in-memory table, with HTTP routes to change that
 * table. Start binds one port for UDP and TCP and spawns a thread for each; the TCP thread hands
 * every accepted connection to a detached thread of its own. Both paths pass the raw message to
 * Answer, which parses the question, looks the name up and encodes the reply, and they differ in
 * framing and size limit. The table, silent names, mode and query count are shared between these
 * threads and the HTTP handlers under mu_, while connMu_ guards just the count of open connections
 * that Stop waits on.
 */
#include "testnet/dns.hpp"
#include "testnet/control_json.hpp"
#include "testnet/transport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <httplib.h>

namespace zm::testnet {

namespace {

using json = nlohmann::ordered_json;

constexpr uint16_t kTypeA = 1, kTypeMX = 15, kTypeTXT = 16, kTypeAAAA = 28, kClassIN = 1;
constexpr uint8_t kRcodeOk = 0, kRcodeFormErr = 1, kRcodeServFail = 2, kRcodeNxDomain = 3, kRcodeNotImp = 4;
constexpr uint32_t kTtl = 60;

// Used by the constructor and by Reset, so both give the same table. Keys written here must
// already be in the form NormalizeDnsName returns, or lookups miss them.
std::map<std::string, DnsRecords> StartTable() {
  std::map<std::string, DnsRecords> t;
  t["zelmark.test"].mx.push_back({10, "mail.zelmark.test"});
  return t;
}

// High byte first, as DNS wants it: 0x0102 becomes 01 02.
void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}

// A name in wire form (uncompressed); false for a label longer than 63 bytes or an empty one.
bool PutName(std::vector<uint8_t>& b, std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // Each label goes out behind its length byte: "mail.zelmark.test" becomes 4 mail 7 zelmark 4
  // test 0. On false, b keeps the labels written so far, so the caller has to drop the buffer.
  while (!name.empty()) {
    auto dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    // "a..b" has an empty label; its zero length byte would read as the end of the name.
    if (label.empty() || label.size() > 63) return false;
    b.push_back(static_cast<uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  }
  b.push_back(0);
  return true;
}

// One answer record for the question's name (a pointer to offset 12).
void PutRecord(std::vector<uint8_t>& b, uint16_t type, const std::vector<uint8_t>& rdata) {
  // The two top bits mark a pointer and the rest is the offset, 12, right behind the header. This
  // holds because Answer copies the question to that place before it adds records.
  Put16(b, 0xC00C);
  Put16(b, type);
  Put16(b, kClassIN);
  Put32(b, kTtl);
  Put16(b, static_cast<uint16_t>(rdata.size()));
  b.insert(b.end(), rdata.begin(), rdata.end());
}

// One element per record, already in wire form. A type not handled here gives an empty list, which
// Answer sends as a success without records.
std::vector<std::vector<uint8_t>> RdataFor(const DnsRecords& r, uint16_t type) {
  std::vector<std::vector<uint8_t>> out;
  if (type == kTypeA) {
    for (const auto& a : r.a) {
      in_addr v{};
      // SetRecords takes records unchecked, so text that is no address is left out here instead of
      // going out as zeros.
      if (inet_pton(AF_INET, a.c_str(), &v) != 1) continue;
      auto* p = reinterpret_cast<const uint8_t*>(&v);
      out.emplace_back(p, p + 4);
    }
  } else if (type == kTypeAAAA) {
    for (const auto& a : r.aaaa) {
      in6_addr v{};
      if (inet_pton(AF_INET6, a.c_str(), &v) != 1) continue;
      auto* p = reinterpret_cast<const uint8_t*>(&v);
      out.emplace_back(p, p + 16);
    }
  } else if (type == kTypeMX) {
    for (const auto& m : r.mx) {
      std::vector<uint8_t> d;
      Put16(d, m.preference);
      if (PutName(d, m.host)) out.push_back(std::move(d));
    }
  } else if (type == kTypeTXT) {
    for (const auto& t : r.txt) {
      std::vector<uint8_t> d;
      size_t pos = 0;
      do {  // an empty text is one empty string
        // A text of 300 bytes becomes 255 and its 255 bytes, then 45 and the last 45, so 302 bytes
        // in one record.
        size_t n = std::min<size_t>(255, t.size() - pos);
        d.push_back(static_cast<uint8_t>(n));
        d.insert(d.end(), t.begin() + static_cast<std::ptrdiff_t>(pos), t.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
      } while (pos < t.size());
      out.push_back(std::move(d));
    }
  }
  return out;
}

// MX entries are written as "10 mail.zelmark.test", a form ParseDnsRecords reads back.
json RecordsJson(const DnsRecords& r) {
  json mx = json::array();
  for (const auto& m : r.mx) mx.push_back(fmt::format("{} {}", m.preference, m.host));
  return json{{"a", r.a}, {"aaaa", r.aaaa}, {"mx", mx}, {"txt", r.txt}};
}

using control_json::Reply;

Result<std::vector<std::string>> Texts(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  // The contains test has to come first: operator[] on a const object is undefined for a missing
  // key. Missing and null both mean an empty list.
  if (!j.contains(key) || j[key].is_null()) return out;
  if (!j[key].is_array()) return Fail(4100, fmt::format("\"{}\" must be a list of texts", key));
  for (const auto& v : j[key]) {
    if (!v.is_string()) return Fail(4100, fmt::format("\"{}\" must be a list of texts", key));
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

std::optional<DnsMode> ParseDnsMode(std::string_view s) {
  if (s == "ok") return DnsMode::Ok;
  if (s == "silent") return DnsMode::Silent;
  if (s == "servfail") return DnsMode::ServFail;
  return std::nullopt;
}

std::string_view DnsModeName(DnsMode m) {
  switch (m) {
    case DnsMode::Ok: return "ok";
    case DnsMode::Silent: return "silent";
    case DnsMode::ServFail: return "servfail";
  }
  return "ok";
}

std::string NormalizeDnsName(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Lists the body leaves out stay empty, and SetRecords replaces the whole entry, so a body with
// only "a" removes the name's earlier mx and txt records.
Result<DnsRecords> ParseDnsRecords(const nlohmann::json& j) {
  DnsRecords r;
  auto a = Texts(j, "a");
  if (!a) return std::unexpected(a.error());
  for (const auto& s : *a) {
    in_addr v{};
    if (inet_pton(AF_INET, s.c_str(), &v) != 1) return Fail(4100, "Not an IPv4 address: " + s);
  }
  r.a = *a;
  auto aaaa = Texts(j, "aaaa");
  if (!aaaa) return std::unexpected(aaaa.error());
  for (const auto& s : *aaaa) {
    in6_addr v{};
    if (inet_pton(AF_INET6, s.c_str(), &v) != 1) return Fail(4100, "Not an IPv6 address: " + s);
  }
  r.aaaa = *aaaa;
  auto txt = Texts(j, "txt");
  if (!txt) return std::unexpected(txt.error());
  r.txt = *txt;
  if (j.contains("mx") && !j["mx"].is_null()) {
    if (!j["mx"].is_array()) return Fail(4100, "\"mx\" must be a list");
    for (const auto& m : j["mx"]) {
      MxEntry e;
      if (m.is_string()) {
        std::string s = m.get<std::string>();
        // "20 mx.zelmark.test" splits at the first space into preference 20 and the host behind
        // it. Without a leading number the whole text is the host and the preference stays at its
        // default, 10.
        auto sp = s.find(' ');
        int pref = 0;
        if (sp != std::string::npos && std::from_chars(s.data(), s.data() + sp, pref).ec == std::errc{}) {
          e.preference = static_cast<uint16_t>(pref);
          e.host = s.substr(sp + 1);
        } else {
          e.host = s;
        }
      } else if (m.is_object() && m.contains("host") && m["host"].is_string()) {
        e.host = m["host"].get<std::string>();
        if (m.contains("preference")) {
          // The type is tested before get, and the range before the cast to 16 bits below, so no
          // value is cut off.
          if (!m["preference"].is_number_integer() || m["preference"].get<int64_t>() < 0 ||
              m["preference"].get<int64_t>() > 65535)
            return Fail(4100, "\"preference\" must be 0 to 65535");
          e.preference = static_cast<uint16_t>(m["preference"].get<int>());
        }
      } else {
        return Fail(4100, "An mx entry is \"host\", \"PREF host\" or {\"preference\",\"host\"}");
      }
      // A trial encoding into a throwaway buffer: a host accepted here is one RdataFor can encode
      // later, so its record is not dropped from answers.
      std::vector<uint8_t> probe;
      if (e.host.empty() || !PutName(probe, e.host)) return Fail(4100, "Not a host name: " + e.host);
      r.mx.push_back(std::move(e));
    }
  }
  return r;
}

DnsServer::DnsServer() : table_(StartTable()) {}

Result<> DnsServer::Start(int port) {
  if (port < 0 || port > 65535) return Fail(4100, "Invalid DNS port " + std::to_string(port));
  // UDP and TCP on the same port. With port 0 the free UDP port may be taken over TCP by another
  // process: another free port is tried then.
  std::string lastErr;
  // A fixed port gets a single try, since repeating it would meet the same conflict.
  for (int attempt = 0; attempt < (port == 0 ? 20 : 1); attempt++) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(4100, std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::string err = std::strerror(errno);
      ::close(fd);
      return Fail(4100, fmt::format("Failed to listen on 127.0.0.1:{} (DNS): {}", port, err));
    }
    // With port 0 the system has picked the port only now; reading it back into a makes the TCP
    // bind below ask for the same number.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int tfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (tfd < 0) {
      ::close(fd);
      return Fail(4100, std::string("socket: ") + std::strerror(errno));
    }
    ::setsockopt(tfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(tfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(tfd, 64) != 0) {
      lastErr = fmt::format("Failed to listen on 127.0.0.1:{} (DNS over TCP): {}", ntohs(a.sin_port), std::strerror(errno));
      ::close(tfd);
      ::close(fd);
      continue;
    }
    // The descriptors are set before the threads start, because the loops read them without a
    // lock.
    fd_ = fd;
    tcpFd_ = tfd;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
    tcpThread_ = std::thread([this] { TcpLoop(); });
    return {};
  }
  return Fail(4100, lastErr);
}

void DnsServer::TcpLoop() {
  while (!stopped_) {
    pollfd p{tcpFd_, POLLIN, 0};
    // The 100 ms limit lets the loop notice stopped_ even when no client connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept(tcpFd_, nullptr, nullptr);
    if (fd < 0) continue;
    {
      // Counted before the thread exists, so that once Stop has joined this loop no connection is
      // missing from the count.
      std::lock_guard g(connMu_);
      conns_++;
    }
    std::thread([this, fd] {
      ServeTcp(fd);
      ::close(fd);
      // The notification goes out with the lock held: Stop needs connMu_ to see the count at 0, so
      // it cannot return on that count while notify_all still uses the condition variable.
      std::lock_guard g(connMu_);
      conns_--;
      connCv_.notify_all();
    }).detach();
  }
}

// Messages with a 2-byte length in front, until the client closes (or 10 s pass in silence).
void DnsServer::ServeTcp(int fd) {
  // TCP may deliver a message in pieces, so this loops until n bytes are there. False means
  // closed, failed, stopped or 10 s without data; the time starts anew with each piece.
  auto readFull = [&](uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n && !stopped_) {
      pollfd pf{fd, POLLIN, 0};
      int r = ::poll(&pf, 1, 10000);
      if (r <= 0) return false;
      ssize_t k = ::recv(fd, p + got, n - got, 0);
      if (k <= 0) return false;
      got += static_cast<size_t>(k);
    }
    return got == n;
  };
  while (!stopped_) {
    uint8_t lenBytes[2];
    if (!readFull(lenBytes, 2)) return;
    // The bytes 0x01 0x2C mean 300.
    size_t len = size_t{lenBytes[0]} << 8 | lenBytes[1];
    std::vector<uint8_t> q(len);
    if (len == 0 || !readFull(q.data(), len)) return;
    // 65535 is the most the 2-byte length can express.
    auto reply = Answer(q, 65535);
    if (!reply) continue;  // silent: nothing goes back
    std::vector<uint8_t> out;
    Put16(out, static_cast<uint16_t>(reply->size()));
    out.insert(out.end(), reply->begin(), reply->end());
    if (!WriteFull(fd, out.data(), out.size())) return;
  }
}

void DnsServer::Stop() {
  // Set before the joins, which would otherwise wait forever on loops that keep running. A later
  // second call finds nothing to join and no descriptor to close.
  stopped_ = true;
  if (thread_.joinable()) thread_.join();
  if (tcpThread_.joinable()) tcpThread_.join();
  {
    std::unique_lock g(connMu_);
    // A connection thread can sit in a 10 s poll without looking at stopped_, so the wait is
    // slightly longer than that.
    connCv_.wait_for(g, std::chrono::seconds(11), [&] { return conns_ == 0; });
  }
  // Closed after the joins, so neither loop polls a descriptor number that has been closed or
  // reused.
  if (fd_ >= 0) ::close(fd_);
  if (tcpFd_ >= 0) ::close(tcpFd_);
  fd_ = -1;
  tcpFd_ = -1;
}

void DnsServer::Loop() {
  std::vector<uint8_t> buf(4096);
  while (!stopped_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    auto reply = Answer(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), kDnsUdpMax);
    if (reply) ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// Runs on the UDP thread and on connection threads at once, so shared members are read under mu_.
// Checks go from cheap to specific: header, mode, question, then the table.
std::optional<std::vector<uint8_t>> DnsServer::Answer(std::span<const uint8_t> q, size_t maxSize) {
  if (q.size() < 12) return std::nullopt;
  const uint16_t flags = static_cast<uint16_t>(q[2] << 8 | q[3]);
  // Replying to replies could keep two servers answering each other without end.
  if (flags & 0x8000) return std::nullopt;  // an answer, not a query
  DnsMode mode;
  {
    std::lock_guard g(mu_);
    // Counted before the mode is looked at, so queries left unanswered count too.
    queries_++;
    mode = mode_;
  }
  if (mode == DnsMode::Silent) return std::nullopt;

  const uint8_t opcode = (flags >> 11) & 0xF;
  const uint16_t qdcount = static_cast<uint16_t>(q[4] << 8 | q[5]);
  // The question: labels up to the root, then type and class.
  size_t pos = 12;
  std::string name;
  bool ok = qdcount == 1;
  while (ok) {
    if (pos >= q.size()) {
      ok = false;
      break;
    }
    uint8_t n = q[pos++];
    if (n == 0) break;
    // A length above 63 also covers compression pointers, which are refused in the question. The
    // other tests keep the label inside the message and the dotted name within 255 characters.
    if (n > 63 || pos + n > q.size() || name.size() + n + 1 > 255) {
      ok = false;
      break;
    }
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(q.data() + pos), n);
    pos += n;
  }
  ok = ok && pos + 4 <= q.size();
  // For "zelmark.test" the name takes bytes 12 to 25, so pos is 26 and the question ends at 30,
  // behind 2 bytes of type and 2 of class.
  const size_t questionEnd = ok ? pos + 4 : 12;
  uint16_t qtype = ok ? static_cast<uint16_t>(q[pos] << 8 | q[pos + 1]) : 0;
  uint16_t qclass = ok ? static_cast<uint16_t>(q[pos + 2] << 8 | q[pos + 3]) : 0;

  uint8_t rcode = kRcodeOk;
  std::vector<std::vector<uint8_t>> rdata;
  // The order decides which result wins: a malformed question comes before an unsupported opcode,
  // and SERVFAIL mode before silent names, which therefore do get an answer in that mode.
  if (!ok) {
    rcode = kRcodeFormErr;
  } else if (opcode != 0) {
    rcode = kRcodeNotImp;
  } else if (mode == DnsMode::ServFail) {
    rcode = kRcodeServFail;
  } else {
    {
      std::lock_guard g(mu_);
      if (silent_.contains(NormalizeDnsName(name))) return std::nullopt;
    }
    // Held until RdataFor is done, since it points into the table that a handler could change
    // meanwhile.
    std::lock_guard g(mu_);
    auto it = table_.find(NormalizeDnsName(name));
    if (it == table_.end()) {
      rcode = kRcodeNxDomain;
    } else if (qclass == kClassIN) {
      rdata = RdataFor(it->second, qtype);
    }
  }

  auto build = [&](bool withRecords) {
    std::vector<uint8_t> b;
    b.push_back(q[0]);
    b.push_back(q[1]);
    // Reply, authoritative and recursion-available bits, with opcode and recursion-desired copied
    // from the query. A plain query with flags 0x0100 gets 0x8580, or 0x8583 for an unknown name.
    uint16_t f = 0x8000 | static_cast<uint16_t>(opcode << 11) | 0x0400 | (flags & 0x0100) | 0x0080 | rcode;
    if (!withRecords && !rdata.empty()) f |= 0x0200;  // truncated
    Put16(b, f);
    // A question that could not be parsed is not echoed, so its count must be 0.
    Put16(b, ok ? 1 : 0);
    Put16(b, withRecords ? static_cast<uint16_t>(rdata.size()) : 0);
    Put16(b, 0);
    Put16(b, 0);
    if (ok) b.insert(b.end(), q.begin() + 12, q.begin() + static_cast<std::ptrdiff_t>(questionEnd));
    if (withRecords)
      for (const auto& d : rdata) PutRecord(b, qtype, d);
    return b;
  };
  auto full = build(true);
  if (full.size() <= maxSize) return full;
  // Header and question alone take at most 273 bytes, which fits the limits of both listeners. The
  // truncated bit tells a UDP client to ask again over TCP.
  return build(false);
}

void DnsServer::SetRecords(const std::string& name, DnsRecords records) {
  std::lock_guard g(mu_);
  table_[NormalizeDnsName(name)] = std::move(records);
}

bool DnsServer::Remove(const std::string& name) {
  std::lock_guard g(mu_);
  // Only the records go; a silent mark on the name stays until SetSilent or Reset clears it.
  return table_.erase(NormalizeDnsName(name)) > 0;
}

void DnsServer::SetMode(DnsMode m) {
  std::lock_guard g(mu_);
  mode_ = m;
}

DnsMode DnsServer::Mode() const {
  std::lock_guard g(mu_);
  return mode_;
}

void DnsServer::SetSilent(const std::string& name, bool silent) {
  std::lock_guard g(mu_);
  if (silent) {
    silent_.insert(NormalizeDnsName(name));
  } else {
    silent_.erase(NormalizeDnsName(name));
  }
}

// The query count is kept, so it runs on across resets.
void DnsServer::Reset() {
  std::lock_guard g(mu_);
  table_ = StartTable();
  silent_.clear();
  mode_ = DnsMode::Ok;
}

// The port is -1 until Start has succeeded.
json DnsServer::StatusJson() const {
  std::lock_guard g(mu_);
  json names = json::object();
  for (const auto& [n, r] : table_) names[n] = RecordsJson(r);
  return json{{"port", port_}, {"mode", DnsModeName(mode_)}, {"queries", queries_}, {"names", names}};
}

// The handlers keep the bare pointer, so a non-null dns has to outlive the routes.
void ApplyDnsRoutes(httplib::Server& s, DnsServer* dns) {
  s.Post("/dns", [dns](const httplib::Request& rq, httplib::Response& rs) {
    if (!dns) return Reply(rs, 400, json{{"error", "No DNS server is running (--dns-port)"}});
    auto j = nlohmann::json::parse(rq.body.empty() ? std::string("{}") : rq.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Reply(rs, 400, json{{"error", "The body must be a JSON object"}});
    std::optional<DnsMode> mode;
    // The assignment inside the condition parses and checks in one step; mode stays empty when the
    // key is absent.
    if (j.contains("mode") && (!j["mode"].is_string() || !(mode = ParseDnsMode(j["mode"].get<std::string>()))))
      return Reply(rs, 400, json{{"error", "\"mode\" must be ok, silent or servfail"}});
    // Changes are collected first and applied after all checks, so a request with good records but
    // a bad entry elsewhere leaves the table and mode as they were.
    std::optional<std::pair<std::string, DnsRecords>> set;
    if (j.contains("name")) {
      if (!j["name"].is_string() || NormalizeDnsName(j["name"].get<std::string>()).empty())
        return Reply(rs, 400, json{{"error", "\"name\" must be a domain name"}});
      auto r = ParseDnsRecords(j);
      if (!r) return Reply(rs, 400, json{{"error", r.error().Message}});
      set.emplace(j["name"].get<std::string>(), std::move(*r));
    }
    if (!mode && !set) return Reply(rs, 400, json{{"error", "Give \"name\" with its records, or \"mode\""}});
    if (set) dns->SetRecords(set->first, std::move(set->second));
    if (mode) dns->SetMode(*mode);
    Reply(rs, 200, dns->StatusJson());
  });
  // The pattern takes the rest of the path as the name; Remove normalizes it, so case and a
  // trailing dot do not matter.
  s.Delete(R"(/dns/(.+))", [dns](const httplib::Request& rq, httplib::Response& rs) {
    if (!dns) return Reply(rs, 400, json{{"error", "No DNS server is running (--dns-port)"}});
    if (!dns->Remove(rq.matches[1].str())) return Reply(rs, 404, json{{"error", "No such name"}});
    Reply(rs, 200, dns->StatusJson());
  });
}

}  // namespace zm::testnet
