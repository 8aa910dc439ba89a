// A small coverage-guided fuzzing loop for targets written against the libFuzzer interface
// (LLVMFuzzerTestOneInput), for compilers that have no libFuzzer (g++). The code under test is
// built with -fsanitize-coverage=trace-pc,trace-cmp and AddressSanitizer + UBSan; this file is
// not instrumented itself.
//
//   driver [-seconds=N] [-runs=N] [-max_len=N] [-seed=N] [-timeout=S] [-rss_limit_mb=N]
//          [-dict=FILE] [-artifact_prefix=PATH] [-corpus_out=DIR] [-quiet] CORPUS_DIR_OR_FILE...
//
// With only files and neither -seconds nor -runs, every file is run once (reproduction). Else the
// inputs are run, then mutated (bit flips, interesting values, block copies and removals, splices,
// dictionary tokens and compared constants) until time or runs are spent; an input that reaches
// a new edge bucket joins the corpus. A crash (sanitizer report, abort, uncaught exception),
// an input that runs longer than -timeout or memory above -rss_limit_mb writes the input to
// <artifact_prefix>crash-<hash> (timeout-, oom-) before the process ends with a non-zero status.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));
extern "C" void __sanitizer_set_death_callback(void (*cb)(void)) __attribute__((weak));

// ---------------------------------------------------------------- coverage

namespace {
constexpr size_t kMapSize = 1 << 16;
uint8_t g_map[kMapSize];
uint8_t g_virgin[kMapSize];  // bit b of entry i: bucket b of edge i seen
__thread uintptr_t g_prev = 0;
std::atomic<bool> g_running{false};

// Constants seen in comparisons while the target ran: tokens for the mutator.
constexpr size_t kTorc = 1024;
struct Token {
  uint8_t len = 0;
  uint8_t b[32];
};
Token g_torc[kTorc];
std::atomic<uint32_t> g_torcPos{0};

inline void AddToken(const void* p, size_t n) {
  if (n == 0 || n > 32) return;
  uint32_t i = g_torcPos.fetch_add(1, std::memory_order_relaxed) % kTorc;
  g_torc[i].len = static_cast<uint8_t>(n);
  std::memcpy(g_torc[i].b, p, n);
}
template <class T>
inline void AddValue(T v) {
  if (!g_running.load(std::memory_order_relaxed)) return;
  if (v == 0 || v == static_cast<T>(-1)) return;
  if ((g_torcPos.load(std::memory_order_relaxed) & 7) != 0 && sizeof(T) > 1) {
    // Both byte orders: the parsers read big-endian fields.
    T sw = 0;
    for (size_t k = 0; k < sizeof(T); k++) reinterpret_cast<uint8_t*>(&sw)[k] = reinterpret_cast<uint8_t*>(&v)[sizeof(T) - 1 - k];
    AddToken(&sw, sizeof(T));
  }
  AddToken(&v, sizeof(T));
}
}  // namespace

