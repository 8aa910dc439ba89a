// The registry of asynchronous tasks: every long operation started over the API runs as a task
// that the web application polls. An operation sends ProgressBatch values into its task's
// one-slot queue; the task's watcher folds them into status, percent, message and data, and
// fails the task after a long silence ("Task timed out").
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>

#include "logger/logger.hpp"
#include "perror/perror.hpp"
#include "tasks/channel.hpp"

namespace zm::tasks {

using Json = nlohmann::ordered_json;

// One message on a task's progress queue (never serialised).
//   running:    {"running", message, 0, data, steps}   (a server agent: data = its index, steps 1)
//   completion: {"completed", "Command Completed", 0, result, 100}
//   error:      {"error", message, code, detail texts (array) or null, 100}
struct ProgressBatch {
  std::string Status;
  std::string Message;
  int Code = 0;
  Json Data;  // null = none
  int Progress = 0;
  // A large result already serialised (compact JSON text); when set it stands for Data. The task
  // keeps it as text and answers it as it stands, so the result is never held as a tree.
  std::shared_ptr<const std::string> DataText = nullptr;
};

using ProgressQueue = Channel<ProgressBatch>;
// The handle operations keep to their task's queue; may be null when no task watches.
using ProgressChan = std::shared_ptr<ProgressQueue>;

// Sends into the queue unless it is null or closed (the task already ended); never waits once
// the watcher has stopped. False when the batch was dropped.
bool SendProgress(const ProgressChan& ch, ProgressBatch b);

// The interface of every long operation run as a task.
class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual void Run(const Context& ctx) = 0;
};

// A copy of a task's changing fields, taken under the task's own lock.
struct TaskState {
  std::string Status;
  double Progress = 0;
  int64_t Finished = 0;
  std::string Message;
  Json Data;  // when the data is kept as text: that text read back
  std::map<int, int> ItemCounters;
  int TotalIterations = 25;
};

// The task record with its data kept apart: when the data is held as text, Fields' "data" is null
// and DataText holds the value's JSON text; otherwise Fields is the whole record.
struct TaskRecord {
  Json Fields;
  std::shared_ptr<const std::string> DataText;
};

class Task {
 public:
  Task(std::string id, int64_t started);

  const std::string Id;
  const int64_t Started;
  // Only the task's watcher takes from it.
  const ProgressChan ProgressChannel;

  // {"id","status","progress","started","finished","message","data"} in this order.
  Json ToJson() const;
  // The same without reading data held as text back into a tree.
  TaskRecord Record() const;
  TaskState State() const;
  std::string Status() const;
  int64_t Finished() const;

  void SetTotalIterations(int n);
  // Logs "Running task ..." with the caller's file and line and starts r->Run(ctx) on a thread
  // of its own; returns at once.
  void Run(const Context& ctx, std::shared_ptr<Runnable> r,
           std::source_location loc = std::source_location::current());
  // Same for a plain function (handlers that need no call object).
  void Run(const Context& ctx, std::function<void(const Context&)> fn,
           std::source_location loc = std::source_location::current());
  // Ends the task in error: message "Error Occured", data the ProgramError (details: an array of
  // texts, or null).
  void SetError(int code, const std::string& message, const Json& details);

  // The watcher's step for one batch; true when the task has ended. (Exposed for the watcher.)
  bool Apply(const ProgressBatch& b, double& pct);

 private:
  mutable std::mutex m_;
  TaskState s_;
  std::shared_ptr<const std::string> dataText_;  // when set, s_.Data is null and this is the data
};

using TaskPtr = std::shared_ptr<Task>;

// The clock and intervals of the registry; tests shorten them.
struct Timing {
  std::function<int64_t()> Now;                              // Unix seconds; null = system clock
  std::chrono::milliseconds TaskTimeout{600'000};            // silence that fails a task
  int64_t KeepFinishedSeconds = 600;                         // age after which finished tasks go
};
void SetTiming(Timing t);
Timing GetTiming();
int64_t Now();

// Creates the empty registry; logs "Tasks initialized".
void InitTasks();
// Registers a new running task, starts its watcher, removes old finished tasks. Never fails.
Result<TaskPtr> CreateTask(const Context& ctx);
// 4105 "Task does not exist" for an unknown id.
Result<TaskPtr> GetTask(const std::string& id);
// The watcher: returns when the task completes, fails or times out; closes the queue then.
void WaitChannel(Context ctx, TaskPtr t);
// Removes tasks finished more than KeepFinishedSeconds ago.
void CompletedTaskCollector(const Context& ctx);

// A new version-4 UUID from the cryptographic source, lower case.
std::string NewUUIDv4();
// Whether s is a canonical lower- or upper-case version-4 UUID text.
bool IsUUIDv4(std::string_view s);

}  // namespace zm::tasks
