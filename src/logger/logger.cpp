#include "logger/logger.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "lumber/lumber.hpp"

namespace zm::logger {

void ReportWriteError(const char* dest, const ProgramError& e);

// A lock for a few instructions' work: a thread that finds it taken spins, then yields.
class SpinLock {
 public:
  void lock() noexcept {
    while (taken_.exchange(true, std::memory_order_acquire)) {
      for (int spins = 0; taken_.load(std::memory_order_relaxed); spins++) {
        if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() noexcept { taken_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> taken_{false};
};

// main.log's lines are handed to a writer thread of their own, which appends whatever has
// gathered in one write: a burst of lines costs one write call, not one per line. Nothing is
// dropped; a logging thread waits only when far behind. Flush returns once every line handed over
// before it is in the file: API answers, the process's exits and readers of the file call it.
class LineWriter {
 public:
  explicit LineWriter(lumber::Logger& out) : out_(out), thread_([this](std::stop_token st) { Run(st); }) {}
  ~LineWriter() {
    thread_.request_stop();
    {
      std::lock_guard lk(mu_);
      more_.notify_all();
    }
    thread_.join();
  }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void Add(std::string_view line) {
    size_t before = 0;
    for (;;) {
      {
        std::lock_guard g(spin_);
        before = pending_.size();
        if (before < kMaxPending) {
          pending_.append(line);
          size_.store(pending_.size(), std::memory_order_relaxed);
          handed_++;
          break;
        }
      }
      // Far behind: wait until the writer has taken the lines.
      std::unique_lock lk(mu_);
      written_.wait(lk, [&] { return size_.load(std::memory_order_relaxed) < kMaxPending; });
    }
    // The writer sleeps without a time limit only when nothing is pending; while a burst gathers
    // it is woken early only once the batch is full.
    if (before == 0 || (before < kBatch && before + line.size() >= kBatch)) {
      std::lock_guard lk(mu_);
      more_.notify_one();
    }
  }

  void Flush() {
    if (std::this_thread::get_id() == thread_.get_id()) return;
    uint64_t target = 0;
    {
      std::lock_guard g(spin_);
      target = handed_;
    }
    std::unique_lock lk(mu_);
    if (done_ >= target) return;
    flushing_++;
    more_.notify_one();
    written_.wait(lk, [&] { return done_ >= target; });
    flushing_--;
  }

 private:
  static constexpr size_t kMaxPending = 8u << 20;
  static constexpr size_t kBatch = 1u << 20;
  // How long a burst of lines may gather before it is written, unless a Flush waits for it: one
  // wake-up of the writer per burst instead of one per line or two.
  static constexpr std::chrono::milliseconds kGather{2};
  static constexpr size_t kMaxWrite = 256u << 10;  // rotation still falls between lines

  void Run(std::stop_token st) {
    std::string batch;
    std::unique_lock lk(mu_);
    for (;;) {
      auto pending = [&] { return size_.load(std::memory_order_relaxed); };
      more_.wait(lk, [&] { return st.stop_requested() || pending() > 0; });
      if (pending() == 0) return;  // stopping, everything written
      more_.wait_for(lk, kGather, [&] { return st.stop_requested() || flushing_ > 0 || pending() >= kBatch; });
      uint64_t upto = 0;
      {
        std::lock_guard g(spin_);
        batch.swap(pending_);
        size_.store(0, std::memory_order_relaxed);
        upto = handed_;
      }
      lk.unlock();
      WriteAll(batch);
      batch.clear();
      lk.lock();
      done_ = upto;
      written_.notify_all();
    }
  }

  void WriteAll(std::string_view data) {
    while (!data.empty()) {
      size_t n = data.size();
      if (n > kMaxWrite) {
        size_t cut = data.rfind('\n', kMaxWrite - 1);
        n = cut == std::string_view::npos ? kMaxWrite : cut + 1;
      }
      if (auto r = out_.Write(data.substr(0, n)); !r) ReportWriteError("main.log", r.error());
      data.remove_prefix(n);
    }
  }

  lumber::Logger& out_;
  // The lines handed over are appended under a lock held only for the copy: threads that log at
  // once wait for each other by spinning, without sleeping in the kernel. The writer's sleeps and
  // wake-ups go through mu_.
  SpinLock spin_;
  std::string pending_;              // under spin_
  uint64_t handed_ = 0;              // under spin_: lines handed over
  std::atomic<size_t> size_{0};      // pending_'s size, read without spin_
  std::mutex mu_;
  std::condition_variable more_;     // lines to write, or stop
  std::condition_variable written_;  // a batch is in the file
  uint64_t done_ = 0;    // under mu_: of the lines handed over, written
  int flushing_ = 0;     // Flush calls waiting
  std::jthread thread_;  // last: started once the rest exists, joined first
};

// The destinations of the process-wide logger.
class Sinks {
 public:
  lumber::Logger mainFile;    // debug and above, with the caller
  lumber::Logger simpleFile;  // info and above, without the caller; each line in one write
  bool console = false;       // main.log's lines also on the console
  int consoleFd = 1;          // standard output, or standard error in key-manager mode
  QVConsoleEncoder mainEnc;
  QVConsoleEncoder simpleEnc;
  std::unique_ptr<LineWriter> mainLines;  // set by Init once mainFile is set up
};

namespace {

constexpr int64_t kMaxSizeMiB = 25;
constexpr int kMaxAgeDays = 30;
constexpr int kMaxBackups = 5;
constexpr size_t kKeptLineBytes = 16u << 10;

std::shared_ptr<Ilogger> g_root;  // written by Init, before any other task exists
std::shared_ptr<Sinks> g_sinks;
std::atomic<bool> g_ready{false};

// The folder holding the source file and the file name ("folder/file.cpp"); a path with fewer
// than two folders whole.
std::string_view CallerFile(std::string_view p) {
  auto last = p.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    auto prev = p.rfind('/', last - 1);
    if (prev != std::string_view::npos) p = p.substr(prev + 1);
  }
  return p;
}

// "folder/file.cpp:123".
void AppendCaller(std::string& out, const std::source_location& loc) {
  out += CallerFile(loc.file_name());
  out += ':';
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, loc.line()).ptr;
  out.append(digits, end);
}

void WriteConsole(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// A failed write loses the line for that destination alone; it is reported on standard error.
void ReportWriteError(const char* dest, const ProgramError& e) {
  std::string s = fmt::format("logger: write to {} failed: {}\n", dest, e.Message);
  (void)!::write(STDERR_FILENO, s.data(), s.size());
}

namespace {

Result<> PrepareFile(const std::string& path, std::string_view what) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return Fail(4097, fmt::format("Failed to Stat() {}: {}", what, std::strerror(errno)));
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(4097, fmt::format("Failed to create empty {}: {}", what, std::strerror(errno)));
  ::close(fd);
  if (::stat(path.c_str(), &st) != 0)
    return Fail(4097, fmt::format("Failed to Stat() and Create() {}: {}", what, std::strerror(errno)));
  return {};
}

}  // namespace

const char* LevelWord(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "DEBUG";
}

std::string TimeEncoder(const std::tm& t, int ms) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec, ms);
}

std::string SimpleTimeEncoder(const std::tm& t, int ms) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* mon = (t.tm_mon >= 0 && t.tm_mon < 12) ? kMonths[t.tm_mon] : "???";
  return fmt::format("{} {:>2} {:02}:{:02}:{:02}.{:03}", mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms);
}

void QVConsoleEncoder::EncodeEntry(std::string& out, const std::tm& local, int millis, Level lvl,
                                   const std::source_location& loc, std::string_view context,
                                   std::string_view msg) const {
  EncodeEntryAt(out, TimeFormatter(local, millis), lvl, loc, context, msg);
}

void QVConsoleEncoder::EncodeEntryAt(std::string& out, std::string_view timeText, Level lvl,
                                     const std::source_location& loc, std::string_view context,
                                     std::string_view msg) const {
  out += timeText;
  out += ' ';
  out += LevelWord(lvl);
  if (Caller) {
    out += ' ';
    AppendCaller(out, loc);
  }
  out += ' ';
  out += context;
  out += ' ';
  out += msg;
  out += '\n';
}

QVConsoleEncoder NewQVConsoleEncoder(std::string (*timeFormatter)(const std::tm&, int), bool caller) {
  QVConsoleEncoder e;
  e.TimeFormatter = timeFormatter ? timeFormatter : TimeEncoder;
  e.Caller = caller;
  return e;
}

bool Ilogger::Enabled(Level) const { return sinks_ != nullptr; }

namespace {

// The time texts, formatted once per millisecond and thread, not once per line.
struct TimeTexts {
  int64_t ms = INT64_MIN;
  const Sinks* sinks = nullptr;
  std::tm tm{};
  int millis = 0;
  std::string main, simple;
  bool simpleDone = false;
};
thread_local TimeTexts t_time;

void RefreshTime(const Sinks& sinks) {
  const auto now = std::chrono::system_clock::now();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (ms == t_time.ms && t_time.sinks == &sinks) return;
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  localtime_r(&secs, &t_time.tm);
  int64_t m = ms % 1000;
  t_time.millis = static_cast<int>(m < 0 ? m + 1000 : m);
  t_time.main = sinks.mainEnc.TimeFormatter(t_time.tm, t_time.millis);
  t_time.simpleDone = false;
  t_time.ms = ms;
  t_time.sinks = &sinks;
}

const std::string& SimpleTime(const Sinks& sinks) {
  if (!t_time.simpleDone) {
    t_time.simple = sinks.simpleEnc.TimeFormatter(t_time.tm, t_time.millis);
    t_time.simpleDone = true;
  }
  return t_time.simple;
}

// The caller element of a source position ("folder/file.cpp:123"), its file part looked up once
// per source file and thread.
void AppendCallerTo(fmt::memory_buffer& out, const std::source_location& loc) {
  struct Seen {
    const char* file = nullptr;
    std::string_view part;
  };
  thread_local Seen seen[64];
  const char* file = loc.file_name();
  Seen& e = seen[(reinterpret_cast<uintptr_t>(file) >> 4) % std::size(seen)];
  if (e.file != file) {
    e = Seen{file, CallerFile(file)};
  }
  out.append(e.part);
  out.push_back(':');
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, loc.line()).ptr;
  out.append(digits, end);
}

// The head of a main.log line: time, level word, caller (when the encoder writes one) and
// context, each followed by a blank. tail is where simple.log's copy of the line starts: the blank
// before the context.
void AppendHead(fmt::memory_buffer& out, size_t& tail, const QVConsoleEncoder& enc, std::string_view timeText,
                Level lvl, const std::source_location& loc, std::string_view context) {
  out.append(timeText);
  out.push_back(' ');
  out.append(std::string_view(LevelWord(lvl)));
  if (enc.Caller) {
    out.push_back(' ');
    AppendCallerTo(out, loc);
  }
  tail = out.size();
  out.push_back(' ');
  out.append(context);
  out.push_back(' ');
}

// The line the thread is building.
struct Line {
  fmt::memory_buffer buf;
  size_t tail = 0;
  bool busy = false;
};
thread_local Line t_line;

// The head of the thread's last line, reused while the next line has the same time text, level,
// source position and context (a loop logging the same line for each server or coin).
struct Head {
  int64_t ms = INT64_MIN;
  const Sinks* sinks = nullptr;
  const char* file = nullptr;
  uint_least32_t line = 0;
  Level lvl = Level::Debug;
  std::string context;
  std::string text;
  size_t tail = 0;
};
thread_local Head t_head;

}  // namespace

