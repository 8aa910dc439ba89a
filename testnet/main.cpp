// testnet: the coin network on loopback for the wallet's tests and for a first run on a fresh
// machine. See README.md for the flags and the control API.
#include <sys/prctl.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "testnet/app.hpp"
#include "testnet/tls.hpp"
#include "utils/utils.hpp"

using namespace zm::testnet;

namespace {

// Printed whole by --help to stdout and by Usage() to stderr. The parser in main reads nothing
// from this text: defaults come from AppOptions and ranges from the intFlag calls, so a change to
// a flag there needs the same change here.
constexpr const char* kUsage = R"(Usage: testnet [flags]

The Zelmark coin network on 127.0.0.1: 25 coin servers, optional HTTPS endpoints and guardian
hosts, and a control API (JSON over HTTP). Runs until SIGINT, SIGTERM or SIGHUP.

Servers:
  --servers N              servers 0..N-1 answer (default 25; the others refuse connections)
  --port-base P            server i listens on P+i (default 41000; 0: free ports)
  --coin-id N              coin id the servers accept (default 6)
  --delay-ms MS            base answer delay of every server (default 20)
  --server-delay I:MS      answer delay of server I (repeatable)
  --fault I:MODE[:ARG]     fault of server I: silent, slow:MS, error[:STATUS], garbage,
                           badhash, close, ok (repeatable; I may be "all")
  --refuse I:DEN:SN[:V]    server I gives coin DEN:SN the verdict V: fail (default) or error
                           (repeatable; I may be "all")
  --admin-key HEX          32 hex digits the servers take as administrator key (default: random)
  --version-text TEXT      8-byte version the servers report (default TN-1.0.0)

HTTPS and guardians:
  --https-port-base H      server i also answers POST /service/novkax over HTTPS on H+i
                           (0: free ports; default: off)
  --guardians N            N guardian hosts over HTTPS serving /coin<id>.txt (default 0)
  --guardian-port-base G   guardian g listens on G+g (default 0: free ports)
  --ca-file PATH           where the test CA's certificate is written (default: beside --state,
                           else in a temporary folder removed at stop)
  --tls-name NAME          another DNS name or IP for the HTTPS certificate (repeatable)
  --rate-port R            the rate host's stand-in over HTTPS on R (0: a free port; default: off)

DNS and the latest-version service:
  --dns-port D             DNS server (UDP) on 127.0.0.1:D answering A, AAAA, MX and TXT from a
                           table set through POST /dns (0: free port; default: off)
  --latest-version-port V  latest-version service (plain HTTP) on 127.0.0.1:V answering GET with
                           the set version, "24.11.19" at start (0: free port; default: off)

Chat servers:
  --chat-servers N         chat servers 0..N-1 answer (default 0: none)
  --chat-port-base P       chat server i listens on TCP P+i (default 0: free ports)
  --chat-ws-port-base W    and on the TLS websocket W+i (default 0: free ports)

Control, coins and state:
  --control C              control API on 127.0.0.1:C (default 40999; 0: free port; -1: off)
  --seed DEN:N[,DEN:N...]  make N coins of each denomination code at start (needs --seed-dir)
  --seed-dir PATH          folder for the seeded coin files
  --mint-root PATH         coin files of /mint may only be written inside PATH
  --state FILE             coin tables loaded from FILE at start, saved to it after each change
                           (within a second) and at stop
  --ready-file PATH        JSON of the ports and files written once everything listens, removed
                           at stop
  --print-config           print the config.toml lines for a wallet once everything listens
  --help                   this text
)";

// Takes a string only if all of it is one decimal number that fits int64_t: the first test rejects
// empty, non-numeric and overflowing input, the second demands that parsing stopped at the end.
// "-1" gives -1, while "12x", "+5" and " 5" return false. With "12x" v already holds 12, so
// callers must look at the result first.
bool ToInt(std::string_view s, int64_t& v) {
  return !s.empty() && std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc{} &&
         std::from_chars(s.data(), s.data() + s.size(), v).ptr == s.data() + s.size();
}

