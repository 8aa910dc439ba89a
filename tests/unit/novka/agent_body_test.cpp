// The reply body an agent hands its command: trailer checked and cut off, whatever the body's
// length (a server may declare and send a body shorter than the trailer).
#include <gtest/gtest.h>

#include "novka/agent.hpp"

namespace zm::novka {
namespace {

TEST(AgentBody, TrailerCheckedWhateverTheLength) {
  constexpr uint8_t T = packet::kTrailerByte;
  struct Case {
    const char* name;
    packet::Bytes body;
    bool ok;
    packet::Bytes left;
  };
  const Case cases[] = {
      {"one byte, the trailer's", {T}, false, {}},
      {"one other byte", {0x01}, false, {}},
      {"trailer only", {T, T}, true, {}},
      {"data and trailer", {0x01, 0x02, T, T}, true, {0x01, 0x02}},
      {"half a trailer", {0x01, 0x02, T}, false, {}},
  };
  auto agent = NewDetectionAgent(3, nullptr);
  packet::RequestPacket p;  // sent clear (EN 0)
  Context ctx;
  for (const auto& c : cases) {
    packet::Response resp;
    resp.Header.BodySize = static_cast<uint32_t>(c.body.size());
    resp.Data = c.body;
    EXPECT_EQ(agent.OpenBody(ctx, p, resp), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(resp.Data, c.left) << c.name;
    }
  }
}

}  // namespace
}  // namespace zm::novka
