// The global sync's answer written as text as it goes gives the bytes of its tree's dump.
#include <gtest/gtest.h>

#include "globalsync/globalsync.hpp"
#include "utils/jsontext.hpp"

namespace zm::globalsync {
namespace {

TEST(GlobalSyncText, SameBytesAsTheTree) {
  struct Case {
    const char* what;
    GlobalSyncResponse r;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing", {}});
  {
    GlobalSyncResponse r;
    r.EmptyMap = true;
    r.TotalDeleted = 36;
    r.Errors = {"Failed <to> \"free\" & more (serial numbers 1 to 5)"};
    cases.push_back({"global delete", r});
  }
  {
    GlobalSyncResponse r;
    r.TotalCreated = 1u << 20;
    r.FailedNOVKAs = 0x1000001;
    r.Sns[0] = {{1, 3, 25, 0x1ffffff}, {7, 7, 1, 1}};
    r.Sns[8] = {{4294967290ull, 4294967295ull, 14, 0x1fff800}};
    r.Sns[14] = {{100, 100, 20, 0xfffff}};
    r.Errors = {"a", "b\xff"};
    cases.push_back({"stretches in three codes", r});
  }
  for (const auto& c : cases) {
    nlohmann::ordered_json tree = c.r;
    EXPECT_EQ(ResponseText(c.r), utils::DumpJson(tree)) << c.what;
  }
}

}  // namespace
}  // namespace zm::globalsync