// One finished line (ending in "\n") to every destination whose threshold the level reaches:
// simple.log's line is its own time and level word before the same context and message, copied
// from main.log's line past its caller element.
void Ilogger::Deliver(Level lvl, std::string_view line, size_t tail) const {
  sinks_->mainLines->Add(line);
  if (sinks_->console) WriteConsole(sinks_->consoleFd, line);
  if (lvl < Level::Info) return;
  thread_local std::string simple;
  simple.assign(SimpleTime(*sinks_));
  simple += ' ';
  simple += LevelWord(lvl);
  simple.append(line.substr(tail));
  if (auto r = sinks_->simpleFile.Write(simple); !r) ReportWriteError("simple.log", r.error());
  // A rare long line does not keep its buffer for the thread's life.
  if (simple.capacity() > kKeptLineBytes) std::string().swap(simple);
}

fmt::memory_buffer* Ilogger::BeginLine(Level lvl, const std::source_location& loc) const {
  if (t_line.busy) return nullptr;
  t_line.busy = true;
  RefreshTime(*sinks_);
  t_line.buf.clear();
  Head& h = t_head;
  if (h.ms == t_time.ms && h.sinks == sinks_.get() && h.file == loc.file_name() && h.line == loc.line() &&
      h.lvl == lvl && h.context == ctx_) {
    t_line.buf.append(std::string_view(h.text));
    t_line.tail = h.tail;
    return &t_line.buf;
  }
  AppendHead(t_line.buf, t_line.tail, sinks_->mainEnc, t_time.main, lvl, loc, ctx_);
  h.ms = t_time.ms;
  h.sinks = sinks_.get();
  h.file = loc.file_name();
  h.line = loc.line();
  h.lvl = lvl;
  h.context.assign(ctx_);
  h.text.assign(t_line.buf.data(), t_line.buf.size());
  h.tail = t_line.tail;
  return &t_line.buf;
}

