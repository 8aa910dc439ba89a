// The contacts file, contacts.txt in the data root: one contact per line, the code name, " *** ",
// the serial number in decimal, " *** " and the shared secret. Additions append a line; every
// other change replaces the file whole by a new one renamed over it, so a failure part-way
// leaves the old file as it was. A line that does not parse is skipped by every reader and kept,
// byte for byte and in its place, by every rewrite: it may hold a secret. The file is owner-only (0600): it holds every secret.
//
// One process-wide mutex serialises the readers and writers of the file. Each operation takes
// it itself; LockContacts hands it to a caller that must check and change under one hold (the
// overloads taking the guard then run without taking it again).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.hpp"
#include "perror/perror.hpp"

namespace zm::chat::storage {

inline constexpr std::string_view CONTACTS_FILE = "contacts.txt";

// One line of the contacts file.
struct StorageContact {
  std::string CodeName;
  uint32_t Sn = 0;
  std::string Secret;
};

// The hold of the contacts mutex.
class ContactsGuard {
 public:
  ContactsGuard(const ContactsGuard&) = delete;
  ContactsGuard& operator=(const ContactsGuard&) = delete;
  ContactsGuard(ContactsGuard&&) = default;

 private:
  friend ContactsGuard LockContacts();
  explicit ContactsGuard(std::unique_lock<std::mutex> l) : l_(std::move(l)) {}
  std::unique_lock<std::mutex> l_;
};

// Takes the contacts mutex (never twice in one call chain: it is not re-entrant).
ContactsGuard LockContacts();

// ROOT_PATH/contacts.txt
std::string ContactsFilename();

// One line of the file as read: the contact it gives, or none when it does not parse, and its
// bytes (its line feed included when it has one).
struct ContactLine {
  std::optional<StorageContact> Contact;
  std::string Raw;
};
// The lines of a contacts file's content, in order.
std::vector<ContactLine> ParseContactLines(const Context& ctx, std::string_view content);
// The content for the lines: each contact as its line, each line that did not parse as it was read.
std::string FormatContactLines(const std::vector<ContactLine>& lines);

// Every well-formed line in file order; a missing file gives an empty list.
Result<std::vector<StorageContact>> GetContacts(const Context& ctx);
Result<std::vector<StorageContact>> GetContacts(const Context& ctx, const ContactsGuard&);

// Appends one line (a file whose last line has no line feed gets one first).
Result<> CreateContact(const Context& ctx, uint32_t sn, std::string_view codeName, std::string_view secret);
Result<> CreateContact(const Context& ctx, const ContactsGuard&, uint32_t sn, std::string_view codeName,
                       std::string_view secret);

// Gives the serial number to every contact whose secret equals secret; 4213 when none has it.
Result<> SetSNBySecret(const Context& ctx, uint32_t sn, std::string_view secret);
// For every contact with the serial number: a non-empty code name and a non-empty secret replace
// the stored ones; 4213 when none has it.
Result<> UpdateContact(const Context& ctx, uint32_t sn, std::string_view codeName, std::string_view secret);
Result<> UpdateContact(const Context& ctx, const ContactsGuard&, uint32_t sn, std::string_view codeName,
                       std::string_view secret);
// Removes every contact with the serial number; 4213 when none has it.
Result<> DeleteContact(const Context& ctx, uint32_t sn);

}  // namespace zm::chat::storage
