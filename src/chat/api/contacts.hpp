// The contact routes: list, create, rename and delete chat contacts. The serial number of the
// rename and the deletion comes from the path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/http.hpp"
#include "api/validation.hpp"
#include "perror/perror.hpp"

namespace zm::chat::api {

// The body of a contact creation.
struct CreateContactRequest {
  std::string CodeName;  // "codename"
  uint32_t Sn = 0;       // "sn"
  std::string Secret;    // "secret"
  zm::api::ValidationErrors Validate() const;
};
Result<> FromJson(zm::api::ObjectReader& r, CreateContactRequest& q);

// The body of a rename; Sn is the path's.
struct UpdateContactRequest {
  uint32_t Sn = 0;
  std::string NewCodeName;  // "newnickname"
  std::string Secret;       // "secret": checked, never used
  zm::api::ValidationErrors Validate() const;
};
Result<> FromJson(zm::api::ObjectReader& r, UpdateContactRequest& q);

struct DeleteContactRequest {
  uint32_t Sn = 0;
  zm::api::ValidationErrors Validate() const;
};

// The {sn} of a contact path: 4121 "Contact SN Missing" when absent, 4121 "Contact SN is
// incorrect" when not a decimal integer or above 4294967295; a negative number gives its low 32
// bits (which the serial-number rule then refuses).
Result<uint32_t> ContactSnFromPath(const std::optional<std::string>& v);

// GET /api/v1/chat/contacts
void ContactsReq(const zm::api::Request& r, zm::api::Reply& w);
// POST /api/v1/chat/contacts
void CreateContactReq(const zm::api::Request& r, zm::api::Reply& w);
// DELETE /api/v1/chat/contacts/{sn}
void DeleteContactReq(const zm::api::Request& r, zm::api::Reply& w);
// PATCH /api/v1/chat/contacts/{sn}
void UpdateContactReq(const zm::api::Request& r, zm::api::Reply& w);

}  // namespace zm::chat::api
