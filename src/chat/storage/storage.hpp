// The conversation store: one text file per conversation in the folder db of the data root,
// named db<sn>.<conversation>.db, one line per stored message, oldest first. A line holds five
// fields separated by single blanks: Unix seconds, "O" (sent) or "I" (received), the chat-server
// index, the text in standard base64 and the message id ("0" for a sent message).
//
// One process-wide mutex guards the conversation files: every operation below takes it for its
// whole run (an addition from its read of the conversation to its last write), so callers never
// hold it themselves. Nothing is cached: every write reaches the file at once. The folder is
// owner-only (0700) and so are the files (0600); a file is only ever appended to, or replaced
// whole by a new file renamed over it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.hpp"
#include "perror/perror.hpp"

namespace zm::chat::storage {

// A stored time: whole Unix seconds.
using TimePoint = std::chrono::sys_seconds;

// The folder of the conversation files under the data root.
inline constexpr std::string_view DB_FOLDER = "db";

// One parsed line of a conversation file.
struct StorageMessage {
  std::string ID;       // the fifth field as it stands
  std::string Message;  // the decoded text (any bytes)
  TimePoint Timestamp{};
  bool IsOutgoing = false;  // true exactly when the direction field is "O"
  int NovkaIDX = 0;         // a field that is not a decimal number reads as 0
};

// One conversation file, described by its name and its first line.
struct Conversation {
  uint32_t Sn = 0;
  int64_t ConversationID = 0;
  std::string Title;  // the decoded text of the first line
  TimePoint Timestamp{};
};

// One line of a conversation file (without its line feed) into m, or what is wrong with it.
enum class LineFault { None, Fields, Time, Text };
LineFault ParseMessageLine(std::string_view raw, StorageMessage& m);

// Creates the db folder (0700) of the data root; an existing folder, its conversation files and
// the contacts file are made owner-only. Errors are ignored: an addition without the folder fails
// on its own.
void Init();

// ROOT_PATH/db/db<sn>.<conversationID>.db
std::string GetMessageFilename(uint32_t sn, uint16_t conversationID);

// Every well-formed line in file order; a missing file gives an empty list. Lines of any length
// are read.
Result<std::vector<StorageMessage>> GetMessages(const Context& ctx, uint32_t sn, uint16_t conversationID);

// Stores one message. When the new message is a received one and the file's last line is a
// received message with the same id, that line is replaced (a new file with every other line
// and the new one, renamed over the old); otherwise the line is appended, starting a line of its
// own when the file's last line has no line feed.
Result<> AddMessage(const Context& ctx, uint32_t sn, uint32_t id, uint16_t conversationID, std::string_view text,
                    bool outgoing, int novkaIdx, TimePoint at);

// One entry per readable conversation file, in ascending order of file names. A folder that
// cannot be listed is the error.
Result<std::vector<Conversation>> ListConversations(const Context& ctx);

}  // namespace zm::chat::storage
