// Splitting data into the 25 parity stripes and putting it together again, with 0, 4 and 8 data
// stripes missing (patterns parity can repair): MB/s of the data, best of several runs.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "fs/stripes.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double BestMBps(size_t bytes, F f) {
  double best = 0;
  const int rounds = bytes >= (1u << 20) ? 20 : bytes >= (64u << 10) ? 200 : 5000;
  for (int rep = 0; rep < 5; rep++) {
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; i++) f();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    double mbps = static_cast<double>(bytes) * rounds / s / 1e6;
    if (mbps > best) best = mbps;
  }
  return best;
}

}  // namespace

int main() {
  using zm::fs::Chunks;
  // Data stripes lost: none; one per row (each rebuilt from its column); two per row (one from
  // its column, the other from its row, in successive attempts).
  const std::vector<std::pair<const char*, std::vector<int>>> losses = {
      {"0 missing", {}},
      {"4 missing", {5, 11, 17, 23}},
      {"8 missing", {5, 6, 11, 12, 17, 18, 23, 20}},
  };
  std::printf("%-10s %-10s %12s\n", "size", "case", "MB/s");
  for (size_t n : {size_t{1} << 10, size_t{64} << 10, size_t{1} << 20}) {
    std::mt19937 g(1);
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = static_cast<uint8_t>(g());
    data.back() = 1;
    const Chunks whole = zm::fs::SplitMessageBitByBit(data);
    volatile size_t sink = 0;
    double split = BestMBps(n, [&] { sink = sink + zm::fs::SplitMessageBitByBit(data)[5].size(); });
    std::printf("%-10zu %-10s %12.1f\n", n, "split", split);
    for (const auto& [name, lost] : losses) {
      Chunks probe = whole;
      for (int k : lost) probe[k].clear();
      auto check = zm::fs::AssembleMessage({}, probe);
      if (!check || *check != data) {
        std::printf("%-10zu %-10s %12s\n", n, name, "NOT REPAIRED");
        continue;
      }
      double mbps = BestMBps(n, [&] {
        Chunks c = whole;
        for (int k : lost) c[k].clear();
        sink = sink + zm::fs::AssembleMessage({}, c)->size();
      });
      std::printf("%-10zu %-10s %12.1f\n", n, name, mbps);
    }
  }
  return 0;
}
