// The message and file endpoints of the chat editions: posting a text or a local file to a
// contact, polling for waiting headers, downloading messages and one file. Each runs while the
// page waits; a record that fails its rules is answered with the validation object itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/http.hpp"
#include "api/json.hpp"
#include "api/validation.hpp"
#include "chat/messages/messages.hpp"
#include "perror/perror.hpp"

namespace zm::chat::messages {
// A header read from a request ("id", "length", "from", "conversation_id", "novka_idx").
Result<> FromJson(zm::api::ObjectReader& r, MessageHeader& h);
}  // namespace zm::chat::messages

namespace zm::chat::api {

// id and length at least 1, from a valid serial number.
void ValidateMessageHeader(const messages::MessageHeader& h, zm::api::ValidationErrors& v);

struct PostMessageRequest {
  uint32_t Sn = 0;      // "to"
  std::string Message;  // "message"
  zm::api::ValidationErrors Validate() const;
};
Result<> FromJson(zm::api::ObjectReader& r, PostMessageRequest& q);

struct GetMessagesRequest {
  std::vector<messages::MessageHeader> Headers;  // "headers"
  zm::api::ValidationErrors Validate() const;
};
Result<> FromJson(zm::api::ObjectReader& r, GetMessagesRequest& q);

struct PostFileRequest {
  uint32_t Sn = 0;       // "to"
  std::string Filepath;  // "path"
  zm::api::ValidationErrors Validate() const;
};
Result<> FromJson(zm::api::ObjectReader& r, PostFileRequest& q);

struct GetFileRequest {
  messages::MessageHeader Header;  // "header"
  zm::api::ValidationErrors Validate() const;
};
Result<> FromJson(zm::api::ObjectReader& r, GetFileRequest& q);

// GET /api/v1/chat/poll
void PollMessagesReq(const zm::api::Request& r, zm::api::Reply& w);
// POST /api/v1/chat/messages
void PostMessageReq(const zm::api::Request& r, zm::api::Reply& w);
// POST /api/v1/chat/messages/get
void GetMessagesReq(const zm::api::Request& r, zm::api::Reply& w);
// POST /api/v1/chat/file
void PostFileReq(const zm::api::Request& r, zm::api::Reply& w);
// POST /api/v1/chat/file/get
void GetFileReq(const zm::api::Request& r, zm::api::Reply& w);

}  // namespace zm::chat::api
