// Echo: every coin server is asked to answer an empty request; the answer tells which servers
// answered and how long each took.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "novka/servant.hpp"

namespace zm::novka {

struct EchoOutput {
  int Online = 0;
  std::string PownString;
  std::array<int, TOTAL_NOVKAS> PownArray{};
  std::array<int64_t, TOTAL_NOVKAS> Latencies{};

  // {"online","pownstring","pownarray","latencies"}
  nlohmann::ordered_json ToJson() const;
};

class Echo : public Servant {
 public:
  // Cannot fail as a whole: each server's failure is its own status.
  EchoOutput Run(const Context& ctx);
};

Echo NewEcho(tasks::ProgressChan progress);

}  // namespace zm::novka