extern "C" {
void __sanitizer_cov_trace_pc() {
  uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uintptr_t h = (pc ^ (pc >> 15)) * 0x9E3779B1u;
  size_t idx = (h ^ g_prev) & (kMapSize - 1);
  uint8_t& c = g_map[idx];
  c = static_cast<uint8_t>(c + 1) == 0 ? 255 : static_cast<uint8_t>(c + 1);
  g_prev = h >> 1;
}
void __sanitizer_cov_trace_cmp1(uint8_t, uint8_t) {}
void __sanitizer_cov_trace_cmp2(uint16_t a, uint16_t b) { AddValue(a), AddValue(b); }
void __sanitizer_cov_trace_cmp4(uint32_t a, uint32_t b) { AddValue(a), AddValue(b); }
void __sanitizer_cov_trace_cmp8(uint64_t a, uint64_t b) { AddValue(a), AddValue(b); }
void __sanitizer_cov_trace_const_cmp1(uint8_t a, uint8_t) { AddValue(a); }
void __sanitizer_cov_trace_const_cmp2(uint16_t a, uint16_t) { AddValue(a); }
void __sanitizer_cov_trace_const_cmp4(uint32_t a, uint32_t) { AddValue(a); }
void __sanitizer_cov_trace_const_cmp8(uint64_t a, uint64_t) { AddValue(a); }
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
void __sanitizer_cov_trace_switch(uint64_t val, uint64_t* cases) {
  uint64_t n = cases[0], bits = cases[1];
  (void)val;
  for (uint64_t i = 0; i < n && i < 16; i++) {
    uint64_t c = cases[2 + i];
    if (bits <= 8) AddValue(static_cast<uint8_t>(c));
    else if (bits <= 16) AddValue(static_cast<uint16_t>(c));
    else if (bits <= 32) AddValue(static_cast<uint32_t>(c));
    else AddValue(c);
  }
}
// Called by the sanitizer's interceptors of memcmp and the string compares.
void __sanitizer_weak_hook_memcmp(void*, const void* s1, const void* s2, size_t n, int result) {
  if (!g_running.load(std::memory_order_relaxed) || result == 0 || n < 2) return;
  AddToken(s1, std::min<size_t>(n, 32));
  AddToken(s2, std::min<size_t>(n, 32));
}
void __sanitizer_weak_hook_strncmp(void*, const char* s1, const char* s2, size_t n, int result) {
  if (!g_running.load(std::memory_order_relaxed) || result == 0) return;
  AddToken(s1, std::min({strnlen(s1, n), size_t{32}}));
  AddToken(s2, std::min({strnlen(s2, n), size_t{32}}));
}
void __sanitizer_weak_hook_strcmp(void*, const char* s1, const char* s2, int result) {
  if (!g_running.load(std::memory_order_relaxed) || result == 0) return;
  AddToken(s1, std::min(strlen(s1), size_t{32}));
  AddToken(s2, std::min(strlen(s2), size_t{32}));
}
// Leaks are reported at exit; an allocation above 2 GiB is a finding, not a wait for the OOM killer.
const char* __asan_default_options() {
  return "handle_abort=1:max_allocation_size_mb=2048:allocator_may_return_null=0:detect_leaks=1:"
         "print_summary=1:strict_string_checks=0";
}
const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
}

// ---------------------------------------------------------------- artifacts

namespace {
std::string g_artifactPrefix = "./";
std::string g_target = "fuzz";
const uint8_t* volatile g_cur = nullptr;
volatile size_t g_curLen = 0;
std::atomic<bool> g_dumped{false};

uint64_t Fnv(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// Only async-signal-safe calls: this runs from the sanitizer's death path and signal handlers.
void DumpCurrent(const char* kind) {
  if (g_dumped.exchange(true)) return;
  const uint8_t* p = g_cur;
  size_t n = g_curLen;
  if (p == nullptr) return;
  char path[4096];
  uint64_t h = Fnv(p, n);
  snprintf(path, sizeof path, "%s%s-%016llx", g_artifactPrefix.c_str(), kind, static_cast<unsigned long long>(h));
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    size_t off = 0;
    while (off < n) {
      ssize_t w = ::write(fd, p + off, n - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    ::close(fd);
  }
  char msg[4300];
  int m = snprintf(msg, sizeof msg, "\n==zm-fuzz== %s: %s input of %zu bytes written to %s\n", g_target.c_str(), kind, n, path);
  if (m > 0) (void)!::write(2, msg, static_cast<size_t>(m));
}

void OnDeath() { DumpCurrent("crash"); }
void OnSignal(int sig) {
  DumpCurrent("crash");
  signal(sig, SIG_DFL);
  raise(sig);
}
void OnTerminate() {
  const char* what = "unknown";
  try {
    if (auto e = std::current_exception()) std::rethrow_exception(e);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  fprintf(stderr, "==zm-fuzz== uncaught exception: %s\n", what);
  DumpCurrent("crash");
  std::abort();
}

size_t RssMb() {
  long pages = 0, rss = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
  fclose(f);
  return static_cast<size_t>(rss) * static_cast<size_t>(sysconf(_SC_PAGESIZE)) >> 20;
}

// ---------------------------------------------------------------- inputs and mutation

using Input = std::vector<uint8_t>;

bool ReadFile(const std::string& path, Input& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), {});
  return true;
}

bool IsDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == ".." || n[0] == '.') continue;
      std::string p = dir + "/" + n;
      if (!IsDir(p)) out.push_back(p);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// AFL-style dictionary lines: name="text" or "text", with \xHH, \\ and \" escapes.
std::vector<Input> ReadDict(const std::string& path) {
  std::vector<Input> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    auto q = line.find('"');
    auto e = line.rfind('"');
    if (line.empty() || line[0] == '#' || q == std::string::npos || e <= q) continue;
    Input tok;
    for (size_t i = q + 1; i < e; i++) {
      if (line[i] == '\\' && i + 1 < e) {
        char c = line[++i];
        if (c == 'x' && i + 2 < e + 1) {
          tok.push_back(static_cast<uint8_t>(std::stoi(line.substr(i + 1, 2), nullptr, 16)));
          i += 2;
        } else if (c == 'n') tok.push_back('\n');
        else tok.push_back(static_cast<uint8_t>(c));
      } else {
        tok.push_back(static_cast<uint8_t>(line[i]));
      }
    }
    if (!tok.empty()) out.push_back(std::move(tok));
  }
  return out;
}

