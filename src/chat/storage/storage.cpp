#include "chat/storage/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "chat/storage/textfile.hpp"
#include "config/config.hpp"
#include "utils/utils.hpp"

namespace zm::chat::storage {

namespace {

// Guards every conversation file of the process.
std::mutex lock;

constexpr unsigned kFileMode = 0600;
constexpr unsigned kFolderMode = 0700;

std::string FolderPath() { return config::ROOT_PATH.load() + "/" + std::string(DB_FOLDER); }

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal integer with an optional sign, nothing else.
template <class T>
bool ParseDecimal(std::string_view s, T& out) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (!AllDigits(digits)) return false;
  if (s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A conversation read under the lock: its bytes, its lines, and the well-formed messages with
// the index of the line each came from.
struct Loaded {
  std::string content;
  std::vector<textfile::Line> lines;
  std::vector<StorageMessage> messages;
  std::vector<size_t> lineOf;
};

constexpr textfile::Texts kTexts{"Failed to open message file", "Failed to read messages file",
                                 "Failed to add message", "Failed to add message"};

Result<Loaded> Load(const Context& ctx, const std::string& path) {
  const auto& log = logger::L(ctx);
  Loaded l;
  auto r = textfile::Read(ctx, path, kTexts);
  if (!r) return Fail(r.error());
  if (!*r) return l;
  l.content = std::move(**r);
  l.lines = textfile::SplitLines(l.content);
  for (size_t i = 0; i < l.lines.size(); i++) {
    StorageMessage m;
    // Lines are named by their number: their content is a conversation's text.
    switch (ParseMessageLine(l.lines[i].text, m)) {
      case LineFault::Fields:
        log.Debugf("Failed to parse line: {}", i + 1);
        continue;
      case LineFault::Time:
        log.Debugf("Failed to parse time in the line: {}", i + 1);
        continue;
      case LineFault::Text:
        log.Debugf("Failed to decode message in the line: {}", i + 1);
        continue;
      case LineFault::None:
        break;
    }
    l.messages.push_back(std::move(m));
    l.lineOf.push_back(i);
  }
  return l;
}

// "db" <sn> "." <conversation> ".db"
bool ParseFileName(std::string_view name, uint32_t& sn, int64_t& cid) {
  if (!name.starts_with("db") || !name.ends_with(".db")) return false;
  std::string_view mid = name.substr(2, name.size() - 5);
  auto dot = mid.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view a = mid.substr(0, dot), b = mid.substr(dot + 1);
  return AllDigits(a) && AllDigits(b) && ParseDecimal(a, sn) && ParseDecimal(b, cid);
}

}  // namespace

LineFault ParseMessageLine(std::string_view raw, StorageMessage& m) {
  auto f = textfile::Split(textfile::TrimSpace(raw), " ");
  if (f.size() != 5) return LineFault::Fields;
  int64_t secs = 0;
  if (!ParseDecimal(f[0], secs)) return LineFault::Time;
  auto text = utils::DecodeStdBase64(f[3]);
  if (!text) return LineFault::Text;
  m.Timestamp = TimePoint{std::chrono::seconds(secs)};
  m.IsOutgoing = f[1] == "O";
  m.NovkaIDX = 0;
  if (int idx = 0; ParseDecimal(f[2], idx)) m.NovkaIDX = idx;
  m.Message.assign(text->begin(), text->end());
  m.ID = std::string(f[4]);
  return LineFault::None;
}

// An existing regular file made owner-only (a link is left as it is).
void OwnerOnly(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0) ::fchmod(fd, kFileMode);
  ::close(fd);
}

void Init() {
  const std::string dir = FolderPath();
  if (::mkdir(dir.c_str(), kFolderMode) != 0) {
    struct stat st {};
    if (errno != EEXIST || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    ::chmod(dir.c_str(), kFolderMode);
  }
  // Files left readable to others by an older version: conversations and the contacts' secrets.
  OwnerOnly(config::ROOT_PATH.load() + "/contacts.txt");
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n.starts_with("db") && n.ends_with(".db")) OwnerOnly(dir + "/" + std::string(n));
    }
    ::closedir(d);
  }
}

