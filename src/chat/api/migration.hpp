// The migration endpoints: the count of the older wallets' coins, and their payment to the chat
// service while the page waits.
#pragma once

#include "api/http.hpp"

namespace zm::chat::api {

// GET /api/v1/chat/migration
void CheckMigrationReq(const zm::api::Request& r, zm::api::Reply& w);
// POST /api/v1/chat/migration
void MigrationReq(const zm::api::Request& r, zm::api::Reply& w);

}  // namespace zm::chat::api