struct Mutator {
  std::mt19937_64 rng;
  size_t maxLen;
  const std::vector<Input>* corpus;
  const std::vector<Input>* dict;

  uint64_t R(uint64_t n) { return n == 0 ? 0 : rng() % n; }

  void Mutate(Input& d) {
    int ops = 1 << R(4);
    for (int k = 0; k < ops; k++) One(d);
    if (d.size() > maxLen) d.resize(maxLen);
  }

  void PutInt(Input& d, uint64_t v, size_t w) {
    if (d.size() < w) return;
    size_t at = R(d.size() - w + 1);
    bool be = R(2);
    for (size_t i = 0; i < w; i++) d[at + i] = static_cast<uint8_t>(v >> (8 * (be ? w - 1 - i : i)));
  }

  void Insert(Input& d, const uint8_t* p, size_t n, bool overwrite) {
    if (n == 0) return;
    if (overwrite && d.size() >= n) {
      std::memcpy(d.data() + R(d.size() - n + 1), p, n);
    } else {
      Input tmp(p, p + n);
      d.insert(d.begin() + static_cast<long>(R(d.size() + 1)), tmp.begin(), tmp.end());
    }
  }

  void One(Input& d) {
    static const uint64_t kInteresting[] = {0, 1, 2, 7, 8, 15, 16, 25, 32, 0x3E, 0x7F, 0x80, 0xFF, 0x100, 0x3FF, 0x7FFF,
                                            0x8000, 0xFFFF, 0x10000, 0xFFFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                            0x100000000ull, 0x7FFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull};
    switch (R(d.empty() ? 3 : 15)) {
      case 0: {  // random bytes inserted
        uint8_t b[8];
        size_t n = 1 + R(8);
        for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(rng());
        Insert(d, b, n, false);
        break;
      }
      case 1: {  // a dictionary token
        if (dict->empty()) break;
        const Input& t = (*dict)[R(dict->size())];
        Insert(d, t.data(), t.size(), R(2));
        break;
      }
      case 2: {  // a compared constant
        const Token& t = g_torc[R(kTorc)];
        Insert(d, t.b, t.len, R(3) != 0);
        break;
      }
      case 3: d[R(d.size())] ^= static_cast<uint8_t>(1u << R(8)); break;
      case 4: d[R(d.size())] = static_cast<uint8_t>(rng()); break;
      case 5: d[R(d.size())] += static_cast<uint8_t>(R(35)) - 17; break;
      case 6: d[R(d.size())] = static_cast<uint8_t>(kInteresting[R(13)]); break;
      case 7: PutInt(d, kInteresting[R(std::size(kInteresting))], size_t{1} << (1 + R(3))); break;
      case 8: {  // a length near the input's own size
        PutInt(d, d.size() + R(5) - 2, size_t{2} << R(2));
        break;
      }
      case 9: {  // erase a block
        size_t n = 1 + R(std::min<size_t>(d.size(), R(2) ? 8 : 128));
        size_t at = R(d.size() - n + 1);
        d.erase(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n));
        break;
      }
      case 10: {  // copy a block within the input
        size_t n = 1 + R(std::min<size_t>(d.size(), 128));
        size_t from = R(d.size() - n + 1);
        Input blk(d.begin() + static_cast<long>(from), d.begin() + static_cast<long>(from + n));
        Insert(d, blk.data(), blk.size(), R(2));
        break;
      }
      case 11: {  // splice with another corpus entry
        const Input& o = (*corpus)[R(corpus->size())];
        if (o.empty()) break;
        size_t cut = R(d.size() + 1), from = R(o.size());
        d.resize(cut);
        d.insert(d.end(), o.begin() + static_cast<long>(from), o.end());
        break;
      }
      case 12: d.resize(R(d.size() + 1)); break;
      case 13: {  // a run of one byte
        size_t n = 1 + R(32);
        Input blk(n, R(2) ? d[R(d.size())] : static_cast<uint8_t>(rng()));
        Insert(d, blk.data(), blk.size(), R(2));
        break;
      }
      default: {  // swap two bytes
        std::swap(d[R(d.size())], d[R(d.size())]);
        break;
      }
    }
  }
};

