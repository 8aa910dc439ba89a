// The AI conversations: a prompt goes in clear to one chosen chat server, with the last lines of
// its conversation as context, once the billing allows it; the answers are polled from all 25
// servers and fetched from the one that holds each, recorded in the token ledger once finished,
// and stored in the conversation of the AI serial number that gave them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chatcoin/zelmark.hpp"
#include "chat/messages/local.hpp"
#include "chat/messages/messages.hpp"
#include "logger/logger.hpp"
#include "perror/perror.hpp"

namespace zm::chat::messages {

// The serial numbers of the AI service.
inline constexpr std::array<uint32_t, 3> kAISerials = {26000, 26011, 26012};
bool IsAISerial(uint32_t sn);
// The lines of a conversation a prompt carries at most as its context.
inline constexpr size_t kAIContextLines = 4;

// The address of the page where tokens are bought, named in the refusal of an unpaid prompt.
std::string PurchaseAddress();

// The prompt for text after the conversation's lines: the last four as context, each "user: "
// or "assistant: " before its stored text and a newline after it, then "user: " and the text.
// The oldest context lines are dropped until the prompt fits one request; a text too long alone
// is 4100 "Message is too long".
struct AIPrompt {
  std::string Prompt;
  int LastServer = -1;  // the server index of the conversation's last line, -1 with none
  size_t ContextLines = 0;
};
Result<AIPrompt> BuildAIPrompt(const Context& ctx, const std::vector<LocalMessage>& lines, std::string_view text);

// The server for a prompt: the conversation's last one (1..24) while the identity coin passes
// there and it is active; else one at random among the active servers where the coin passes (all
// active ones while every status is untried); -1 when there is none.
int GetNovkaIDX(const Context& ctx, const chatcoin::Zelmark& coin, int last);

Result<> AIPost(const Context& ctx, uint32_t sn, std::string_view text, uint16_t conversationID);
// An empty list without error while another AI poll runs.
Result<std::vector<MessageHeader>> AIPoll(const Context& ctx);
// Fails as a whole on the first answer that cannot be fetched, or whose sender is no AI serial
// number: nothing is then recorded or stored. Each finished answer (server, id) adds its token
// once per process.
Result<std::vector<Message>> AIGet(const Context& ctx, const std::vector<MessageHeader>& headers);

// ---- Seams for tests ----
// Forgets which finished answers were billed.
void ResetBilledForTests();

}  // namespace zm::chat::messages
