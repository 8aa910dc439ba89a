/*
 * Tests background tasks from the bottom up: the bounded channel, the progress arithmetic, then
 * the registry with its watcher threads. Batches sent into a task's ProgressChannel are applied by
 * its watcher until a final batch or too long a silence ends the task. Tests of running tasks
 * therefore poll for the outcome, while the arithmetic tests call Apply directly with no thread
 * involved. Timing is global, so the fixture puts the defaults back around each of its tests.
 */
#include "tasks/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

using namespace zm;
using namespace zm::tasks;
using namespace std::chrono_literals;

namespace {

// Waits (generously) until the predicate holds; the watcher runs on its own thread.
template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 5000; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTiming(Timing{});
    InitTasks();
  }
  // Tests install a 30 ms timeout or a fake clock, and either would upset later tests if left in
  // place.
  void TearDown() override { SetTiming(Timing{}); }
};

// The 0 is the error code, and steps is how many of the task's total iterations this batch covers.
ProgressBatch Running(int steps, Json data = nullptr) { return {"running", "step", 0, std::move(data), steps}; }

}  // namespace

TEST(ChannelTest, OneSlotSenderWaitsAndCloseReleasesIt) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));  // full
  // -1 means Send has not returned yet, 0 that it was refused and 1 that the value was queued.
  std::atomic<int> sent{-1};
  std::thread t([&] { sent = ch.Send(3) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent.load(), -1);  // still waiting for room
  ch.Close();
  t.join();
  EXPECT_EQ(sent.load(), 0);  // dropped, not stuck
  EXPECT_FALSE(ch.Send(4));
  auto v = ch.Receive();  // what was queued before the close stays readable
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 1);
  // Closed and drained: Receive returns empty at once instead of waiting for a value that cannot
  // come.
  EXPECT_FALSE(ch.Receive());
}

TEST(ChannelTest, ReceiveForTimesOut) {
  Channel<int> ch(1);
  int out = 0;
  EXPECT_EQ(ch.ReceiveFor(out, 5ms), RecvStatus::Timeout);
  ch.TrySend(7);
  EXPECT_EQ(ch.ReceiveFor(out, 5ms), RecvStatus::Value);
  EXPECT_EQ(out, 7);
  ch.Close();
  // An empty channel that is closed reports Closed, so a reader can tell the end from mere
  // silence.
  EXPECT_EQ(ch.ReceiveFor(out, 5ms), RecvStatus::Closed);
}

TEST(TaskProgressTest, TwentyFiveRepliesGoFourByFourAndStopAt99) {
  Task t("id", 0);
  // The caller owns pct and passes the same variable to successive Apply calls for one task.
  double pct = 0;
  for (int i = 1; i <= 25; i++) {
    EXPECT_FALSE(t.Apply(Running(1), pct));
    // Each reply is worth 100 / 25 = 4. The 25th would reach 100 but is held at 99, because only
    // the final batch may show 100. Apply returns true for that batch alone.
    double want = i < 25 ? 4.0 * i : 99.0;
    EXPECT_DOUBLE_EQ(t.State().Progress, want) << "reply " << i;
  }
  EXPECT_TRUE(t.Apply({"completed", "Command Completed", 0, Json{{"ok", true}}, 100}, pct));
  auto s = t.State();
  EXPECT_EQ(s.Status, "completed");
  EXPECT_EQ(s.Message, "Command Completed");
  EXPECT_DOUBLE_EQ(s.Progress, 100);
  EXPECT_NE(s.Finished, 0);
  EXPECT_EQ(s.Data, (Json{{"ok", true}}));
}

