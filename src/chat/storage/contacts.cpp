#include "chat/storage/contacts.hpp"

#include <charconv>

#include <fmt/format.h>

#include "chat/storage/textfile.hpp"
#include "config/config.hpp"

namespace zm::chat::storage {

namespace {

std::mutex contactsMu;

constexpr unsigned kFileMode = 0600;
constexpr std::string_view kSeparator = " *** ";
constexpr textfile::Texts kTexts{"Failed to open contacts file", "Failed to read contacts file",
                                 "Failed to add contact to the file", "Failed to add contact"};

std::string Line(const StorageContact& c) {
  return fmt::format("{}{}{}{}{}\n", c.CodeName, kSeparator, c.Sn, kSeparator, c.Secret);
}

// The serial-number piece: a decimal integer (optional sign), taken as its low 32 bits.
bool ParseSn(std::string_view s, uint32_t& sn) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > uint64_t(INT64_MAX) + (neg ? 1 : 0)) return false;
  sn = static_cast<uint32_t>(neg ? (~v + 1) : v);
  return true;
}

// The file rewritten whole (a new file renamed over the old one): the contacts formatted, the
// lines that did not parse as they were read.
Result<> WriteAll(const Context& ctx, const std::vector<ContactLine>& lines) {
  return textfile::Replace(ctx, ContactsFilename(), FormatContactLines(lines), kFileMode, kTexts);
}

// Every line of the file, parsed or not; a missing file has none.
Result<std::vector<ContactLine>> ReadLines(const Context& ctx, const ContactsGuard&) {
  logger::L(ctx).Debug("Getting contacts");
  auto r = textfile::Read(ctx, ContactsFilename(), kTexts);
  if (!r) return Fail(r.error());
  if (!*r) return std::vector<ContactLine>{};
  return ParseContactLines(ctx, **r);
}

enum class Change { BySecret, Update, Delete };

// Read, change, rewrite, all under the caller's hold of the mutex.
Result<> Rewrite(const Context& ctx, const ContactsGuard& g, Change what, uint32_t sn, std::string_view codeName,
                 std::string_view secret) {
  const auto& log = logger::L(ctx);
  auto lines = ReadLines(ctx, g);
  if (!lines) {
    log.Errorf("Failed to get contacts {}", lines.error().Message);
    return Fail(lines.error());
  }
  std::vector<ContactLine> next;
  next.reserve(lines->size());
  bool found = false;
  for (auto& line : *lines) {
    if (!line.Contact) {
      // A line that does not parse may still hold a secret: it stays, byte for byte, in place.
      next.push_back(std::move(line));
      continue;
    }
    StorageContact& c = *line.Contact;
    switch (what) {
      case Change::BySecret:
        if (c.Secret == secret) {
          c.Sn = sn;
          found = true;
        }
        next.push_back(std::move(line));
        break;
      case Change::Update:
        log.Debugf("Comparing contact {} with {}, new name {}", c.Sn, sn, codeName);
        if (c.Sn == sn) {
          if (!codeName.empty()) c.CodeName = std::string(codeName);
          if (!secret.empty()) c.Secret = std::string(secret);
          found = true;
        }
        next.push_back(std::move(line));
        break;
      case Change::Delete:
        if (c.Sn == sn) {
          found = true;
        } else {
          next.push_back(std::move(line));
        }
        break;
    }
  }
  if (!found) {
    log.Errorf("Contact {} not found", sn);
    return Fail(4213, "Contact with such SN does not exist");
  }
  if (auto w = WriteAll(ctx, next); !w) return w;
  log.Debug(what == Change::Delete ? "Contact deleted" : "Contact updated");
  return {};
}

}  // namespace

ContactsGuard LockContacts() { return ContactsGuard(std::unique_lock(contactsMu)); }

std::string ContactsFilename() { return config::ROOT_PATH.load() + "/" + std::string(CONTACTS_FILE); }

Result<std::vector<StorageContact>> GetContacts(const Context& ctx) {
  auto g = LockContacts();
  return GetContacts(ctx, g);
}

Result<std::vector<StorageContact>> GetContacts(const Context& ctx, const ContactsGuard& g) {
  auto lines = ReadLines(ctx, g);
  if (!lines) return Fail(lines.error());
  std::vector<StorageContact> out;
  for (auto& l : *lines)
    if (l.Contact) out.push_back(std::move(*l.Contact));
  return out;
}

std::vector<ContactLine> ParseContactLines(const Context& ctx, std::string_view content) {
  const auto& log = logger::L(ctx);
  std::vector<ContactLine> out;
  auto lines = textfile::SplitLines(content);
  for (size_t i = 0; i < lines.size(); i++) {
    ContactLine& line = out.emplace_back();
    const size_t end = lines[i].offset + lines[i].text.size();
    line.Raw = std::string(content.substr(lines[i].offset, lines[i].text.size() + (end < content.size())));
    // Lines are named by their number: they hold secrets.
    auto pieces = textfile::Split(textfile::TrimSpace(lines[i].text), kSeparator);
    if (pieces.size() != 3) {
      log.Debugf("Failed to parse line: {}", i + 1);
      continue;
    }
    StorageContact c;
    if (!ParseSn(pieces[1], c.Sn)) {
      log.Debugf("Failed to parse SN in the line: {}", i + 1);
      continue;
    }
    c.CodeName = std::string(pieces[0]);
    c.Secret = std::string(pieces[2]);
    line.Contact = std::move(c);
  }
  return out;
}

std::string FormatContactLines(const std::vector<ContactLine>& lines) {
  std::string data;
  for (const auto& l : lines) data += l.Contact ? Line(*l.Contact) : l.Raw;
  return data;
}

Result<> CreateContact(const Context& ctx, uint32_t sn, std::string_view codeName, std::string_view secret) {
  auto g = LockContacts();
  return CreateContact(ctx, g, sn, codeName, secret);
}

Result<> CreateContact(const Context& ctx, const ContactsGuard&, uint32_t sn, std::string_view codeName,
                       std::string_view secret) {
  const auto& log = logger::L(ctx);
  log.Debugf("Creating contact {}:{}", sn, codeName);
  if (auto a = textfile::Append(ctx, ContactsFilename(), Line({std::string(codeName), sn, std::string(secret)}),
                                kFileMode, kTexts);
      !a)
    return a;
  log.Debug("Contact added");
  return {};
}

Result<> SetSNBySecret(const Context& ctx, uint32_t sn, std::string_view secret) {
  logger::L(ctx).Debug("Updating contact by secret");
  auto g = LockContacts();
  return Rewrite(ctx, g, Change::BySecret, sn, {}, secret);
}

Result<> UpdateContact(const Context& ctx, uint32_t sn, std::string_view codeName, std::string_view secret) {
  auto g = LockContacts();
  return UpdateContact(ctx, g, sn, codeName, secret);
}

Result<> UpdateContact(const Context& ctx, const ContactsGuard& g, uint32_t sn, std::string_view codeName,
                       std::string_view secret) {
  logger::L(ctx).Debugf("Updating contact {}", sn);
  return Rewrite(ctx, g, Change::Update, sn, codeName, secret);
}

Result<> DeleteContact(const Context& ctx, uint32_t sn) {
  logger::L(ctx).Debugf("Deleting contact {}", sn);
  auto g = LockContacts();
  return Rewrite(ctx, g, Change::Delete, sn, {}, {});
}

}  // namespace zm::chat::storage