// Runs one input; true when it reached a new edge bucket.
bool RunOne(const Input& in) {
  std::memset(g_map, 0, sizeof g_map);
  g_prev = 0;
  // The target gets its own copy so an out-of-bounds read past its end is seen by ASan.
  uint8_t* copy = new uint8_t[in.size() ? in.size() : 1];
  if (!in.empty()) std::memcpy(copy, in.data(), in.size());
  g_cur = copy;
  g_curLen = in.size();
  g_running.store(true, std::memory_order_relaxed);
  LLVMFuzzerTestOneInput(copy, in.size());
  g_running.store(false, std::memory_order_relaxed);
  g_cur = nullptr;
  delete[] copy;
  bool fresh = false;
  for (size_t i = 0; i < kMapSize; i += 8) {
    uint64_t w;
    std::memcpy(&w, g_map + i, 8);
    if (w == 0) continue;
    for (size_t j = i; j < i + 8; j++) {
      uint8_t c = g_map[j];
      if (!c) continue;
      int bucket = c == 1 ? 0 : c == 2 ? 1 : c == 3 ? 2 : c < 8 ? 3 : c < 16 ? 4 : c < 32 ? 5 : c < 128 ? 6 : 7;
      uint8_t bit = static_cast<uint8_t>(1u << bucket);
      if (!(g_virgin[j] & bit)) {
        g_virgin[j] |= bit;
        fresh = true;
      }
    }
  }
  return fresh;
}

size_t Edges() {
  size_t n = 0;
  for (uint8_t v : g_virgin) n += v != 0;
  return n;
}

