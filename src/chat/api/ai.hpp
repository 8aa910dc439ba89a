// The AI conversation endpoints of the chat editions: polling for waiting answers, posting a
// prompt, fetching answers and listing the stored conversations. Each runs while the page waits;
// posting and fetching wait for the start-up check of the identity coin.
#pragma once

#include <cstdint>
#include <string>

#include "api/http.hpp"
#include "api/json.hpp"
#include "api/validation.hpp"
#include "perror/perror.hpp"

namespace zm::chat::api {

struct AIPostMessageRequest {
  uint32_t Sn = 0;              // "to": one of the AI serial numbers
  uint16_t ConversationID = 0;  // "conversation_id"
  std::string Message;          // "message"
  zm::api::ValidationErrors Validate() const;
};
Result<> FromJson(zm::api::ObjectReader& r, AIPostMessageRequest& q);

// A text longer than 10 bytes that begins with "assistant: " loses that prefix.
std::string StripAssistant(std::string text);

// GET /api/v1/chat/ai/poll
void AIPollMessagesReq(const zm::api::Request& r, zm::api::Reply& w);
// POST /api/v1/chat/ai/messages
void AIPostMessageReq(const zm::api::Request& r, zm::api::Reply& w);
// POST /api/v1/chat/ai/messages/get
void AIGetMessagesReq(const zm::api::Request& r, zm::api::Reply& w);
// GET /api/v1/chat/ai/conversations
void AIListConversationsReq(const zm::api::Request& r, zm::api::Reply& w);

}  // namespace zm::chat::api