std::string GetMessageFilename(uint32_t sn, uint16_t conversationID) {
  return fmt::format("{}/db{}.{}.db", FolderPath(), sn, conversationID);
}

Result<std::vector<StorageMessage>> GetMessages(const Context& ctx, uint32_t sn, uint16_t conversationID) {
  logger::L(ctx).Debug("Getting local messages");
  std::lock_guard g(lock);
  auto l = Load(ctx, GetMessageFilename(sn, conversationID));
  if (!l) return Fail(l.error());
  return std::move(l->messages);
}

Result<> AddMessage(const Context& ctx, uint32_t sn, uint32_t id, uint16_t conversationID, std::string_view text,
                    bool outgoing, int novkaIdx, TimePoint at) {
  const auto& log = logger::L(ctx);
  log.Debug("Adding message");
  const std::string path = GetMessageFilename(sn, conversationID);
  std::lock_guard g(lock);
  auto l = Load(ctx, path);
  if (!l) {
    log.Errorf("Failed to get messages: {}", l.error().Message);
    return Fail(l.error());
  }
  const std::string idText = std::to_string(id);
  const std::string line = fmt::format("{} {} {} {} {}\n", at.time_since_epoch().count(), outgoing ? "O" : "I",
                                       novkaIdx, utils::EncodeStdBase64(utils::AsBytes(text)), idText);

  // A received message that repeats the id of the received message on the file's last line
  // takes that line's place: an answer growing under one id, or a message fetched twice. A sent
  // message never replaces a line.
  const bool replace = !outgoing && !l->messages.empty() && !l->messages.back().IsOutgoing &&
                       l->messages.back().ID == idText && l->lineOf.back() + 1 == l->lines.size();
  if (replace) {
    log.Debugf("Updating message {} instead of appending it", idText);
    std::string next = l->content.substr(0, l->lines.back().offset);
    next += line;
    if (auto w = textfile::Replace(ctx, path, next, kFileMode, kTexts); !w) return w;
    log.Debug("Removed last line from the file");
    log.Debug("Message added");
    return {};
  }

  log.Debug("Appending text");
  if (auto a = textfile::Append(ctx, path, line, kFileMode, kTexts); !a) return a;
  log.Debug("Message added");
  return {};
}

Result<std::vector<Conversation>> ListConversations(const Context& ctx) {
  const auto& log = logger::L(ctx);
  log.Debug("Listing conversations");
  const std::string dir = FolderPath();
  std::lock_guard g(lock);
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      const std::string why = fmt::format("open {}: {}", dir, std::strerror(errno));
      log.Errorf("Failed to read message folder: {}", why);
      return Fail(4100, why);
    }
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());

  std::vector<Conversation> out;
  for (const auto& name : names) {
    if (name.size() < 3 || !name.ends_with(".db")) {
      log.Debugf("Skipping {}: not a conversation file", name);
      continue;
    }
    Conversation c;
    if (!ParseFileName(name, c.Sn, c.ConversationID)) {
      log.Debugf("Incorrect file name {}", name);
      continue;
    }
    std::ifstream f(dir + "/" + name, std::ios::binary);
    if (!f) {
      log.Debugf("Failed to read {}: {}", name, std::strerror(errno));
      continue;
    }
    std::string first;
    std::getline(f, first);
    StorageMessage m;
    switch (ParseMessageLine(first, m)) {
      case LineFault::Fields:
        log.Debugf("Failed to parse line: 1 in {}", name);
        continue;
      case LineFault::Time:
        log.Debugf("Failed to parse time in the line: 1 in {}", name);
        continue;
      case LineFault::Text:
        log.Debugf("Failed to decode message in the line: 1 in {}", name);
        continue;
      case LineFault::None:
        break;
    }
    c.Title = std::move(m.Message);
    c.Timestamp = m.Timestamp;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace zm::chat::storage
