// Echo: every chat server is asked to answer a 24-byte request; the answer tells which servers
// answered well (250) and how long each took.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "chatnovka/servant.hpp"

namespace zm::chatnovka {

struct EchoOutput {
  int Online = 0;
  std::string PownString;
  std::array<int, TOTAL_NOVKAS> PownArray{};
  std::array<int64_t, TOTAL_NOVKAS> Latencies{};
};
// {"online","pownstring","pownarray","latencies"}
void to_json(nlohmann::ordered_json& j, const EchoOutput& o);

// The echo request for server i: the header with code 4 and coin-id field 1, then the trailer.
Bytes EchoRequest(int serverIndex);

class Echo : public Servant {
 public:
  // Never fails as a whole.
  EchoOutput Run(const Context& ctx);
};

Echo NewEcho(tasks::ProgressChan progress);

}  // namespace zm::chatnovka
