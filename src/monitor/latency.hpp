// The monitor's latency judgement: of the servers that answered an echo, those beyond the first
// gap in answer times that is larger than the mean plus twice the standard deviation are taken
// as if they had not answered. The chat-server monitor uses the same rule.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "logger/logger.hpp"
#include "novka/echo.hpp"

namespace zm::monitor {

inline constexpr int kNoReply = 4;

// One server's answer time: Key the server index, Value the latency in milliseconds.
struct Pair {
  int Key = 0;
  int64_t Value = 0;
};

// Pairs ordered by Value, ascending.
struct PairList {
  std::vector<Pair> Items;
  size_t Len() const { return Items.size(); }
  bool Less(size_t i, size_t j) const { return Items[i].Value < Items[j].Value; }
  void Swap(size_t i, size_t j) { std::swap(Items[i], Items[j]); }
  // Stable, so servers of equal latency keep their index order.
  void Sort();
};

// A new list of the 25 statuses: the echo's own, with the servers beyond the first
// over-large gap set to 4 (no reply). withTimeoutLine only adds one log line.
std::array<int, novka::TOTAL_NOVKAS> UpdatePownArrayCommon(const Context& ctx, const novka::EchoOutput& out,
                                                           bool withTimeoutLine);
// The form every monitor pass uses.
std::array<int, novka::TOTAL_NOVKAS> UpdatePownArrayCalcDeviation(const Context& ctx, const novka::EchoOutput& out);

}  // namespace zm::monitor
