// Find: settles coins in limbo. Each server says, per coin, whether it holds the coin's old
// authenticity number, the proposed one, or neither; the coin takes the proposed number for the
// servers that hold it.
#pragma once

#include <cstdint>
#include <vector>

#include "novka/batch.hpp"
#include "novka/servant.hpp"

namespace zm::novka {

struct FindResult {
  // Value in base units of the coins that 14 or more servers passed.
  uint64_t CoinsFixed = 0;
};

class Find : public Servant {
 public:
  // 4104 when too few servers are available; otherwise the result, whatever single batches did.
  zm::Result<FindResult> Run(const Context& ctx, std::vector<Zelmark>& coins);
  BatchOutcome<FindResult> ProcessFind(const Context& ctx, std::vector<Zelmark>& batch);
  BatchOutcome<FindResult> Account(const Context& ctx, std::vector<Zelmark>& batch,
                                   const std::vector<Result>& results) const;
  std::pair<int, std::any> FindSuccessFunction(const Context& ctx, std::vector<Zelmark>& coins,
                                               const packet::Response& r) const;
};

Find NewFind(tasks::ProgressChan progress);

}  // namespace zm::novka
