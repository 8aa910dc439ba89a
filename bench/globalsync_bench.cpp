// The global sync's own work over one denomination of N serial numbers held by 25 servers, with
// some thousands of them missing on a few servers: the tally of the 25 lists, the stretches and
// decisions, and the JSON answer with its map (written as text as it goes, as the wallet answers,
// then as a tree, the in-process map). Time per phase and peak memory; no network (the
// servers' exchanges are measured by the import benchmark).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "globalsync/globalsync.hpp"
#include "novka/blocks.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
long PeakMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

void Run(uint32_t n, uint32_t holes) {
  const int den = zm::novka::DenominationIndex(0);
  auto t0 = Clock::now();
  zm::novka::SnTally tally;
  for (int s = 0; s < 25; s++) {
    zm::novka::ServerClaims c;
    uint32_t from = 1;
    // Hole j (every n/holes numbers) is missing on servers 0 .. j mod 20: from 1 to 20 servers.
    for (uint32_t j = 0; j < holes; j++) {
      const uint32_t sn = 1 + j * (n / holes);
      if (s > static_cast<int>(j % 20)) continue;
      if (sn > from) c.Add(den, from, sn - 1);
      from = sn + 1;
    }
    if (from <= n) c.Add(den, from, n);
    c.Normalize();
    tally.AddServer(s, c);
  }
  const double tTally = Since(t0);
  auto t1 = Clock::now();
  zm::globalsync::GlobalSyncResponse out;
  auto plan = zm::globalsync::PlanSync({}, tally, 25, out);
  const double tPlan = Since(t1);
  uint64_t create = 0, release = 0;
  for (const auto& w : plan.create) create += w.seg.last - w.seg.first + 1;
  for (const auto& w : plan.release) release += w.seg.last - w.seg.first + 1;
  // The answer as the wallet writes it (text as it goes), then as a tree: the peak after each.
  auto t2 = Clock::now();
  size_t streamed = zm::globalsync::ResponseText(out).size();
  const double tText = Since(t2);
  const long peakText = PeakMiB();
  auto t3 = Clock::now();
  nlohmann::ordered_json j = out;
  std::string text = j.dump();
  const double tJson = Since(t3);
  std::printf("%9u sns, %u disagreeing: tally %.3f s, decide %.3f s (%lu to create, %lu to free), map as text %.3f s "
              "(%zu bytes, peak %ld MiB), map as a tree %.3f s (%zu bytes), peak %ld MiB\n",
              n, holes, tTally, tPlan, static_cast<unsigned long>(create), static_cast<unsigned long>(release), tText,
              streamed, peakText, tJson, text.size(), PeakMiB());
}

}  // namespace

int main(int argc, char** argv) {
  Run(1000000, 3000);
  if (argc > 1 && std::string(argv[1]) == "--quick") return 0;
  Run(16000000, 5000);
  return 0;
}
