// config.toml: decoding, the merge with the process values, and the whole-file rewrite.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/config.hpp"

namespace zm::config {

namespace {

// Recursive because the routines nest: ReadApplyConfig calls SaveDefaultConfig and, through
// ApplyString, Apply, and each of those locks again. A plain mutex would deadlock there.
std::recursive_mutex g_fileMutex;

// ---- decoding ----

const char* TypeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    default: return "none";
  }
}

// Reports the line where the offending value starts, the full key and both types, so a user can
// find the entry in the file.
std::string TypeError(const toml::node& n, const std::string& key, const char* want) {
  return fmt::format("toml: line {} (last key \"{}\"): incompatible types: TOML value has type {}; destination has type {}",
                     n.source().begin.line, key, TypeName(n.type()), want);
}

// Typed reads from one TOML table. A missing key succeeds and leaves the target as it was, so the
// record's initial value comes to mean "not given"; a value of the wrong type is an error, with no
// conversion. Keys that are not asked for are ignored. The table is held by reference and must
// outlive the decoder.
class Decoder {
 public:
  explicit Decoder(const toml::table& t, std::string prefix) : t_(t), prefix_(std::move(prefix)) {}

  Result<> Str(const char* key, std::string& out) {
    const toml::node* n = t_.get(key);
    if (n == nullptr) return {};
    if (!n->is_string()) return FailPlain(TypeError(*n, Key(key), "string"));
    out = n->as_string()->get();
    return {};
  }
  Result<> Int(const char* key, int64_t& out) {
    const toml::node* n = t_.get(key);
    if (n == nullptr) return {};
    if (!n->is_integer()) return FailPlain(TypeError(*n, Key(key), "integer"));
    out = n->as_integer()->get();
    return {};
  }
  // Lets Int check the type, then narrows only after the range test: 65535 is stored, while 65536,
  // which the cast would turn into 0, is an error.
  Result<> U16(const char* key, uint16_t& out) {
    int64_t v = 0;
    const toml::node* n = t_.get(key);
    if (n == nullptr) return {};
    if (auto r = Int(key, v); !r) return r;
    if (v < 0 || v > 65535)
      return FailPlain(fmt::format("toml: line {} (last key \"{}\"): {} is out of the range 0 to 65535", n->source().begin.line,
                                   Key(key), v));
    out = static_cast<uint16_t>(v);
    return {};
  }
  Result<> Bool(const char* key, bool& out) {
    const toml::node* n = t_.get(key);
    if (n == nullptr) return {};
    if (!n->is_boolean()) return FailPlain(TypeError(*n, Key(key), "boolean"));
    out = n->as_boolean()->get();
    return {};
  }
  // The items are gathered aside and moved in at the end, so a bad element leaves the target
  // untouched. An empty array yields a present, empty list; only a missing key leaves it absent.
  Result<> List(const char* key, std::optional<std::vector<std::string>>& out) {
    const toml::node* n = t_.get(key);
    if (n == nullptr) return {};
    if (!n->is_array()) return FailPlain(TypeError(*n, Key(key), "array"));
    std::vector<std::string> items;
    for (const toml::node& e : *n->as_array()) {
      if (!e.is_string()) return FailPlain(TypeError(e, Key(key), "string"));
      items.push_back(e.as_string()->get());
    }
    out = std::move(items);
    return {};
  }

 private:
  // Gives the dotted name for messages: "coin_id" under "main" becomes "main.coin_id", while a
  // top-level "title" stays as it is.
  std::string Key(const char* key) const { return prefix_.empty() ? key : prefix_ + "." + key; }
  const toml::table& t_;
  std::string prefix_;
};

