/*
 * Pins the exact text that errors give through ToJson and Error, as plain string comparisons that
 * also fail on a changed key order.
 */
#include "perror/perror.hpp"

#include <gtest/gtest.h>

using zm::perror::New;
using zm::perror::NewWithDetails;

TEST(ProgramError, JsonKeepsKeyOrderAndWritesEmptyDetailsAsNull) {
  struct Case {
    zm::ProgramError err;
    std::string json;
  };
  // A lone ff is not valid UTF-8 and comes out as U+FFFD, bytes ef bf bd.
  const Case cases[] = {
      {New(4121, "Command is required"), R"({"code":4121,"message":"Command is required","details":null})"},
      {NewWithDetails(4104, "Not enough", {"a", "b"}), R"({"code":4104,"message":"Not enough","details":["a","b"]})"},
      {New(4100, "bad \xff utf8"), "{\"code\":4100,\"message\":\"bad \xef\xbf\xbd utf8\",\"details\":null}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.ToJson(), c.json);
}

TEST(ProgramError, ErrorIsTheMessageAlone) { EXPECT_EQ(New(4121, "Invalid command").Error(), "Invalid command"); }