bool Flag(const std::string& a, const char* name, std::string& val) {
  std::string p = std::string("-") + name + "=";
  if (a.rfind(p, 0) != 0) return false;
  val = a.substr(p.size());
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  double seconds = -1;
  long long runs = -1;
  size_t maxLen = 4096;
  uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  double timeout = 10;
  size_t rssLimit = 2048;
  bool quiet = false;
  std::string dictPath, corpusOut;
  std::vector<std::string> paths;
  g_target = argv[0];
  if (auto s = g_target.rfind('/'); s != std::string::npos) g_target = g_target.substr(s + 1);
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i], v;
    if (Flag(a, "seconds", v) || Flag(a, "max_total_time", v)) seconds = std::stod(v);
    else if (Flag(a, "runs", v)) runs = std::stoll(v);
    else if (Flag(a, "max_len", v)) maxLen = std::stoull(v);
    else if (Flag(a, "seed", v)) seed = std::stoull(v);
    else if (Flag(a, "timeout", v)) timeout = std::stod(v);
    else if (Flag(a, "rss_limit_mb", v)) rssLimit = std::stoull(v);
    else if (Flag(a, "dict", v)) dictPath = v;
    else if (Flag(a, "artifact_prefix", v)) g_artifactPrefix = v;
    else if (Flag(a, "corpus_out", v)) corpusOut = v;
    else if (a == "-quiet") quiet = true;
    else if (!a.empty() && a[0] == '-') {
      fprintf(stderr, "unknown flag %s\n", a.c_str());
      return 2;
    } else paths.push_back(a);
  }
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(OnDeath);
  std::set_terminate(OnTerminate);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    if (s != SIGSEGV && s != SIGBUS) sigaction(s, &sa, nullptr);  // ASan keeps SEGV/BUS and calls OnDeath
  }

  bool anyDir = false;
  std::vector<std::string> files;
  for (const auto& p : paths) {
    if (IsDir(p)) {
      anyDir = true;
      for (auto& f : ListDir(p)) files.push_back(f);
    } else {
      files.push_back(p);
    }
  }
  std::vector<Input> corpus;
  for (const auto& f : files) {
    Input in;
    if (!ReadFile(f, in)) {
      fprintf(stderr, "cannot read %s\n", f.c_str());
      return 2;
    }
    if (!anyDir && seconds < 0 && runs < 0) {
      fprintf(stderr, "Running: %s\n", f.c_str());
      RunOne(in);
      continue;
    }
    if (in.size() > maxLen) in.resize(maxLen);
    corpus.push_back(std::move(in));
  }
  if (!anyDir && seconds < 0 && runs < 0 && !files.empty()) {
    fprintf(stderr, "Executed %zu inputs\n", files.size());
    return 0;
  }
  if (seconds < 0 && runs < 0) seconds = 60;

  // The watchdog: one input running past the timeout, or memory past the limit, ends the run. It
  // outlives main (it is detached), so it reads only values of its own and objects that are never
  // destroyed, and stops checking once the run is over: the exit (the leak check) can take long.
  static std::atomic<int64_t> startedMs{-1};
  static std::atomic<bool> finished{false};
  auto nowMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  std::thread([timeout, rssLimit, nowMs] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (finished.load()) return;
      int64_t s = startedMs.load();
      if (s >= 0 && nowMs() - s > static_cast<int64_t>(timeout * 1000)) {
        DumpCurrent("timeout");
        fprintf(stderr, "==zm-fuzz== %s: an input ran longer than %.0f s\n", g_target.c_str(), timeout);
        _exit(77);
      }
      if (RssMb() > rssLimit) {
        DumpCurrent("oom");
        fprintf(stderr, "==zm-fuzz== %s: memory above %zu MB\n", g_target.c_str(), rssLimit);
        _exit(78);
      }
    }
  }).detach();

  std::vector<Input> dict;
  if (!dictPath.empty()) dict = ReadDict(dictPath);
  Mutator mut{std::mt19937_64(seed), maxLen, &corpus, &dict};
  if (corpus.empty()) corpus.push_back({});
  const auto t0 = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  uint64_t execs = 0, added = 0;
  auto exec = [&](const Input& in) {
    startedMs = nowMs();
    bool fresh = RunOne(in);
    startedMs = -1;
    execs++;
    return fresh;
  };
  for (const auto& in : corpus) exec(in);
  const size_t seeds = corpus.size();
  double nextReport = 10;
  Input cur;
  while ((seconds < 0 || elapsed() < seconds) && (runs < 0 || static_cast<long long>(execs) < runs)) {
    // Newer entries are picked more often: they are where coverage is growing.
    size_t n = corpus.size();
    size_t pick = mut.R(3) == 0 ? n - 1 - mut.R(std::min<size_t>(n, 16)) : mut.R(n);
    cur = corpus[pick];
    mut.Mutate(cur);
    if (exec(cur)) {
      corpus.push_back(cur);
      added++;
      if (!corpusOut.empty()) {
        char name[64];
        snprintf(name, sizeof name, "/%016llx", static_cast<unsigned long long>(Fnv(cur.data(), cur.size())));
        std::ofstream(corpusOut + name, std::ios::binary).write(reinterpret_cast<const char*>(cur.data()), static_cast<long>(cur.size()));
      }
    }
    if (!quiet && elapsed() > nextReport) {
      fprintf(stderr, "#%llu\t%.0fs\tcorpus %zu\tedges %zu\texec/s %.0f\n", static_cast<unsigned long long>(execs),
              elapsed(), corpus.size(), Edges(), execs / elapsed());
      nextReport += 10;
    }
  }
  finished = true;
  printf("zm-fuzz %s: %llu execs in %.1f s, %zu seeds, %llu new inputs, %zu edges, no crash\n", g_target.c_str(),
         static_cast<unsigned long long>(execs), elapsed(), seeds, static_cast<unsigned long long>(added), Edges());
  fflush(stdout);
  return 0;
}
