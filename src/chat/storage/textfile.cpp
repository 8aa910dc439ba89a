#include "chat/storage/textfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "locations/durable.hpp"

namespace zm::chat::storage::textfile {

ReadResult ReadWhole(const std::string& path) {
  ReadResult r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.err = errno;
    r.kind = r.err == ENOENT ? ReadResult::Missing : ReadResult::OpenFailed;
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) r.data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = errno;
      r.kind = ReadResult::ReadFailed;
      r.data.clear();
      break;
    }
    if (n == 0) break;
    r.data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return r;
}

std::vector<Line> SplitLines(std::string_view content) {
  std::vector<Line> out;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    out.push_back({content.substr(start, end - start), start});
    start = end + 1;
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) break;
    out.push_back(s.substr(start, p - start));
    start = p + sep.size();
  }
  out.push_back(s.substr(start));
  return out;
}

AppendResult AppendLine(const std::string& path, std::string_view line, unsigned mode) {
  AppendResult r;
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) {
    r.kind = AppendResult::OpenFailed;
    r.err = errno;
    return r;
  }
  ::fchmod(fd, mode);  // owner-only also for a file made by an older version
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
    if (last != '\n') out.push_back('\n');
  }
  out.append(line);
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(fd, out.data() + off, out.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.kind = AppendResult::WriteFailed;
      r.err = errno;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && r.kind == AppendResult::Ok) {
    r.kind = AppendResult::WriteFailed;
    r.err = errno;
  }
  return r;
}

Result<std::optional<std::string>> Read(const Context& ctx, const std::string& path, const Texts& t) {
  const auto& log = logger::L(ctx);
  auto r = ReadWhole(path);
  switch (r.kind) {
    case ReadResult::Missing:
      log.Debug("File doesn't exist yet. Return an empty slice");
      return std::nullopt;
    case ReadResult::OpenFailed:
      log.Debugf("Failed to open {}: {}", path, std::strerror(r.err));
      return Fail(4100, std::string(t.open));
    case ReadResult::ReadFailed:
      log.Errorf("{}: read {}: {}", t.read, path, std::strerror(r.err));
      return Fail(4100, std::string(t.read));
    case ReadResult::Ok:
      break;
  }
  return std::move(r.data);
}

Result<> Append(const Context& ctx, const std::string& path, std::string_view line, unsigned mode, const Texts& t) {
  const auto& log = logger::L(ctx);
  auto a = AppendLine(path, line, mode);
  if (a.kind == AppendResult::OpenFailed) {
    log.Debugf("Failed to open {}: {}", path, std::strerror(a.err));
    return Fail(4100, std::string(t.open));
  }
  if (a.kind == AppendResult::WriteFailed) {
    log.Debugf("{}: write {}: {}", t.writeLog, path, std::strerror(a.err));
    return Fail(4100, std::string(t.write));
  }
  return {};
}

Result<> Replace(const Context& ctx, const std::string& path, std::string_view data, unsigned mode, const Texts& t) {
  if (auto w = durable::WriteFileAtomic(path, data, mode); !w) {
    logger::L(ctx).Debugf("{}: {}", t.writeLog, w.error().Message);
    return Fail(4100, std::string(t.write));
  }
  return {};
}

}  // namespace zm::chat::storage::textfile