// Builds a fresh record and touches no process value, so a caller may drop the result without
// effect. Both syntax errors and wrong types come back as plain errors.
Result<RConfig> Decode(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return FailPlain(fmt::format("toml: line {} (column {}): {}", e.source().begin.line, e.source().begin.column,
                                 e.description()));
  } catch (const std::exception& e) {
    return FailPlain(fmt::format("toml: {}", e.what()));
  }
  RConfig c;
  Decoder top(root, "");
  if (auto r = top.Str("title", c.Title); !r) return std::unexpected(r.error());
  if (auto r = top.Str("help", c.Help); !r) return std::unexpected(r.error());
  const toml::node* mainNode = root.get("main");
  // A file without the table is valid: every field of main keeps its initial zero, false, empty or
  // absent value.
  if (mainNode == nullptr) return c;
  if (!mainNode->is_table()) return FailPlain(TypeError(*mainNode, "main", "table"));
  Decoder d(*mainNode->as_table(), "main");
  MainSection& m = c.Main;
  // A braced list is evaluated in order, so all the reads run before any result is looked at. The
  // loop below then reports the first failure in this order, which need not be the first in the
  // file, and the partly filled record is discarded.
  Result<> steps[] = {
      d.Int("http_timeout", m.HTTPTimeout),
      d.Str("domain", m.Domain),
      d.Int("max_notes_to_send", m.MaxNotesToSend),
      d.Str("export_background", m.ExportBackground),
      d.Str("brand_color", m.BrandColor),
      d.List("guardians", m.Guardians),
      d.List("private_novkas", m.LocalNovkas),
      d.Str("protocol", m.ProtocolMode),
      d.Bool("serial_mode", m.SerialMode),
      d.Bool("http_mode", m.HTTPMode),
      d.Int("default_timeout_mult", m.DefaultTimeoutMult),
      d.Int("echo_timeout_mult", m.EchoTimeoutMult),
      d.Int("change_server_sn", m.ChangeServerSN),
      d.Bool("encryption_disabled", m.EncryptionDisabled),
      d.Bool("use_local_novkas", m.UseLocalNovkas),
      d.Str("admin_key", m.AdminKey),
      d.U16("coin_id", m.CoinID),
      d.Str("purchase_address", m.PurchaseAddress),
  };
  for (auto& r : steps)
    if (!r) return std::unexpected(r.error());
  return c;
}

// ---- encoding ----

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned on purpose: with a signed char, bytes from 0x80 up would be negative, fall below 0x20
  // and be escaped one by one, breaking UTF-8 text. As it is they pass through unchanged.
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (ch < 0x20 || ch == 0x7f)
          out += fmt::format("\\u{:04X}", ch);
        else
          out += static_cast<char>(ch);
    }
  }
  out += '"';
  return out;
}

// An empty vector gives "[]", which decodes to a present, empty list and so stays distinct from a
// list that was never set.
std::string List(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += Quote(v[i]);
  }
  out += "]";
  return out;
}

// ---- writing ----

// Writes text to a new file beside path, makes it durable and renames it over path (mode 0600:
// the file holds the administrator key).
Result<> WriteWhole(const std::string& path, const std::string& text) {
  // The temporary file sits in the same folder because rename cannot move a file across file
  // systems.
  std::string tmpl = path + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  // mkstemp needs a writable, terminated buffer: it replaces the X characters in place with the
  // name it chose.
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return FailPlain(OsError("open", path, errno));
  std::string tmp(name.data());
  // Callers pass errno as an argument, so it is saved before close and unlink can change it. Only
  // for use while fd is open.
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return FailPlain(OsError(op, path, err));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  std::string_view rest = text;
  // write may accept fewer bytes than asked, so the written part is dropped and the rest tried
  // again.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // Not routed through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return FailPlain(OsError("close", path, err));
  }
  // The replacement is atomic: another process opening path gets the whole old file or the whole
  // new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return FailPlain(OsError("rename", path, err));
  }
  // The folder part of the path: "/data/zm/config.toml" gives "/data/zm". A bare file name gives
  // an empty text, replaced by "." below.
  std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  if (dir.empty()) dir = ".";
  // Syncing the folder makes the rename itself durable. This is best effort: the new file is
  // already in place, so a failure here is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

// The lock lasts as long as the returned object, so a caller must keep it in a variable; as a
// discarded temporary it would be released at once.
std::unique_lock<std::recursive_mutex> LockConfigFile() { return std::unique_lock(g_fileMutex); }