TEST(TaskProgressTest, StepArithmetic) {
  struct Case {
    const char* name;
    int total;
    std::vector<int> steps;
    std::vector<double> want;
  } cases[] = {
      {"three steps", 3, {1, 1, 1}, {33.33, 66.66, 99}},
      {"zero repeats the last step", 25, {2, 0}, {8, 16}},
      {"zero first adds nothing", 25, {0, 1}, {0, 4}},
      {"no steps never divides by zero", 0, {1, 0}, {0, 0}},
  };
  for (const auto& c : cases) {
    Task t("id", 0);
    t.SetTotalIterations(c.total);
    double pct = 0;
    for (size_t i = 0; i < c.steps.size(); i++) {
      t.Apply(Running(c.steps[i]), pct);
      EXPECT_DOUBLE_EQ(t.State().Progress, c.want[i]) << c.name << " #" << i;
    }
  }
}

// An integer in data is taken as a server index, and the task shows a string of reply counts, one
// per server. Replies from 3, 0 and 3 give 1002 followed by 21 zeros. Null or text replaces that
// string as it is.
TEST(TaskProgressTest, ServerIndexesBecomeReplyCounts) {
  Task t("id", 0);
  double pct = 0;
  t.Apply(Running(1, 3), pct);
  EXPECT_EQ(t.State().Data, "0001" + std::string(21, '0'));
  t.Apply(Running(1, 0), pct);
  t.Apply(Running(1, 3), pct);
  EXPECT_EQ(t.State().Data, "1002" + std::string(21, '0'));
  // Batches of 0 steps still count as replies. Ten from server 24 put 10 at the end, so the string
  // grows to 26 characters and positions no longer match indexes after a count above 9.
  for (int i = 0; i < 10; i++) t.Apply(Running(0, 24), pct);
  EXPECT_EQ(t.State().Data, "1002" + std::string(20, '0') + "10");  // a count above 9 in decimal
  t.Apply(Running(1), pct);  // no data
  EXPECT_TRUE(t.State().Data.is_null());
  t.Apply(Running(1, "text"), pct);
  EXPECT_EQ(t.State().Data, "text");
}

TEST_F(TasksTest, CreatedTaskIsRunningAndReadable) {
  auto t = CreateTask({});
  ASSERT_TRUE(t);
  auto j = (*t)->ToJson();
  EXPECT_EQ(j.dump().substr(0, 7), R"({"id":")");
  EXPECT_EQ(j["status"], "running");
  EXPECT_EQ(j["progress"], 0);
  EXPECT_EQ(j["finished"], 0);
  EXPECT_EQ(j["message"], "");
  EXPECT_TRUE(j["data"].is_null());
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The order of the keys is part of the output format, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "status", "progress", "started", "finished", "message", "data"}));
  EXPECT_EQ((*t)->State().TotalIterations, 25);
  auto g = GetTask((*t)->Id);
  ASSERT_TRUE(g);
  // The registry hands out the same task object, not a copy, so holders see later changes.
  EXPECT_EQ(g->get(), t->get());
  auto none = GetTask(NewUUIDv4());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code, 4105);
  EXPECT_EQ(none.error().Message, "Task does not exist");
}

TEST_F(TasksTest, WatcherEndsOnErrorBatchAndLateSendersDoNotBlock) {
  auto t = *CreateTask({});
  ASSERT_TRUE(SendProgress(t->ProgressChannel, Running(1, 2)));
  ASSERT_TRUE(SendProgress(t->ProgressChannel, {"error", "boom", 4104, Json::array({"d1"}), 100}));
  ASSERT_TRUE(Eventually([&] { return t->Status() == "error"; }));
  auto j = t->ToJson();
  EXPECT_EQ(j["message"], "Error Occured");
  EXPECT_EQ(j["progress"], 100);
  EXPECT_NE(j["finished"], 0);
  // The batch's code, message and details move into data, while the task's own message becomes a
  // fixed text.
  EXPECT_EQ(j["data"].dump(), R"({"code":4104,"message":"boom","details":["d1"]})");
  // The status can turn to error before the channel is closed, so the closing needs its own wait.
  ASSERT_TRUE(Eventually([&] { return t->ProgressChannel->Closed(); }));
  EXPECT_FALSE(SendProgress(t->ProgressChannel, Running(1)));  // returns at once
  EXPECT_FALSE(SendProgress(nullptr, Running(1)));
}

