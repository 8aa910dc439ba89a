/*
 * Keeps the table of running and finished tasks, and turns the batches an operation sends into a
 * state that can be read at any time. CreateTask stores a record and starts WaitChannel on its own
 * thread; Task::Run starts the operation on another, and the two meet only in the task's queue.
 * WaitChannel passes each batch to Apply, or to SetError on an error or a long silence, and then
 * closes the queue. Locks nest in one order: the table lock, then a task's own lock, then the
 * timing lock. Code holding a later one must not take an earlier one.
 */
#include "tasks/tasks.hpp"

#include <openssl/rand.h>

#include <cmath>
#include <random>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

namespace zm::tasks {

namespace {

std::shared_mutex g_lock;  // guards g_tasks (not the records in it)
std::unordered_map<std::string, TaskPtr> g_tasks;

std::mutex g_timingMu;
Timing g_timing;

// "folder/file.cpp": the last folder and the file name of a source path.
std::string ShortFile(std::string_view p) {
  // The test for last > 0 keeps last - 1 from wrapping round. "/a/tasks/tasks.cpp" gives
  // "tasks/tasks.cpp"; a path with fewer than two slashes comes back whole.
  auto last = p.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    auto prev = p.rfind('/', last - 1);
    if (prev != std::string_view::npos) p = p.substr(prev + 1);
  }
  return std::string(p);
}

Json ErrorJson(int code, const std::string& message, const Json& details) {
  Json j;
  j["code"] = code;
  j["message"] = message;
  if (details.is_array() && !details.empty()) {
    Json d = Json::array();
    // Details become texts whatever their type: a number 7 turns into "7". The replace handler
    // matters because a plain dump throws on bytes that are not UTF-8.
    for (const auto& x : details) d.push_back(x.is_string() ? x : Json(x.dump(-1, ' ', false, Json::error_handler_t::replace)));
    j["details"] = std::move(d);
  } else {
    j["details"] = nullptr;
  }
  return j;
}

// The thread is never joined, so the function must own what it uses. The callers here capture by
// value or by shared pointer for that reason.
void StartDetached(std::function<void()> fn) {
  std::thread(std::move(fn)).detach();
}

}  // namespace

void SetTiming(Timing t) {
  std::lock_guard g(g_timingMu);
  g_timing = std::move(t);
}

Timing GetTiming() {
  std::lock_guard g(g_timingMu);
  return g_timing;
}

