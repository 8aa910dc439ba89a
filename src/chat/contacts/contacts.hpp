// Contacts: chat partners by code name, serial number and shared secret, with the rules the rest
// of the program relies on. A contact whose serial number is 0 is a pending invitation (the
// partner's number is not known yet): it is listed only when asked for, and never clashes with
// another. The listing is sorted by code name; a new contact's serial number must be free among
// the listed contacts, checked and appended under one hold of the contacts mutex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "perror/perror.hpp"

namespace zm::chat::contacts {

struct Contact {
  std::string CodeName;  // "nickname"
  uint32_t Sn = 0;       // "sn"; 0 marks a pending invitation
  std::string Secret;    // never written to JSON
};
// {"nickname":...,"sn":...}: the secret stays out.
void to_json(nlohmann::ordered_json& j, const Contact& c);
void to_json(nlohmann::json& j, const Contact& c);

struct CreateContactRequest {
  std::string CodeName;
  uint32_t Sn = 0;
  std::string Secret;
};

struct UpdateContactRequest {
  uint32_t Sn = 0;
  std::string NewCodeName;
};

// The contacts sorted by code name (byte order); pending invitations only with includePending.
Result<std::vector<Contact>> ListContacts(const Context& ctx, bool includePending);
// 4128 "Contact with such SN already exist" when a listed contact has the serial number.
Result<> CreateContact(const Context& ctx, const CreateContactRequest& req);
// Renames the listed contacts with the serial number (the secret stays); 4213 when none.
Result<> UpdateContact(const Context& ctx, const UpdateContactRequest& req);
// Removes every contact with the serial number; 4213 when none.
Result<> DeleteContact(const Context& ctx, uint32_t sn);
// Gives the serial number to every contact holding the secret (binds a pending invitation).
Result<> SetSNBySecret(const Context& ctx, uint32_t sn, const std::string& secret);

}  // namespace zm::chat::contacts