TEST_F(TasksTest, WatcherTimesOutAfterSilence) {
  // The fields are the clock, the silence allowed before a task fails, and the seconds a finished
  // task is kept.
  SetTiming(Timing{nullptr, 30ms, 600});
  auto t = *CreateTask({});
  ASSERT_TRUE(Eventually([&] { return t->Status() == "error"; }));
  EXPECT_EQ(t->ToJson()["data"].dump(), R"({"code":4106,"message":"Task timed out","details":null})");
  EXPECT_EQ(t->ToJson()["message"], "Error Occured");
}

TEST_F(TasksTest, CollectorRemovesOnlyTasksFinishedLongAgo) {
  // Static, because watchers of tasks left running may still read the clock after the test body
  // returns.
  static std::atomic<int64_t> now{0};
  now = 1'000'000;
  SetTiming(Timing{[&] { return now.load(); }, 600'000ms, 600});
  auto old = *CreateTask({});
  auto recent = *CreateTask({});
  auto running = *CreateTask({});
  SendProgress(old->ProgressChannel, {"completed", "Command Completed", 0, nullptr, 100});
  ASSERT_TRUE(Eventually([&] { return old->Finished() != 0; }));
  // old finished at 1,000,000 and recent finishes at 1,000,002. With the clock later at 1,000,601,
  // the limit of 600 seconds falls between their ages.
  now += 2;
  SendProgress(recent->ProgressChannel, {"completed", "Command Completed", 0, nullptr, 100});
  ASSERT_TRUE(Eventually([&] { return recent->Finished() != 0; }));
  now += 599;  // old finished 601 s ago, recent 599 s ago
  // Creating a task is what triggers the collection. The running task survives because it has no
  // finish time.
  auto trigger = *CreateTask({});
  EXPECT_FALSE(GetTask(old->Id));
  EXPECT_TRUE(GetTask(recent->Id));
  EXPECT_TRUE(GetTask(running->Id));
  EXPECT_TRUE(GetTask(trigger->Id));
  EXPECT_EQ(old->Status(), "completed");  // the record outlives its removal from the registry
}

namespace {
// ch must be set before Run, since SendProgress on a null channel just returns false and the task
// would get no result.
struct SendsResult : Runnable {
  ProgressChan ch;
  void Run(const Context&) override { SendProgress(ch, {"completed", "Command Completed", 0, 42, 100}); }
};
struct Throws : Runnable {
  void Run(const Context&) override { throw std::runtime_error("bad"); }
};
}  // namespace

TEST_F(TasksTest, RunStartsTheOperationAndAThrowEndsTheTaskInError) {
  auto t = *CreateTask({});
  auto r = std::make_shared<SendsResult>();
  r->ch = t->ProgressChannel;
  t->Run({}, r);
  ASSERT_TRUE(Eventually([&] { return t->Status() == "completed"; }));
  EXPECT_EQ(t->ToJson()["data"], 42);

  auto t2 = *CreateTask({});
  // The exception does not escape: it is turned into an error with code 4100, so the task still
  // reaches an end.
  t2->Run({}, std::make_shared<Throws>());
  ASSERT_TRUE(Eventually([&] { return t2->Status() == "error"; }));
  EXPECT_EQ(t2->ToJson()["data"]["code"], 4100);
}

TEST(UUIDTest, VersionFourLowerCaseAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    auto u = NewUUIDv4();
    EXPECT_TRUE(IsUUIDv4(u)) << u;
    for (char c : u) EXPECT_FALSE(c >= 'A' && c <= 'F');
    seen.insert(u);
  }
  // The set drops duplicates, so a size of 200 means no id was repeated.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_FALSE(IsUUIDv4("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));  // version 1
  EXPECT_FALSE(IsUUIDv4("not-a-uuid"));
}
