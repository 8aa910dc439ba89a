// The person-to-person flows: a text or a local file's bytes is sealed with the secret shared
// with one contact, cut into 25 stripes and posted one stripe per chat server, then recorded in
// conversation 0 of the recipient. The other side polls for waiting headers, downloads them
// (stripes put together, repaired from parity where missing, opened with the sender's secret)
// and records the texts; a sender that no contact names is tried against the secrets of the
// pending invitations, and the first that opens the message binds that invitation to the sender.
#pragma once

#include <array>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/messages/cipher.hpp"
#include "logger/logger.hpp"
#include "perror/perror.hpp"

namespace zm::chat::messages {

// A waiting message as the poll gives it and the page hands it back to fetch it.
struct MessageHeader {
  uint32_t ID = 0;              // "id"
  uint32_t Length = 0;          // "length": of one stripe
  uint32_t From = 0;            // "from"
  uint16_t ConversationID = 0;  // "conversation_id"
  int NovkaIDX = 0;             // "novka_idx"
};
void to_json(nlohmann::ordered_json& j, const MessageHeader& h);

// One received message.
struct Message {
  uint32_t ID = 0;                  // "id"
  uint32_t Sn = 0;                  // "sn": the sender
  std::string Data;                 // "message": the text, or one of the fixed texts below
  int64_t Timestamp = 0;            // "time": the servers' Unix seconds, written as RFC 3339 local
  bool Success = false;             // "Success"
  std::array<Bytes, 25> Raw;        // "Raw": base64 per stripe, null where a server gave none
  uint16_t ConversationID = 0;      // "conversation_id"
  int NovkaIDX = -1;                // not written
  // "data": a downloaded file's exact bytes as standard base64 ("message" holds them as JSON
  // text, where bytes that are not UTF-8 are lost); absent for texts.
  std::optional<Bytes> File;
};
void to_json(nlohmann::ordered_json& j, const Message& m);

inline constexpr const char* kFailedToAssemble = "* Failed to put the message together *";
inline constexpr const char* kFailedToDecrypt = "* Failed to decrypt message *";
inline constexpr const char* kUnknownSender = "* This message was sent to you before the contact was added. *";

// The summed stripe lengths of one download request stay at or below this.
inline constexpr uint32_t kBatchLimit = 1373;
// A post carries a 16-bit body length: 50 bytes and the stripe.
inline constexpr uint64_t kMaxStripe = 0xFFFF - 50;
// The largest recipient serial number the post's 3-byte field holds.
inline constexpr uint32_t kMaxRecipient = 0xFFFFFF;
// The most text or file bytes whose stripes fit in one post.
inline constexpr uint64_t kMaxPayload = kMaxStripe * 16 - 1 - kSealOverhead;

Result<fs::Chunks> Post(const Context& ctx, uint32_t to, std::string_view text);
Result<fs::Chunks> PostFile(const Context& ctx, uint32_t to, const std::string& path);
// An empty list without error while another poll runs.
Result<std::vector<MessageHeader>> Poll(const Context& ctx);
Result<std::vector<Message>> Get(const Context& ctx, const std::vector<MessageHeader>& headers);
Result<Message> GetFile(const Context& ctx, const MessageHeader& header);

// Stores each message as received (its sender, id, conversation and text); a failure is a
// warning and the next is stored all the same.
void SaveIncomingMessages(const std::vector<Message>& list);

// The headers grouped into download requests: lengths summed up to kBatchLimit, a header too
// long for any batch alone in its own; never an empty batch.
std::vector<std::vector<MessageHeader>> Batches(const Context& ctx, const std::vector<MessageHeader>& headers);

}  // namespace zm::chat::messages