// Keeps empty pieces, so callers can judge the form by the count: "3:slow:900" gives three pieces,
// "3:" gives "3" and "", and an empty string gives one empty piece. The result has at least one
// element, so p[0] exists.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    // At the last piece p is npos; the length is then at least what is left, and substr cuts it to
    // the end of the string.
    out.emplace_back(s.substr(start, p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

// Server index list of a flag: a number or "all".
bool ServerList(const std::string& s, std::vector<int>& out) {
  // "all" covers every index below kMaxServers, also those that --servers leaves out of service.
  // Indexes are appended to out, which the callers pass in empty.
  if (s == "all") {
    for (int i = 0; i < kMaxServers; i++) out.push_back(i);
    return true;
  }
  int64_t v = 0;
  if (!ToInt(s, v) || v < 0 || v >= kMaxServers) return false;
  out.push_back(static_cast<int>(v));
  return true;
}

// Returns the exit status so that main can end with it directly. A bad command line gives 2 and a
// failed start gives 1, which lets a script tell them apart.
int Usage(const std::string& err) {
  fmt::print(stderr, "testnet: {}\n\n{}", err, kUsage);
  return 2;
}

}  // namespace

// The order of the stages matters: flags are parsed into opt and local lists, the signals are
// blocked, the App is built and given its delays, faults and refusals, and only then is Start
// called, so the first request already meets them. Main then waits in sigwait until a signal leads
// to Stop.
int main(int argc, char** argv) {
  // A test harness that starts the network asks it to end with the harness, so an aborted test never
  // leaves it running.
  if (const char* parent = std::getenv("ZM_TESTNET_EXIT_WITH_PARENT")) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before prctl took effect, and then no signal would come. The
    // variable holds the parent's process id as decimal text; after such a death getppid names
    // another process, the texts differ and the program ends at once.
    if (std::to_string(::getppid()) != parent) return 1;
  }
  AppOptions opt;
  opt.net.adminKey = [] {
    auto b = zm::utils::GenerateRandomBytes(16);
    An a{};
    std::copy(b.begin(), b.end(), a.begin());
    return a;
  }();
  struct FaultFlag {
    int server;
    Mode mode;
    int64_t arg;
  };
  // These settings go to the Network inside App, which does not exist yet while flags are parsed,
  // so they are gathered here and applied after construction. An "all" is already spread into one
  // entry per server.
  std::vector<FaultFlag> faults;
  std::vector<std::pair<int, int64_t>> delays;
  std::vector<std::tuple<int, CoinKey, Verdict>> refusals;
  std::string readyFile;
  bool printConfig = false;

  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); i++) {
    std::string name = args[i], value;
    bool hasValue = false;
    // Only the first '=' splits, so a value may contain more of them: --state=a=b gives the name
    // --state and the value a=b.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name.starts_with("--")) name = name.substr(1);  // -flag and --flag are the same
    // Fetches the flag's value from after the '=' or from the next argument. In the second case it
    // advances i, which the loop shares, so that argument is not read as a flag again; a branch
    // must therefore call it just once. The next argument is taken even with a leading dash, which
    // lets --control -1 work.
    auto need = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    // Both bounds are inclusive. A number outside them is still written to out, so only a true
    // result makes it usable.
    auto intFlag = [&](int64_t lo, int64_t hi, int64_t& out) {
      return need() && ToInt(value, out) && out >= lo && out <= hi;
    };
    int64_t v = 0;
    if (name == "-help" || name == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    } else if (name == "-servers") {
      if (!intFlag(0, kMaxServers, v)) return Usage("--servers needs 0 to 25");
      opt.net.servers = static_cast<int>(v);
    } else if (name == "-port-base") {
      // The limit leaves room for the ports above the base, as server i takes base + i. With 25
      // servers the highest base is 65510, and server 24 then gets 65534.
      if (!intFlag(0, 65535 - kMaxServers, v)) return Usage("--port-base needs a port");
      opt.portBase = static_cast<int>(v);
    } else if (name == "-coin-id") {
      if (!intFlag(0, 65535, v)) return Usage("--coin-id needs 0 to 65535");
      opt.net.coinId = static_cast<uint16_t>(v);
    } else if (name == "-delay-ms") {
      if (!intFlag(0, 3600000, v)) return Usage("--delay-ms needs milliseconds");
      opt.net.delayMs = v;
    } else if (name == "-server-delay") {
      if (!need()) return Usage("--server-delay needs I:MS");
      auto p = Split(value, ':');
      std::vector<int> s;
      // The tests stop at the first failure, so p[1] is read only once the count is known to be
      // two.
      if (p.size() != 2 || !ServerList(p[0], s) || !ToInt(p[1], v) || v < 0) return Usage("--server-delay needs I:MS");
      for (int idx : s) delays.emplace_back(idx, v);
    } else if (name == "-fault") {
      if (!need()) return Usage("--fault needs I:MODE");
      auto p = Split(value, ':');
      std::vector<int> s;
      auto mode = p.size() >= 2 ? ParseMode(p[1]) : std::nullopt;
      if (p.size() < 2 || p.size() > 3 || !ServerList(p[0], s) || !mode) return Usage("--fault needs I:MODE[:ARG]");
      // -1 marks an absent argument; a typed one cannot be negative, so the two never mix. 3:error
      // keeps -1 and forces no status, 3:error:9 forces 9, and 3:slow is refused because there is
      // no delay to set.
      int64_t arg = -1;
      if (p.size() == 3 && (!ToInt(p[2], arg) || arg < 0)) return Usage("--fault: the argument must be a number");
      if (*mode == Mode::Slow && arg < 0) return Usage("--fault I:slow needs :MS");
      if (*mode == Mode::Error && arg > 255) return Usage("--fault I:error:STATUS needs a status 0 to 255");
      for (int idx : s) faults.push_back({idx, *mode, arg});
    } else if (name == "-refuse") {
      if (!need()) return Usage("--refuse needs I:DEN:SN");
      auto p = Split(value, ':');
      std::vector<int> s;
      int64_t den = 0, sn = 0;
      // Without a fourth piece the verdict is fail; an unknown word leaves nullopt, which the test
      // below rejects. "ok" is accepted too: SetVerdict then removes the override, so 3:1:77
      // followed by 3:1:77:ok leaves nothing refused.
      auto verdict = p.size() == 4 ? ParseVerdict(p[3]) : std::optional<Verdict>(Verdict::Fail);
      if (p.size() < 3 || p.size() > 4 || !ServerList(p[0], s) || !ToInt(p[1], den) || !ToInt(p[2], sn) || !verdict ||
          den < -8 || den > 255 || sn < 0 || sn > 0xFFFFFFFFll)
        return Usage("--refuse needs I:DEN:SN[:fail|error]");
      // A code may be typed signed or as the stored byte: -1 becomes 255 and -8 becomes 248, so
      // both spellings reach the same CoinKey. The range test above has to come first, as it keeps
      // the casts below from cutting off bits.
      if (den < 0) den += 256;
      for (int idx : s) refusals.emplace_back(idx, CoinKey{static_cast<uint8_t>(den), static_cast<uint32_t>(sn)}, *verdict);
    } else if (name == "-admin-key") {
      if (!need()) return Usage("--admin-key needs 32 hex digits");
      auto b = zm::utils::FromHex(value);
      if (!b || b->size() != 16) return Usage("--admin-key needs 32 hex digits");
      std::copy(b->begin(), b->end(), opt.net.adminKey.begin());
    } else if (name == "-version-text") {
      if (!need()) return Usage("--version-text needs a text");
      opt.net.versionText = value;
    } else if (name == "-https-port-base") {
      if (!intFlag(0, 65535 - kMaxServers, v)) return Usage("--https-port-base needs a port");
      opt.httpsPortBase = static_cast<int>(v);
    } else if (name == "-guardians") {
      if (!intFlag(0, 64, v)) return Usage("--guardians needs 0 to 64");
      opt.guardians = static_cast<int>(v);
    } else if (name == "-guardian-port-base") {
      if (!intFlag(0, 65535 - 64, v)) return Usage("--guardian-port-base needs a port");
      opt.guardianPortBase = static_cast<int>(v);
    } else if (name == "-rate-port") {
      if (!intFlag(0, 65535, v)) return Usage("--rate-port needs a port");
      opt.ratePort = static_cast<int>(v);
    } else if (name == "-ca-file") {
      if (!need() || value.empty()) return Usage("--ca-file needs a path");
      opt.caFile = value;
    } else if (name == "-tls-name") {
      if (!need() || value.empty()) return Usage("--tls-name needs a name");
      opt.tlsNames.push_back(value);
    } else if (name == "-dns-port") {
      if (!intFlag(0, 65535, v)) return Usage("--dns-port needs a port or 0");
      opt.dnsPort = static_cast<int>(v);
    } else if (name == "-latest-version-port") {
      if (!intFlag(0, 65535, v)) return Usage("--latest-version-port needs a port or 0");
      opt.latestVersionPort = static_cast<int>(v);
    } else if (name == "-chat-servers") {
      if (!intFlag(0, kMaxServers, v)) return Usage("--chat-servers needs 0 to 25");
      opt.chatServers = static_cast<int>(v);
    } else if (name == "-chat-port-base") {
      if (!intFlag(0, 65535 - kMaxServers, v)) return Usage("--chat-port-base needs a port");
      opt.chatPortBase = static_cast<int>(v);
    } else if (name == "-chat-ws-port-base") {
      if (!intFlag(0, 65535 - kMaxServers, v)) return Usage("--chat-ws-port-base needs a port");
      opt.chatWsPortBase = static_cast<int>(v);
    } else if (name == "-control") {
      if (!intFlag(-1, 65535, v)) return Usage("--control needs a port, 0 or -1");
      opt.controlPort = static_cast<int>(v);
    } else if (name == "-seed") {
      if (!need() || !ParseSeedList(value, opt.seeds)) return Usage("--seed needs DEN:N[,DEN:N...]");
    } else if (name == "-seed-dir") {
      if (!need() || value.empty()) return Usage("--seed-dir needs a folder");
      opt.seedDir = value;
    } else if (name == "-mint-root") {
      if (!need() || value.empty()) return Usage("--mint-root needs a folder");
      opt.mintRoot = value;
    } else if (name == "-state") {
      if (!need() || value.empty()) return Usage("--state needs a file");
      opt.stateFile = value;
    } else if (name == "-ready-file") {
      if (!need() || value.empty()) return Usage("--ready-file needs a file");
      readyFile = value;
    } else if (name == "-print-config") {
      printConfig = true;
    } else {
      return Usage("unknown flag " + args[i]);
    }
  }
  // Checked after the loop so that the two flags may come in either order.
  if (!opt.seeds.empty() && opt.seedDir.empty()) return Usage("--seed needs --seed-dir");

  // The signals that end the program are taken by the main thread alone.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);  // a closed terminal: the state is saved as at any other stop
  // Threads inherit the mask of the thread that creates them, so this has to come before the App
  // can start any. sigwait also needs the signals blocked; otherwise their default action would
  // end the process before Stop runs.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that closes its connection early could otherwise end the whole process on the next
  // write; with the signal ignored the write fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);

  App app(opt);
  Network& net = app.Net();
  for (auto [idx, ms] : delays) net.SetDelay(idx, ms);
  // Applied after the delays, so the time given with slow wins: --server-delay 3:50 and --fault
  // 3:slow:900 leave 900 ms, whichever flag came first.
  for (const auto& f : faults) {
    net.SetMode(f.server, f.mode);
    if (f.mode == Mode::Slow) net.SetDelay(f.server, f.arg);
    if (f.mode == Mode::Error && f.arg >= 0) net.SetForcedStatus(f.server, static_cast<int>(f.arg));
  }
  for (const auto& [idx, k, verdict] : refusals) net.SetVerdict(idx, k, verdict);

  if (auto r = app.Start(); !r) {
    fmt::print(stderr, "testnet: {}\n", r.error().Message);
    app.Stop();
    return 1;
  }
  auto status = app.StatusJson();
  // Written only after Start succeeded, so a script can wait for the file to appear before it
  // connects. If it cannot be written, the run ends, since such a script would wait in vain.
  if (!readyFile.empty()) {
    if (auto r = WriteFileAtomic(readyFile, status.dump(1) + "\n"); !r) {
      fmt::print(stderr, "testnet: {}\n", r.error().Message);
      app.Stop();
      return 1;
    }
  }
  if (printConfig) fmt::print("{}", app.ConfigToml());
  auto ports = app.TcpPorts();
  fmt::print(stderr, "testnet: {} servers on 127.0.0.1:{}..{}, control on {}{}\n", net.Servers(), ports.front(), ports.back(),
             app.ControlPort(), status["ca_file"].get<std::string>().empty() ? "" : ", CA file " + status["ca_file"].get<std::string>());
  // The config text may go to a pipe, where stdout is fully buffered. Main is about to block in
  // sigwait, so without the flush the reader would wait for text still in the buffer.
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  fmt::print(stderr, "testnet: stopping\n");
  app.Stop();
  // Once the tables are saved, nothing names the ports of this network any more.
  if (!readyFile.empty()) std::remove(readyFile.c_str());
  return 0;
}