int64_t Now() {
  std::function<int64_t()> f;
  {
    std::lock_guard g(g_timingMu);
    // The clock is copied out and called after the lock is released, so a clock set through
    // SetTiming may itself call GetTiming without a deadlock.
    f = g_timing.Now;
  }
  if (f) return f();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool SendProgress(const ProgressChan& ch, ProgressBatch b) {
  if (!ch) return false;
  return ch->Send(std::move(b));
}

Task::Task(std::string id, int64_t started)
    : Id(std::move(id)), Started(started), ProgressChannel(std::make_shared<ProgressQueue>(1)) {
  s_.Status = "running";
}

namespace {
// Data the task keeps as text, read back (the text is always one of ours, complete).
Json ReadDataText(const std::shared_ptr<const std::string>& text) {
  // With exceptions turned off, a text that does not parse gives a discarded value instead of a
  // throw.
  return text ? Json::parse(*text, nullptr, false) : Json();
}
}  // namespace

TaskRecord Task::Record() const {
  std::lock_guard g(m_);
  TaskRecord r;
  Json& j = r.Fields;
  j["id"] = Id;
  j["status"] = s_.Status;
  j["progress"] = s_.Progress;
  j["started"] = Started;
  j["finished"] = s_.Finished;
  j["message"] = s_.Message;
  j["data"] = dataText_ ? Json() : s_.Data;
  // Only the pointer is copied under the lock, so a large result costs no more here than a small
  // one.
  r.DataText = dataText_;
  return r;
}

Json Task::ToJson() const {
  auto r = Record();
  if (r.DataText) r.Fields["data"] = ReadDataText(r.DataText);
  return std::move(r.Fields);
}

TaskState Task::State() const {
  TaskState s;
  std::shared_ptr<const std::string> text;
  {
    std::lock_guard g(m_);
    s = s_;
    text = dataText_;
  }
  // Parsing waits until the lock is released, so a large text does not hold up the watcher's next
  // batch.
  if (text) s.Data = ReadDataText(text);
  return s;
}

std::string Task::Status() const {
  std::lock_guard g(m_);
  return s_.Status;
}

int64_t Task::Finished() const {
  std::lock_guard g(m_);
  return s_.Finished;
}

void Task::SetTotalIterations(int n) {
  std::lock_guard g(m_);
  s_.TotalIterations = n;
}

void Task::Run(const Context& ctx, std::shared_ptr<Runnable> r, std::source_location loc) {
  if (!r) return;
  // Naming the std::function type selects the other overload. The lambda's copy of r keeps the
  // operation alive until it returns, and loc is passed on so that the log shows the first caller.
  Run(ctx, std::function<void(const Context&)>([r](const Context& c) { r->Run(c); }), loc);
}

void Task::Run(const Context& ctx, std::function<void(const Context&)> fn, std::source_location loc) {
  logger::L(ctx).Debugf("Running task {}, {}:{}", Id, ShortFile(loc.file_name()), loc.line());
  // The thread takes the queue's pointer and not the task itself, so it can still send after the
  // record has left the table.
  auto ch = ProgressChannel;
  StartDetached([ctx, fn = std::move(fn), ch] {
    // An operation that throws must not take the process down: its task ends in error.
    try {
      fn(ctx);
    } catch (const std::exception& e) {
      logger::L(ctx).Errorf("Task failed: {}", e.what());
      SendProgress(ch, {"error", std::string("Internal Error: ") + e.what(), 4100, nullptr, 100});
    } catch (...) {
      SendProgress(ch, {"error", "Internal Error", 4100, nullptr, 100});
    }
  });
}

void Task::SetError(int code, const std::string& message, const Json& details) {
  std::lock_guard g(m_);
  s_.Message = "Error Occured";
  s_.Status = "error";
  s_.Data = ErrorJson(code, message, details);
  dataText_.reset();
  s_.Progress = 100;
  // A finish time other than 0 is what lets CompletedTaskCollector remove the task.
  s_.Finished = tasks::Now();
}

// pct belongs to the watcher and keeps its value between batches: a batch with 0 steps adds the
// last computed percent again. With 25 iterations, one step adds 100 / 25 = 4.
bool Task::Apply(const ProgressBatch& b, double& pct) {
  std::lock_guard g(m_);
  if (b.Progress != 0) {
    // A task with no steps gains nothing from a step batch (never a division by zero).
    pct = s_.TotalIterations > 0 ? 100.0 / static_cast<double>(s_.TotalIterations) * b.Progress : 0.0;
  }
  s_.Status = b.Status;
  s_.Progress += pct;
  s_.Message = b.Message;
  s_.Progress = std::round(s_.Progress * 100) / 100;
  // Only a final batch may show 100. With 3 iterations the steps give 33.33, 66.66 and 99.99, and
  // the last is held at 99.
  if (s_.Progress > 99 && s_.Status == "running") s_.Progress = 99;
  // An integer in a running batch is an index to count, not data to store. Indexes 0 and 3 sent
  // once each give "1001" followed by 21 zeros. An index outside 0 to 24 is not counted, but the
  // text is still rebuilt.
  if (s_.Status == "running" && b.Data.is_number_integer()) {
    auto i = b.Data.get<int64_t>();
    if (i >= 0 && i < 25) s_.ItemCounters[static_cast<int>(i)]++;
    std::string text;
    for (int k = 0; k < 25; k++) {
      auto it = s_.ItemCounters.find(k);
      text += std::to_string(it == s_.ItemCounters.end() ? 0 : it->second);
    }
    s_.Data = std::move(text);
    dataText_.reset();
  } else if (b.DataText) {
    // Data lives either in s_.Data or in dataText_, so each branch clears or replaces the other
    // one.
    s_.Data = nullptr;
    dataText_ = b.DataText;
  } else {
    s_.Data = b.Data;
    dataText_.reset();
  }
  if (s_.Status == "completed") {
    s_.Message = "Command Completed";
    // Overwrites the sum made above, where the 100 steps of a completion batch can go far past 100
    // percent.
    s_.Progress = 100;
    s_.Finished = tasks::Now();
    return true;
  }
  return false;
}

void InitTasks() {
  {
    std::unique_lock g(g_lock);
    // Drops only the table's references; a watcher still running keeps its own task alive.
    g_tasks.clear();
  }
  logger::L().Debug("Tasks initialized");
}

Result<TaskPtr> CreateTask(const Context& ctx) {
  auto t = std::make_shared<Task>(NewUUIDv4(), Now());
  {
    std::unique_lock g(g_lock);
    g_tasks[t->Id] = t;
  }
  logger::L(ctx).Debugf("Created task {}", t->Id);
  StartDetached([ctx, t] { WaitChannel(ctx, t); });
  // Takes the table lock itself, so the block above must have released it. The new task has finish
  // time 0 and is not removed.
  CompletedTaskCollector(ctx);
  return t;
}

Result<TaskPtr> GetTask(const std::string& id) {
  std::shared_lock g(g_lock);
  auto it = g_tasks.find(id);
  if (it == g_tasks.end()) return Fail(4105, "Task does not exist");
  // The returned pointer keeps the record usable even if the collector removes it from the table
  // afterwards.
  return it->second;
}

void WaitChannel(Context ctx, TaskPtr t) {
  double pct = 0;
  auto& ch = *t->ProgressChannel;
  for (;;) {
    ProgressBatch b;
    // The limit is read anew for each wait and measures silence, not total running time: an
    // operation that reports every five minutes never reaches the default ten.
    auto st = ch.ReceiveFor(b, GetTiming().TaskTimeout);
    if (st == RecvStatus::Timeout) {
      logger::L(ctx).Debugf("Task {} timed out", t->Id);
      // This ends the record only. The operation's thread runs on, and its later batches are
      // dropped once the queue is closed.
      t->SetError(4106, "Task timed out", nullptr);
      break;
    }
    if (st == RecvStatus::Closed) break;
    if (b.Status == "error") {
      logger::L(ctx).Debugf("Task {} error. code {}", t->Id, b.Code);
      t->SetError(b.Code, b.Message, b.Data);
      break;
    }
    if (t->Apply(b, pct)) break;
  }
  // Nothing reads the queue any more: late senders return at once instead of waiting for ever.
  ch.Close();
}

void CompletedTaskCollector(const Context& ctx) {
  const int64_t now = Now();
  const int64_t keep = GetTiming().KeepFinishedSeconds;
  std::unique_lock g(g_lock);
  for (auto it = g_tasks.begin(); it != g_tasks.end();) {
    int64_t fin = it->second->Finished();
    // A finish time of 0 means still running. With the default 600, a task that finished 600
    // seconds ago stays and one at 601 goes.
    if (fin != 0 && now - fin > keep) {
      logger::L(ctx).Debugf("Cleaning task {}", it->first);
      it = g_tasks.erase(it);
    } else {
      ++it;
    }
  }
}

std::string NewUUIDv4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // Sets the version digit to 4 (0xab becomes 0x4b); the next line sets the top two bits to binary
  // 10 (0xff becomes 0xbf).
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

bool IsUUIDv4(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; i++) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  // Positions 14 and 19 are the first digits of bytes 6 and 8, the two that NewUUIDv4 fixes. Top
  // bits 10 leave only 8, 9, a or b.
  if (s[14] != '4') return false;
  char v = static_cast<char>(std::tolower(static_cast<unsigned char>(s[19])));
  return v == '8' || v == '9' || v == 'a' || v == 'b';
}

}  // namespace zm::tasks
