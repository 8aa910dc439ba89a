// The download of a stored conversation: its messages sorted by time, with the prefixes under
// which AI conversations store prompts ("user: ") and answers ("assistant: ") taken off.
#pragma once

#include <cstdint>
#include <vector>

#include "api/http.hpp"
#include "api/validation.hpp"
#include "chat/messages/local.hpp"
#include "perror/perror.hpp"

namespace zm::chat::api {

struct GetLocalMessagesRequest {
  uint32_t Sn = 0;              // "to"
  uint16_t ConversationID = 0;  // "conversation_id"
  zm::api::ValidationErrors Validate() const;
};
Result<> FromJson(zm::api::ObjectReader& r, GetLocalMessagesRequest& q);

// A sent text loses a leading "user: ", a received one a leading "assistant: ".
void StripPrefixes(std::vector<messages::LocalMessage>& list);

// POST /api/v1/chat/messages/download/local
void GetLocalMessagesReq(const zm::api::Request& r, zm::api::Reply& w);

}  // namespace zm::chat::api
