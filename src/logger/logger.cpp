#include "logger/logger.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

namespace zm::logger {

// The destinations. Each file takes every line in one write.
class Sinks {
 public:
  int mainFd = -1;
  int simpleFd = -1;
  bool console = false;
};

namespace {

std::shared_ptr<Ilogger> g_root;  // written once by Init, before any other task exists
std::atomic<bool> g_ready{false};

const char* LevelWord(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "DEBUG";
}

// "folder/file.cpp:123": the folder holding the source file and the file name.
std::string CallerText(const std::source_location& loc) {
  std::string_view p = loc.file_name();
  auto last = p.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    auto prev = p.rfind('/', last - 1);
    if (prev != std::string_view::npos) p = p.substr(prev + 1);
  }
  return fmt::format("{}:{}", p, loc.line());
}

struct LocalTime {
  std::tm tm{};
  int ms = 0;
};
LocalTime Now() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  LocalTime t;
  localtime_r(&secs, &t.tm);
  t.ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  return t;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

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

bool Ilogger::Enabled(Level) const { return sinks_ != nullptr; }

void Ilogger::Write(Level lvl, const std::source_location& loc, std::string_view msg) const {
  if (!sinks_) return;
  LocalTime t = Now();
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string line;
  line.reserve(1024);
  line = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} {} {} {} {}\n", t.tm.tm_year + 1900, t.tm.tm_mon + 1,
                     t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.ms, LevelWord(lvl), CallerText(loc), ctx_,
                     msg);
  if (sinks_->mainFd >= 0) WriteAll(sinks_->mainFd, line);
  if (sinks_->console) WriteAll(STDOUT_FILENO, line);
  if (lvl >= Level::Info && sinks_->simpleFd >= 0) {
    std::string s = fmt::format("{} {:>2} {:02}:{:02}:{:02}.{:03} {} {} {}\n", kMonths[t.tm.tm_mon], t.tm.tm_mday,
                                t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.ms, LevelWord(lvl), ctx_, msg);
    WriteAll(sinks_->simpleFd, s);
  }
}

std::shared_ptr<Ilogger> Ilogger::With(std::string_view, std::string_view value) const {
  std::string ctx = ctx_;
  if (!ctx.empty()) ctx += ",";
  ctx += value;
  return std::make_shared<Ilogger>(sinks_, std::move(ctx), "");
}

Result<> Init(const std::string& rootPath, bool console) {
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
  sinks->mainFd = ::open(mainPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  sinks->simpleFd = ::open(simplePath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  sinks->console = console;
  g_root = std::make_shared<Ilogger>(sinks, "", "\n");
  g_ready.store(true, std::memory_order_release);
  return {};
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
