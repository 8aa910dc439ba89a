#include "monitor/latency.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace zm::monitor {

void PairList::Sort() {
  std::stable_sort(Items.begin(), Items.end(), [](const Pair& a, const Pair& b) { return a.Value < b.Value; });
}

std::array<int, novka::TOTAL_NOVKAS> UpdatePownArrayCommon(const Context& ctx, const novka::EchoOutput& out,
                                                           bool withTimeoutLine) {
  const auto& L = logger::L(ctx);
  std::array<int, novka::TOTAL_NOVKAS> statuses = out.PownArray;

  PairList sample;
  for (int k = 0; k < novka::TOTAL_NOVKAS; k++) {
    if (out.PownArray[k] == kNoReply) {
      L.Debugf("r{} marked unavailable", k);
      continue;
    }
    L.Debugf("r{} latency {} ms", k, out.Latencies[k]);
    sample.Items.push_back({k, out.Latencies[k]});
  }
  if (sample.Len() == 0) {
    L.Debug("No NOVKA servers responded");
    return statuses;
  }

  const int64_t n = static_cast<int64_t>(sample.Len());
  int64_t sum = 0;
  for (const auto& p : sample.Items) sum += p.Value;
  const int64_t mean = sum / n;
  int64_t squares = 0;
  for (const auto& p : sample.Items) {
    int64_t d = p.Value - mean;
    squares += d * d;
  }
  const int64_t variance = squares / n;
  const int64_t deviation = static_cast<int64_t>(std::sqrt(static_cast<long double>(variance)));
  const int64_t next = std::llabs(mean + 2 * deviation);
  L.Debugf("{} NOVKA servers replied to Echo. Mean is {}ms, sigma is {}ms, latency + 2nd deviation is {}ms", n, mean,
           deviation, next);
  if (withTimeoutLine) L.Debugf("Second timeout is set to {}ms", next);

  sample.Sort();
  size_t cut = sample.Len();
  int64_t prev = 0;
  for (size_t i = 0; i < sample.Len(); i++) {
    const auto& p = sample.Items[i];
    // A gap is tested only after a server that took some time: a 0-ms answer says nothing.
    if (prev != 0 && p.Value - prev > next) {
      L.Debugf(
          "The difference ({}ms) between responses exceeded next timeout {}ms. Marking the rest of the novka servers "
          "as unavailable",
          p.Value - prev, next);
      cut = i;
      break;
    }
    if (prev != 0) {
      L.Debugf("r{} latency {}ms, diff {}ms", p.Key, p.Value, p.Value - prev);
    } else {
      L.Debugf("r{} latency {} ms", p.Key, p.Value);
    }
    prev = p.Value;
  }
  for (size_t i = cut; i < sample.Len(); i++) {
    int k = sample.Items[i].Key;
    L.Debugf("Marking r{} as unavailable", k);
    statuses[k] = kNoReply;
  }
  return statuses;
}

std::array<int, novka::TOTAL_NOVKAS> UpdatePownArrayCalcDeviation(const Context& ctx, const novka::EchoOutput& out) {
  return UpdatePownArrayCommon(ctx, out, true);
}

}  // namespace zm::monitor
