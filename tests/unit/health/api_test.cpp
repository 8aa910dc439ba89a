// POST /api/v1/health and /api/v1/join in process: the requests refused at once, and the tasks'
// results and progress against the test network.
#include <gtest/gtest.h>

#include "api/health.hpp"
#include "fixture.hpp"

namespace zm::api {
namespace {

using health::testing::OnTestnet;

// Calls a handler with the body; the reply's JSON.
Json Call(const Handler& h, const std::string& body) {
  // The handler is called directly, with no server or routing. A reply that is not JSON makes
  // parse throw, which fails the test.
  Request r;
  r.method = "POST";
  r.body = body;
  Reply w;
  h(r, w);
  return Json::parse(w.body);
}

TEST(HealthJoinRequests, RefusedBeforeAnyTask) {
  struct Row {
    std::string body;
    int code;
    std::string text;
  };
  // Malformed JSON and a name of the wrong type are both parse errors, 4110; a missing name is
  // treated as a blank one, 4121. The 65 letters are one over the limit.
  const std::vector<Row> rows = {
      {"{", 4110, "Failed to parse Input JSON"},
      {R"({"name":""})", 4121, "Validation error. name: cannot be blank."},
      {R"({})", 4121, "Validation error. name: cannot be blank."},
      {R"({"name":")" + std::string(65, 'w') + R"("})", 4121, "Validation error. name: the length must be between 1 and 64."},
      {R"({"name":7})", 4110, "Failed to parse Input JSON"},
  };
  for (const Handler& h : {Handler(HealthReq), Handler(JoinReq)}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.body);
      auto j = Call(h, row.body);
      EXPECT_EQ(j["status"], "error");
      EXPECT_EQ(j["payload"]["code"], row.code);
      EXPECT_EQ(j["payload"]["message"], row.text);
    }
  }
}

class HealthJoinTasks : public OnTestnet {
 protected:
  // Follows a request to its end: the reply must already carry the id of a running task, which is
  // then looked up and awaited. A missing task gives an empty state, so the caller's checks fail
  // without a null being followed. EXPECT is used because ASSERT cannot return a value.
  tasks::TaskState Run(const Handler& h, const std::string& body) {
    auto j = Call(h, body);
    EXPECT_EQ(j["status"], "success") << j.dump();
    EXPECT_EQ(j["payload"]["status"], "running");
    auto t = tasks::GetTask(j["payload"]["id"].get<std::string>());
    EXPECT_TRUE(t);
    if (!t) return {};
    return WaitTask(*t);
  }
};

TEST_F(HealthJoinTasks, HealthOfFrackedCoinsOnlyCompletesWithNoSteps) {
  Coins(0, 2, 10, wallets::FOLDER_FRACKED);
  auto s = Run(HealthReq, R"({"name":"Default"})");
  EXPECT_EQ(s.Status, "completed");
  EXPECT_EQ(s.Progress, 100);
  EXPECT_EQ(s.TotalIterations, 0);
  EXPECT_EQ(s.Data["total_checked"], 0.0);
  EXPECT_EQ(s.Data["total_already_fracked"], 2.0);
  EXPECT_EQ(s.Data["coins"], Json::array());
}

TEST_F(HealthJoinTasks, HealthReportsEveryCoinChecked) {
  Coins(0, 3, 20);
  Coins(1, 1, 30, wallets::FOLDER_FRACKED);
  // The upper-case key is deliberate: the field name is matched without regard to case.
  auto s = Run(HealthReq, R"({"NAME":"Default"})");
  ASSERT_EQ(s.Status, "completed") << s.Data.dump();
  EXPECT_EQ(s.TotalIterations, 25);
  // Three coins of 1 and one of 10 make 13. Only the three in Bank are sent, as one batch of 25
  // steps.
  EXPECT_EQ(s.Data["total_coins"], 13.0);
  EXPECT_EQ(s.Data["total_authentic"], 3.0);
  ASSERT_EQ(s.Data["coins"].size(), 3u);
  EXPECT_EQ(s.Data["coins"][0]["result"], "Authentic");
}

TEST_F(HealthJoinTasks, ErrorsBecomeTheTasksError) {
  // Run has already checked that the request was accepted; an unknown wallet shows only in the
  // task's result.
  auto missing = Run(HealthReq, R"({"name":"Nobody"})");
  EXPECT_EQ(missing.Status, "error");
  EXPECT_EQ(missing.Data["code"], 4115);
  {
    // Holds the async flag until the end of this block, so the health task is refused.
    auto held = config::AsyncLease::TryTake();
    auto busy = Run(HealthReq, R"({"name":"Default"})");
    EXPECT_EQ(busy.Status, "error");
    EXPECT_EQ(busy.Data["code"], 1122);
    EXPECT_EQ(busy.Data["message"], "Healthcheck is already running");
    // The join takes no flag.
    auto join = Run(JoinReq, R"({"name":"Default"})");
    EXPECT_EQ(join.Status, "completed");
  }
}

TEST_F(HealthJoinTasks, JoinCompletesWithOK) {
  // An empty wallet is not an error for the join.
  auto nothing = Run(JoinReq, R"({"name":"Default"})");
  EXPECT_EQ(nothing.Status, "completed");
  EXPECT_EQ(nothing.Data, "OK");
  Coins(0, 21, 40);
  auto joined = Run(JoinReq, R"({"name":"Default"})");
  EXPECT_EQ(joined.Status, "completed");
  EXPECT_EQ(joined.Data, "OK");
  // Ten coins leave for Sent and one new coin arrives in Bank: 21 - 10 + 1 = 12.
  EXPECT_EQ(In("Sent").size(), 10u);
  EXPECT_EQ(In("Bank").size(), 12u);
}

TEST_F(HealthJoinTasks, CallObjectsRunOnTheTaskTheyAreGiven) {
  Coins(0, 2, 50);
  auto t = tasks::CreateTask(ctx_);
  ASSERT_TRUE(t);
  auto call = NewHealth((*t)->ProgressChannel, HealthRequest{"Default"}, *t);
  EXPECT_EQ(call->Task, *t);
  // Building the call does not load the wallet; that is left to the run.
  EXPECT_TRUE(call->Wallet.Name.empty());
  (*t)->Run(ctx_, std::shared_ptr<tasks::Runnable>(call));
  auto s = WaitTask(*t);
  ASSERT_EQ(s.Status, "completed") << s.Data.dump();
  EXPECT_EQ(s.Data["total_authentic"], 2.0);

  auto j = tasks::CreateTask(ctx_);
  ASSERT_TRUE(j);
  (*j)->Run(ctx_, std::shared_ptr<tasks::Runnable>(NewJoin((*j)->ProgressChannel, JoinRequest{"Default"}, *j)));
  EXPECT_EQ(WaitTask(*j).Data, "OK");
}

}  // namespace
}  // namespace zm::api
