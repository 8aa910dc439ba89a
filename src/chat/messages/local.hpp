// The conversations as the flows and the endpoints see them: storing sent and received messages
// with the current time, a conversation sorted by time in the form the API shows, and the list
// of conversations. Person-to-person messages live in conversation 0 of the partner's serial
// number, with server index -1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/storage/storage.hpp"
#include "logger/logger.hpp"
#include "perror/perror.hpp"

namespace zm::chat::messages {

// A stored message in the API's form (the message id is not part of it).
struct LocalMessage {
  bool IsOutgoing = false;        // "is_outgoing"
  std::string Message;            // "message"
  storage::TimePoint Timestamp{};  // "time": RFC 3339 in local time with its offset
  int NovkaIDX = 0;               // "novka_idx"
};
void to_json(nlohmann::ordered_json& j, const LocalMessage& m);

// A conversation in the API's form.
struct Conversation {
  uint32_t Sn = 0;             // "sn"
  int64_t ConversationID = 0;  // "id"
  std::string Title;           // "title"
};
void to_json(nlohmann::ordered_json& j, const Conversation& c);

// A time as RFC 3339 text in local time: "2006-01-02T15:04:05+07:00", "Z" for a zero offset.
std::string FormatTime(storage::TimePoint t);

// The conversation sorted by time (stable: one second's messages keep their file order). A
// failure is 4167 "Failed to get local messages: " and its text.
Result<std::vector<LocalMessage>> GetLocal(const Context& ctx, uint32_t sn, uint16_t conversationID);
// Stores a sent message (id 0) with the current time.
Result<> AddLocal(const Context& ctx, uint32_t sn, uint16_t conversationID, std::string_view text, int novkaIdx);
// Stores a received message with its id and the current time (the time of saving).
Result<> AddLocalIncoming(const Context& ctx, uint32_t sn, uint32_t id, uint16_t conversationID, std::string_view text,
                          int novkaIdx);
// The conversations sorted by the time of their first line. A failure is 4097 "Failed to get
// conversations: " and its text.
Result<std::vector<Conversation>> ListConversations(const Context& ctx);

}  // namespace zm::chat::messages