// The text is built from the record alone, so rewriting a file drops the user's comments and any
// keys the record does not know. Refused is not written either.
std::string Encode(const RConfig& c) {
  const MainSection& m = c.Main;
  std::string s;
  s += "title = " + Quote(c.Title) + "\n";
  s += "help = " + Quote(c.Help) + "\n";
  s += "\n[main]\n";
  s += fmt::format("  http_timeout = {}\n", m.HTTPTimeout);
  s += "  domain = " + Quote(m.Domain) + "\n";
  s += fmt::format("  max_notes_to_send = {}\n", m.MaxNotesToSend);
  s += "  export_background = " + Quote(m.ExportBackground) + "\n";
  s += "  brand_color = " + Quote(m.BrandColor) + "\n";
  // An absent list gets no line, so it is absent again when the file is read back.
  if (m.Guardians) s += "  guardians = " + List(*m.Guardians) + "\n";
  if (m.LocalNovkas) s += "  private_novkas = " + List(*m.LocalNovkas) + "\n";
  s += "  protocol = " + Quote(m.ProtocolMode) + "\n";
  s += fmt::format("  serial_mode = {}\n", m.SerialMode);
  s += fmt::format("  http_mode = {}\n", m.HTTPMode);
  s += fmt::format("  default_timeout_mult = {}\n", m.DefaultTimeoutMult);
  s += fmt::format("  echo_timeout_mult = {}\n", m.EchoTimeoutMult);
  s += fmt::format("  change_server_sn = {}\n", m.ChangeServerSN);
  s += fmt::format("  encryption_disabled = {}\n", m.EncryptionDisabled);
  s += fmt::format("  use_local_novkas = {}\n", m.UseLocalNovkas);
  s += "  admin_key = " + Quote(m.AdminKey) + "\n";
  s += fmt::format("  coin_id = {}\n", m.CoinID);
  // A refused address is still in the record and is written back as the user typed it.
  if (!m.PurchaseAddress.empty()) s += "  purchase_address = " + Quote(m.PurchaseAddress) + "\n";
  return s;
}

// Zero stands for "not given", so a 0 in the file cannot set the value to 0. With a process value
// of 100, a field of 0 becomes 100 and a field of 250 makes both 250.
void SetMainVar(int64_t& field, Setting<int64_t>& value) {
  if (field != 0)
    value.store(field);
  else
    field = value.load();
}

void SetMainVar(uint16_t& field, Setting<uint16_t>& value) {
  if (field != 0)
    value.store(field);
  else
    field = value.load();
}

// Empty text counts as "not given", so the file cannot clear a text that the process already
// holds.
void SetMainVar(std::string& field, Setting<std::string>& value) {
  if (!field.empty())
    value.store(field);
  else
    field = value.load();
}

// Presence decides, not length: an empty list in the file replaces the process value with an empty
// one.
void SetMainVar(std::optional<std::vector<std::string>>& field, Setting<std::vector<std::string>>& value) {
  if (field)
    value.store(*field);
  else
    field = value.load();
}

// Here the process value may itself be absent, in which case an absent field stays absent.
void SetMainVar(std::optional<std::vector<std::string>>& field, Setting<std::optional<std::vector<std::string>>>& value) {
  if (field)
    value.store(field);
  else
    field = value.load();
}

// A boolean has no spare value for "not given": a key missing from the file has decoded as false
// and switches the setting off.
void SetMainVar(bool& field, Setting<bool>& value) { value.store(field); }

// Works both ways: given fields go out to the process values, the others are filled in from them.
// The lock keeps other merges and rewrites out, but readers of the settings do not take it, so
// they may see some values changed before others.
void Apply(RConfig& c) {
  auto lock = LockConfigFile();
  MainSection& m = c.Main;
  SetMainVar(m.HTTPTimeout, HTTP_TIMEOUT);
  SetMainVar(m.Domain, DEFAULT_DOMAIN);
  SetMainVar(m.MaxNotesToSend, MAX_NOTES_TO_SEND);
  SetMainVar(m.ExportBackground, EXPORT_BACKGROUND);
  SetMainVar(m.BrandColor, BRAND_COLOR);
  SetMainVar(m.Guardians, Guardians);
  SetMainVar(m.LocalNovkas, LocalNovkas);
  SetMainVar(m.ProtocolMode, PROTOCOL_MODE);
  SetMainVar(m.SerialMode, SERIAL_MODE);
  SetMainVar(m.HTTPMode, HTTP_MODE);
  SetMainVar(m.DefaultTimeoutMult, DEFAULT_TIMEOUT_MULT);
  SetMainVar(m.EchoTimeoutMult, ECHO_TIMEOUT_MULT);
  SetMainVar(m.ChangeServerSN, PUBLIC_CHANGE_SN);
  SetMainVar(m.EncryptionDisabled, ENCRYPTION_DISABLED);
  SetMainVar(m.UseLocalNovkas, USE_LOCAL_NOVKAS);
  SetMainVar(m.AdminKey, ADMIN_KEY);
  SetMainVar(m.CoinID, COIN_ID);
  // Kept in the file as written; applied only when it is an https:// address.
  if (!m.PurchaseAddress.empty()) {
    if (ValidPurchaseAddress(m.PurchaseAddress)) {
      PURCHASE_ADDRESS.store(m.PurchaseAddress);
    } else {
      // Falls back to the built-in address rather than keeping an earlier one. The record's field
      // is left alone, and the reason goes into Refused for the caller.
      PURCHASE_ADDRESS.store(kDefaultPurchaseAddress);
      c.Refused.push_back(fmt::format(
          "config.toml: purchase_address {} is refused: it must be an https:// address; {} is used instead",
          Quote(m.PurchaseAddress), kDefaultPurchaseAddress));
    }
  }
}

