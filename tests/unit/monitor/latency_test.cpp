// The latency rule: which servers beyond the first over-large gap are taken as silent.
#include <gtest/gtest.h>

#include "monitor/latency.hpp"

namespace zm::monitor {
namespace {

struct Server {
  int status;
  int64_t ms;
};

// The listed servers first, every other server silent (status 4).
novka::EchoOutput Echo(const std::vector<Server>& servers) {
  novka::EchoOutput out;
  for (int i = 0; i < novka::TOTAL_NOVKAS; i++) {
    out.PownArray[i] = 4;
    out.Latencies[i] = 4000;
  }
  for (size_t i = 0; i < servers.size(); i++) {
    out.PownArray[i] = servers[i].status;
    out.Latencies[i] = servers[i].ms;
  }
  return out;
}

std::vector<Server> Many(int n, int64_t ms, int status = 1) { return std::vector<Server>(n, Server{status, ms}); }
std::vector<Server> Join(std::vector<Server> a, const std::vector<Server>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(LatencyRule, Table) {
  struct C {
    const char* what;
    std::vector<Server> servers;
    std::vector<int> marked;  // indexes newly set to 4
  } cases[] = {
      {"40 42 45 300: next 328, no gap exceeds it", {{1, 40}, {1, 42}, {1, 45}, {1, 300}}, {}},
      {"24 at 50, one at 700: next 330", Join(Join(Many(5, 50), {{1, 700}}), Many(19, 50)), {5}},
      {"20 at 50, 5 at 5000: next 5000, the gap of 4950 stays", Join(Many(20, 50), Many(5, 5000)), {}},
      {"22 at 50, 3 at 9000: next 6940", Join(Many(22, 50), Many(3, 9000)), {22, 23, 24}},
      {"0 0 3000: no gap after a 0-ms answer is tested", {{1, 0}, {1, 0}, {1, 3000}}, {}},
      {"24 at 0 ms, one at 3000", Join(Many(24, 0), {{1, 3000}}), {}},
      {"10 at 0, 14 at 50, one at 3000: tested after the first 50", Join(Join(Many(10, 0), Many(14, 50)), {{1, 3000}}),
       {24}},
      {"an error answer counts and can be cut", Join(Join(Many(23, 50), {{2, 52}}), {{2, 700}}), {24}},
      {"a server not contacted is in the sample", Join(Many(24, 50), {{0, 0}}), {}},
      {"silent servers are not in the sample", Join(Many(3, 50), {{4, 1}, {4, 99999}}), {}},
      {"nobody answered", {}, {}},
  };
  for (const auto& c : cases) {
    auto out = Echo(c.servers);
    auto want = out.PownArray;
    for (int k : c.marked) want[k] = 4;
    EXPECT_EQ(UpdatePownArrayCalcDeviation({}, out), want) << c.what;
    EXPECT_EQ(UpdatePownArrayCommon({}, out, false), want) << c.what;
  }
}

TEST(LatencyRule, MarkingStartsAtTheGapWhateverTheIndexOrder) {
  // The slow servers sit at low indexes; the gap between 80 and 2000 cuts both.
  std::vector<Server> s = {{1, 2100}, {1, 2000}};
  auto out = Echo(Join(s, Many(23, 80)));
  auto got = UpdatePownArrayCalcDeviation({}, out);
  EXPECT_EQ(got[0], 4);
  EXPECT_EQ(got[1], 4);
  for (int i = 2; i < 25; i++) EXPECT_EQ(got[i], 1) << i;
}

TEST(LatencyRule, PairListOrdersByValueKeepingTies) {
  PairList l{{{3, 50}, {1, 10}, {2, 50}, {0, 5}}};
  EXPECT_TRUE(l.Less(1, 0));
  l.Sort();
  ASSERT_EQ(l.Len(), 4u);
  EXPECT_EQ(l.Items[0].Key, 0);
  EXPECT_EQ(l.Items[1].Key, 1);
  EXPECT_EQ(l.Items[2].Key, 3);
  EXPECT_EQ(l.Items[3].Key, 2);
  l.Swap(0, 3);
  EXPECT_EQ(l.Items[0].Key, 2);
}

}  // namespace
}  // namespace zm::monitor
