// The AI commands: a prompt goes to one chosen chat server, which later holds the answer; the
// poll asks all 25 which answers wait and which server holds each (the lowest index listing an
// id); a get fetches one answer from its server; a payment carries coin data to one server.
// Every request is signed by the identity coin; none is encrypted.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "chatnovka/servant.hpp"
#include "zelmark/zelmark.hpp"

namespace zm::chatnovka {

inline constexpr uint16_t CmdPollAI = 182;
inline constexpr uint16_t CmdGetAI = 184;
inline constexpr uint16_t CmdPayAI = 185;
inline constexpr uint16_t CmdPostAI = 186;

// The coin type of a payment in the wallet's own coins.
inline constexpr uint8_t kPayCoinTypeOwn = 3;
// The most prompt bytes one request can carry (its body length field is 16 bits).
inline constexpr size_t kMaxAIPromptSize = 0xFFFF - 16 - 3 - 16 - 13 - 2;
// The most wallet coins one payment can carry.
inline constexpr size_t kMaxAIPayCoins = (0xFFFF - 16 - 3 - 16 - 1 - 2) / zelmark::BODY_SIZE;

struct AIMessageHeader {
  uint32_t ID = 0;
  uint32_t Length = 0;
  uint32_t From = 0;
  uint16_t ConversationID = 0;
  int NovkaIDX = 0;
};

struct AIMessage {
  uint32_t ID = 0;
  uint32_t Sn = 0;
  Bytes Data;
  int64_t Timestamp = 0;  // Unix seconds
  uint32_t PromptTokens = 0;
  uint32_t ConsumedTokens = 0;  // 0 while the answer is not finished
};

// Never fails: servers that do not pass, and bodies that are no list of records, add nothing.
zm::Result<std::vector<AIMessageHeader>> AIPoll(const Context& ctx, const Zelmark& coin);
// Reads only the header's ID, Length and NovkaIDX (0..24).
zm::Result<AIMessage> AIGet(const Context& ctx, const Zelmark& coin, const AIMessageHeader& h);
// r: 0..24. Nothing is sent when no message id can be drawn.
zm::Result<> AIPost(const Context& ctx, const Zelmark& coin, uint32_t to, uint16_t conversationID, int r,
                    std::span<const uint8_t> prompt);
// On success every coin has 25 passes and is graded; on failure the coins are unchanged.
zm::Result<> AIPay(const Context& ctx, int r, Zelmark coin, std::vector<zelmark::Zelmark>& coins, uint8_t coinType);
zm::Result<> AIPayRaw(const Context& ctx, int r, Zelmark coin, std::span<const uint8_t> data, uint8_t coinType);

// The readings of replies' bodies, by server index (an empty value: no body).
std::vector<AIMessageHeader> ReadAIPollBodies(const Context& ctx, const std::array<Value, TOTAL_NOVKAS>& bodies);
zm::Result<AIMessage> ReadAIGetBody(const Context& ctx, int i, const Bytes& body, uint32_t length);

}  // namespace zm::chatnovka