bool ValidPurchaseAddress(std::string_view s) {
  constexpr std::string_view scheme = "https://";
  if (!s.starts_with(scheme) || s.size() == scheme.size() || s[scheme.size()] == '/') return false;
  // Unsigned so that bytes from 0x80 up pass instead of comparing as negative. The quotes, angle
  // brackets, backquote and backslash could end or alter the markup around a link.
  for (unsigned char ch : s)
    if (ch <= 0x20 || ch == 0x7f || ch == '"' || ch == '\'' || ch == '<' || ch == '>' || ch == '`' || ch == '\\')
      return false;
  return true;
}

Result<RConfig> DecodeString(std::string_view text) { return Decode(text); }

// Decoding finishes before the merge starts, which is what keeps the process values unchanged on
// an error.
Result<RConfig> ApplyString(std::string_view text) {
  auto c = Decode(text);
  if (!c) return c;
  Apply(*c);
  return c;
}

// Domain and PurchaseAddress are not filled in. The first is written as empty text, which the
// merge reads as "not given", and the second gets no line.
Result<> SaveDefaultConfig() {
  auto lock = LockConfigFile();
  RConfig c;
  c.Title = kDefaultTitle;
  c.Help = kHelpContact;
  MainSection& m = c.Main;
  m.HTTPTimeout = HTTP_TIMEOUT.load();
  m.MaxNotesToSend = MAX_NOTES_TO_SEND.load();
  m.ExportBackground = EXPORT_BACKGROUND.load();
  m.BrandColor = BRAND_COLOR.load();
  // Always present in the new file, even as an empty list; LocalNovkas is written only if it was
  // set.
  m.Guardians = Guardians.load();
  m.LocalNovkas = LocalNovkas.load();
  m.ProtocolMode = PROTOCOL_MODE.load();
  m.SerialMode = SERIAL_MODE.load();
  m.HTTPMode = HTTP_MODE.load();
  m.DefaultTimeoutMult = DEFAULT_TIMEOUT_MULT.load();
  m.EchoTimeoutMult = ECHO_TIMEOUT_MULT.load();
  m.ChangeServerSN = PUBLIC_CHANGE_SN.load();
  m.EncryptionDisabled = ENCRYPTION_DISABLED.load();
  m.UseLocalNovkas = USE_LOCAL_NOVKAS.load();
  m.AdminKey = ADMIN_KEY.load();
  m.CoinID = COIN_ID.load();
  return WriteWhole(GetConfigPath(), Encode(c));
}

Result<RConfig> ReadApplyConfig() {
  auto lock = LockConfigFile();
  const std::string path = GetConfigPath();
  struct stat st{};
  // Only a missing file leads to new defaults. After any other stat error, such as a denied
  // folder, an existing file is not overwritten and the open below reports the failure as 4101.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto r = SaveDefaultConfig(); !r) return Fail(4102, "Failed to save default config: " + r.error().Message);
  }
  // A file just created is read back through the same path as an existing one, so both cases end
  // with the same merge.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(4101, "Failed to read config file: " + OsError("open", path, errno));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, as close may change errno.
      int err = errno;
      ::close(fd);
      return Fail(4101, "Failed to read config file: " + OsError("read", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The whole text is collected before parsing, so a read error part way through changes no value.
  auto c = ApplyString(text);
  if (!c) return Fail(4103, "Failed to parse config: " + c.error().Message);
  return c;
}

Result<> ApplySave(RConfig& c) {
  auto lock = LockConfigFile();
  const std::string path = GetConfigPath();
  // The file must already exist: a save never creates it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  // The descriptor only proves that the file exists and is writable; the new content goes through
  // a temporary file instead.
  if (fd < 0) return FailPlain(OsError("open", path, errno));
  ::close(fd);
  // Merging first fills the zero, empty and absent fields, so the file receives the values in
  // effect. It also means that they are already in use if the write then fails.
  Apply(c);
  return WriteWhole(path, Encode(c));
}

}  // namespace zm::config