void Ilogger::EndLine(Level lvl, bool ok) const {
  if (ok) {
    t_line.buf.push_back('\n');
    Deliver(lvl, std::string_view(t_line.buf.data(), t_line.buf.size()), t_line.tail);
  }
  if (t_line.buf.capacity() > kKeptLineBytes) t_line.buf = fmt::memory_buffer();
  t_line.busy = false;
}

void Ilogger::Write(Level lvl, const std::source_location& loc, std::string_view msg) const {
  if (!sinks_) return;
  if (fmt::memory_buffer* line = BeginLine(lvl, loc)) {
    line->append(msg);
    EndLine(lvl, true);
    return;
  }
  // Logged while the thread builds a line: a line of its own.
  fmt::memory_buffer own;
  size_t tail = 0;
  RefreshTime(*sinks_);
  AppendHead(own, tail, sinks_->mainEnc, t_time.main, lvl, loc, ctx_);
  own.append(msg);
  own.push_back('\n');
  Deliver(lvl, std::string_view(own.data(), own.size()), tail);
}

std::shared_ptr<Ilogger> Ilogger::With(std::string_view, std::string_view value) const {
  std::string ctx = ctx_;
  if (!ctx.empty()) ctx += ",";
  ctx += value;
  return std::make_shared<Ilogger>(sinks_, std::move(ctx), "");
}

