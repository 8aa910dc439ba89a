/*
 * Puts the contact rules on top of the storage layer. Creating and renaming take the contacts
 * lock, read the list through one shared helper, look for the serial number in it and write
 * through storage while the same guard is still held. Deleting and binding by secret go straight
 * to storage with no guard taken here. A storage error is logged and handed back with its own
 * code.
 */
#include "chat/contacts/contacts.hpp"

#include <algorithm>

#include "chat/storage/contacts.hpp"

namespace zm::chat::contacts {

namespace {

// One body serves both JSON types. The ordered type keeps insertion order and the plain one sorts
// its keys, so both give nickname before sn.
template <class J>
void ToJson(J& j, const Contact& c) {
  j = J::object();
  j["nickname"] = c.CodeName;
  j["sn"] = c.Sn;
}

// Taking the guard as a parameter lets a caller keep the lock from this read to its later write.
Result<std::vector<Contact>> List(const Context& ctx, const storage::ContactsGuard& g, bool includePending) {
  auto stored = storage::GetContacts(ctx, g);
  if (!stored) return Fail(stored.error());
  std::vector<Contact> out;
  // The stored list is a local copy about to be dropped, so its strings are moved out of it.
  for (auto& s : *stored)
    if (includePending || s.Sn != 0) out.push_back({std::move(s.CodeName), s.Sn, std::move(s.Secret)});
  // Contacts with equal names keep their stored order. The comparison is by bytes, so "Zed" comes
  // before "adam".
  std::stable_sort(out.begin(), out.end(), [](const Contact& a, const Contact& b) { return a.CodeName < b.CodeName; });
  return out;
}

// With a list built without pending entries, asking for serial number 0 gives false.
bool Has(const std::vector<Contact>& list, uint32_t sn) {
  return std::any_of(list.begin(), list.end(), [&](const Contact& c) { return c.Sn == sn; });
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Contact& c) { ToJson(j, c); }
void to_json(nlohmann::json& j, const Contact& c) { ToJson(j, c); }

Result<std::vector<Contact>> ListContacts(const Context& ctx, bool includePending) {
  const auto& log = logger::L(ctx);
  log.Debug("List Contacts");
  auto g = storage::LockContacts();
  auto list = List(ctx, g, includePending);
  if (!list) log.Errorf("Failed to list contacts: {}", list.error().Message);
  return list;
}

Result<> CreateContact(const Context& ctx, const CreateContactRequest& req) {
  const auto& log = logger::L(ctx);
  log.Debugf("Creating Contact {}", req.CodeName);
  // The check and the append under one hold: two creations of one serial number cannot both pass.
  auto g = storage::LockContacts();
  auto list = List(ctx, g, false);
  if (!list) {
    log.Errorf("Failed to get contacts {}", list.error().Message);
    return Fail(list.error());
  }
  // Serial number 0 is never listed, so pending invitations never clash.
  if (Has(*list, req.Sn)) {
    log.Debugf("Contact {} already exists", req.Sn);
    return Fail(4128, "Contact with such SN already exist");
  }
  if (auto r = storage::CreateContact(ctx, g, req.Sn, req.CodeName, req.Secret); !r) {
    log.Errorf("Failed to create contact {}", r.error().Message);
    return r;
  }
  log.Debug("Contact created");
  return {};
}

Result<> UpdateContact(const Context& ctx, const UpdateContactRequest& req) {
  const auto& log = logger::L(ctx);
  log.Debugf("Updating contact {}", req.Sn);
  auto g = storage::LockContacts();
  // Pending invitations are left out here, so a request for serial number 0 ends in 4213 and
  // cannot rename them.
  auto list = List(ctx, g, false);
  if (!list) {
    log.Errorf("Failed to get contacts {}", list.error().Message);
    return Fail(list.error());
  }
  if (!Has(*list, req.Sn)) {
    log.Errorf("Contact {} not found", req.Sn);
    return Fail(4213, "Contact with such SN does not exist");
  }
  // An empty secret: the stored one never changes here.
  if (auto r = storage::UpdateContact(ctx, g, req.Sn, req.NewCodeName, ""); !r) {
    log.Errorf("Failed to update contact: {}", r.error().Message);
    return r;
  }
  log.Debug("Contact updated");
  return {};
}

// Nothing is looked up beforehand; the answer for an unknown serial number is the one storage
// gives.
Result<> DeleteContact(const Context& ctx, uint32_t sn) {
  const auto& log = logger::L(ctx);
  log.Debugf("Deleting contact {}", sn);
  if (auto r = storage::DeleteContact(ctx, sn); !r) {
    log.Errorf("Failed to delete contact: {}", r.error().Message);
    return r;
  }
  log.Debug("Delete contact");
  return {};
}

Result<> SetSNBySecret(const Context& ctx, uint32_t sn, const std::string& secret) {
  const auto& log = logger::L(ctx);
  log.Debugf("Setting SN {} for the contact with the secret", sn);
  if (auto r = storage::SetSNBySecret(ctx, sn, secret); !r) {
    log.Errorf("Failed to update contact: {}", r.error().Message);
    return r;
  }
  log.Debug("Contact updated");
  return {};
}

}  // namespace zm::chat::contacts
