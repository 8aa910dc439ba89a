// The line-file pieces shared by the conversation files and the contacts file: reading a whole
// file, cutting it into lines, appending one line so that it always starts a line of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.hpp"
#include "perror/perror.hpp"

namespace zm::chat::storage::textfile {

// A whole file: its bytes, or why it could not be had.
struct ReadResult {
  enum Kind { Ok, Missing, OpenFailed, ReadFailed } kind = Ok;
  std::string data;
  int err = 0;  // errno of a failure
};
ReadResult ReadWhole(const std::string& path);

// One line of a file: its text without the line feed and where it starts.
struct Line {
  std::string_view text;
  size_t offset = 0;
};
// The lines of the content: each ended by a line feed, the last one also when it has none. An
// empty content has no lines; a content ending in a line feed has no empty line after it.
std::vector<Line> SplitLines(std::string_view content);

// The text without leading and trailing white space (blank, tab, line feed, carriage return,
// vertical tab, form feed).
std::string_view TrimSpace(std::string_view s);

// The pieces of s between every occurrence of sep (n occurrences give n + 1 pieces).
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

// Appends line (which ends in a line feed) in one write, creating the file with the mode when
// missing and giving an existing one that mode. When the file's last byte is not a line feed a
// line feed is written first, so the line never joins a torn one. A failure says which step.
struct AppendResult {
  enum Kind { Ok, OpenFailed, WriteFailed } kind = Ok;
  int err = 0;
};
AppendResult AppendLine(const std::string& path, std::string_view line, unsigned mode);

// The texts of one kind of file's failures (each a 4100 error), and the word of its write log line.
struct Texts {
  std::string_view open;      // "Failed to open message file"
  std::string_view read;      // "Failed to read messages file"
  std::string_view write;     // "Failed to add message"
  std::string_view writeLog;  // "Failed to add message"
};

// The whole file; nothing when it does not exist (logged at debug).
Result<std::optional<std::string>> Read(const Context& ctx, const std::string& path, const Texts& t);
// AppendLine with its failures logged and given their texts.
Result<> Append(const Context& ctx, const std::string& path, std::string_view line, unsigned mode, const Texts& t);
// Replaces the file whole: a new file renamed over it, so a failure leaves the old one as it was.
Result<> Replace(const Context& ctx, const std::string& path, std::string_view data, unsigned mode, const Texts& t);

}  // namespace zm::chat::storage::textfile