Result<> Init(const std::string& rootPath, bool console, int consoleFd) {
  struct stat st{};
  if (::stat(rootPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(4096, "Log directory doesn't exist");
    return Fail(4097, fmt::format("Failed to Stat() logdir: {}", std::strerror(errno)));
  }
  std::string mainPath = rootPath + "/main.log";
  std::string simplePath = rootPath + "/simple.log";
  if (auto r = PrepareFile(mainPath, "logfile"); !r) return r;
  if (auto r = PrepareFile(simplePath, "simple logfile"); !r) return r;

  auto sinks = std::make_shared<Sinks>();
  for (auto* w : {&sinks->mainFile, &sinks->simpleFile}) {
    w->MaxSize = kMaxSizeMiB;
    w->MaxAge = kMaxAgeDays;
    w->MaxBackups = kMaxBackups;
    w->LocalTime = false;
  }
  sinks->mainFile.Filename = mainPath;
  sinks->mainFile.Compress = true;
  sinks->simpleFile.Filename = simplePath;
  sinks->simpleFile.Compress = false;
  sinks->mainEnc = NewQVConsoleEncoder(TimeEncoder, true);
  sinks->simpleEnc = NewQVConsoleEncoder(SimpleTimeEncoder, false);
  sinks->console = console;
  sinks->consoleFd = consoleFd;
  sinks->mainLines = std::make_unique<LineWriter>(sinks->mainFile);

  g_root = std::make_shared<Ilogger>(sinks, "", "\n");
  g_sinks = sinks;
  g_ready.store(true, std::memory_order_release);
  return {};
}

void Flush() {
  if (!g_ready.load(std::memory_order_acquire)) return;
  g_sinks->mainLines->Flush();
}

void WaitForLogCleanup() {
  if (!g_ready.load(std::memory_order_acquire)) return;
  Flush();
  g_sinks->mainFile.WaitForCleanup();
  g_sinks->simpleFile.WaitForCleanup();
}

const Ilogger& L(const Context& ctx) {
  if (ctx.logger) return *ctx.logger;
  static const Ilogger silent;
  if (!g_ready.load(std::memory_order_acquire)) return silent;
  return *g_root;
}

Context SetContext(const Context& ctx, std::string_view prefix) {
  if (!g_ready.load(std::memory_order_acquire)) return ctx;
  Context out = ctx;
  out.logger = g_root->With("rqid", GenerateRequestID(prefix));
  return out;
}

std::string GenerateRequestID(std::string_view prefix) {
  unsigned char b[6];
  if (RAND_bytes(b, sizeof b) != 1) return "???";
  return fmt::format("{}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", prefix, b[0], b[1], b[2], b[3], b[4], b[5]);
}

}  // namespace zm::logger
