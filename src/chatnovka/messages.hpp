// The message commands: Post leaves chunk i of a new message on server i; Poll asks every server
// which messages wait for the wallet; Get fetches the chunks of listed messages. A message is
// kept only with the sender (and, in Poll, the length) that 13 or more servers report, one vote
// per server per message id.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "chatnovka/servant.hpp"

namespace zm::chatnovka {

struct MessageHeader {
  uint32_t ID = 0;
  uint32_t Length = 0;
  int Count = 0;
  uint32_t From = 0;
};

struct Message {
  uint32_t ID = 0;
  uint32_t Sn = 0;
  std::array<Bytes, TOTAL_NOVKAS> Data;
  int64_t Timestamp = 0;  // Unix seconds
  int Count = 0;
};

zm::Result<> Post(const Context& ctx, const Zelmark& coin, uint32_t to, const std::array<Bytes, TOTAL_NOVKAS>& chunks);
zm::Result<std::vector<MessageHeader>> Poll(const Context& ctx, const Zelmark& coin);
zm::Result<std::vector<Message>> Get(const Context& ctx, const Zelmark& coin, const std::vector<MessageHeader>& ids);

// The readings of the replies' bodies, by server index (an empty value: no body).
std::vector<MessageHeader> ReadPollBodies(const Context& ctx, const std::array<Value, TOTAL_NOVKAS>& bodies);
std::vector<Message> ReadGetBodies(const Context& ctx, const std::array<Value, TOTAL_NOVKAS>& bodies,
                                   const std::vector<MessageHeader>& ids);

}  // namespace zm::chatnovka
