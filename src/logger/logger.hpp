// The structured logger: every component logs through the logger its context carries, or the
// process-wide logger when there is none. Messages are fmt format strings ("{}"), always literals;
// the caller's source position is captured at the call.
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <iterator>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "perror/perror.hpp"

namespace zm::logger {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

class Sinks;  // the destinations of the process-wide logger (logger.cpp)

// A format string checked at compile time, with the source position of the call that gave it.
template <class... A>
struct Fmt {
  fmt::format_string<A...> str;
  std::source_location loc;
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval Fmt(const S& s, std::source_location l = std::source_location::current()) : str(s), loc(l) {}
};

// A text with the source position of the call that gave it.
struct Msg {
  std::string_view text;
  std::source_location loc;
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Msg(const S& s, std::source_location l = std::source_location::current()) : text(s), loc(l) {}
};

class Ilogger {
 public:
  Ilogger() = default;
  Ilogger(std::shared_ptr<Sinks> sinks, std::string ctx, std::string ls)
      : Ls(std::move(ls)), sinks_(std::move(sinks)), ctx_(std::move(ctx)) {}

  // Line separator: "\n" on the process-wide logger, empty on loggers made by With.
  std::string Ls;

  void Debug(Msg m) const { Write(Level::Debug, m.loc, m.text); }
  void Info(Msg m) const { Write(Level::Info, m.loc, m.text); }

  template <class... A>
  void Debugf(Fmt<std::type_identity_t<A>...> f, A&&... a) const { Logf(Level::Debug, f, std::forward<A>(a)...); }
  template <class... A>
  void Infof(Fmt<std::type_identity_t<A>...> f, A&&... a) const { Logf(Level::Info, f, std::forward<A>(a)...); }
  template <class... A>
  void Warnf(Fmt<std::type_identity_t<A>...> f, A&&... a) const { Logf(Level::Warn, f, std::forward<A>(a)...); }
  template <class... A>
  void Errorf(Fmt<std::type_identity_t<A>...> f, A&&... a) const { Logf(Level::Error, f, std::forward<A>(a)...); }

  // For routines that log on behalf of their caller: the caller passes its own position.
  template <class... A>
  void LogAt(Level lvl, const std::source_location& loc, fmt::format_string<A...> f, A&&... a) const {
    if (!Enabled(lvl)) return;
    Format(lvl, loc, f, std::forward<A>(a)...);
  }

  // A new logger whose lines also carry the text field; the receiver is unchanged.
  std::shared_ptr<Ilogger> With(std::string_view key, std::string_view value) const;

  // The context values joined by ",".
  const std::string& ContextText() const { return ctx_; }

  // One finished line to every destination whose threshold the level reaches.
  void Write(Level lvl, const std::source_location& loc, std::string_view msg) const;
  bool Enabled(Level lvl) const;

 private:
  template <class... A>
  void Logf(Level lvl, const Fmt<std::type_identity_t<A>...>& f, A&&... a) const {
    if (!Enabled(lvl)) return;
    if constexpr (sizeof...(A) == 0) {
      // With no arguments the format is taken as it stands.
      fmt::string_view sv = f.str;
      Write(lvl, f.loc, std::string_view(sv.data(), sv.size()));
    } else {
      Format(lvl, f.loc, f.str, std::forward<A>(a)...);
    }
  }
  // The message is formatted straight into the thread's line buffer, after the line's time,
  // level, caller and context; into a text of its own while the thread is already formatting a
  // line (a value whose formatter logs).
  template <class... A>
  void Format(Level lvl, const std::source_location& loc, fmt::format_string<A...> f, A&&... a) const {
    if (!sinks_) return;
    fmt::memory_buffer* line = BeginLine(lvl, loc);
    if (line == nullptr) {
      Write(lvl, loc, fmt::format(f, std::forward<A>(a)...));
      return;
    }
    struct Done {
      const Ilogger& l;
      Level lvl;
      bool ok = false;
      ~Done() { l.EndLine(lvl, ok); }
    } done{*this, lvl};
    fmt::format_to(fmt::appender(*line), f, std::forward<A>(a)...);
    done.ok = true;
  }
  // The thread's line buffer holding the line's head (time, level, caller, context); none while
  // the thread is already building a line.
  fmt::memory_buffer* BeginLine(Level lvl, const std::source_location& loc) const;
  // Ends the line begun, its message appended, and hands it to the destinations (ok), or drops it.
  void EndLine(Level lvl, bool ok) const;
  void Deliver(Level lvl, std::string_view line, size_t tail) const;
  std::shared_ptr<Sinks> sinks_;
  std::string ctx_;
};

}  // namespace zm::logger

namespace zm {

// The request context: carries only the request's logger (no cancellation, no deadlines).
struct Context {
  std::shared_ptr<const logger::Ilogger> logger;
};

}  // namespace zm

namespace zm::logger {

// Builds the process-wide logger over main.log and simple.log in the data root; with console,
// main.log's lines are also written to consoleFd (standard output unless given).
Result<> Init(const std::string& rootPath, bool console, int consoleFd = 1);

// The logger the context carries, else the process-wide logger (a silent one before Init).
const Ilogger& L(const Context& ctx = {});

// A context carrying a new request logger with the field rqid; unchanged before Init.
Context SetContext(const Context& ctx, std::string_view prefix);

// prefix, "-" and 12 lower-case hex digits from the random source; "???" when it fails.
std::string GenerateRequestID(std::string_view prefix);

// The time element of main.log and standard output: 2024-11-19 14:03:07.045 (local time).
std::string TimeEncoder(const std::tm& local, int millis);
// The time element of simple.log: "Nov  9 14:03:07.045" (local time, day right-aligned in two).
std::string SimpleTimeEncoder(const std::tm& local, int millis);

// The line encoder: time, level word, caller (when it has a caller element), the context
// values joined by ",", the message, "\n", blank-separated. An empty context leaves two blanks.
struct QVConsoleEncoder {
  std::string (*TimeFormatter)(const std::tm&, int) = TimeEncoder;
  bool Caller = true;
  // Appends the finished line to out.
  void EncodeEntry(std::string& out, const std::tm& local, int millis, Level lvl, const std::source_location& loc,
                   std::string_view context, std::string_view msg) const;
  // The same with the time element already formatted by TimeFormatter.
  void EncodeEntryAt(std::string& out, std::string_view timeText, Level lvl, const std::source_location& loc,
                     std::string_view context, std::string_view msg) const;
};
QVConsoleEncoder NewQVConsoleEncoder(std::string (*timeFormatter)(const std::tm&, int), bool caller);

// The level word: "DEBUG", "INFO", "WARN", "ERROR".
const char* LevelWord(Level l);

// Returns once every line logged before the call is in main.log (its lines are written by a thread
// of their own). Called before each API answer and at exit; a reader of the file calls it first.
void Flush();

// Blocks until the log files' cleanup tasks are idle (compressions and removals finished).
void WaitForLogCleanup();

}  // namespace zm::logger
