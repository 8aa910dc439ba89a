// The invitation endpoints: an invitation answers its code, an acceptance stores the inviter.
#pragma once

#include "api/http.hpp"

namespace zm::chat::api {

// POST /api/v1/chat/invite
void InviteReq(const zm::api::Request& r, zm::api::Reply& w);
// POST /api/v1/chat/invite/accept
void InviteAcceptReq(const zm::api::Request& r, zm::api::Reply& w);

}  // namespace zm::chat::api
