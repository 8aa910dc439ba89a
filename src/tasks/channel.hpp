// A small blocking channel with a capacity and close: senders wait while it is full, receivers
// wait while it is empty. Once closed, senders return at once (the value is dropped) and
// receivers take what is left, then learn that it is closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace zm::tasks {

enum class RecvStatus { Value, Timeout, Closed };

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 1) : cap_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room; false when the channel is (or becomes) closed and the value was dropped.
  bool Send(T v) {
    std::unique_lock g(m_);
    notFull_.wait(g, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  // Never waits: false when full or closed.
  bool TrySend(T v) {
    std::lock_guard g(m_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  // Waits for a value; nothing once closed and drained.
  std::optional<T> Receive() {
    std::unique_lock g(m_);
    notEmpty_.wait(g, [&] { return closed_ || !q_.empty(); });
    return popLocked();
  }

  // Waits at most d for a value.
  template <class Rep, class Period>
  RecvStatus ReceiveFor(T& out, std::chrono::duration<Rep, Period> d) {
    std::unique_lock g(m_);
    if (!notEmpty_.wait_for(g, d, [&] { return closed_ || !q_.empty(); })) return RecvStatus::Timeout;
    auto v = popLocked();
    if (!v) return RecvStatus::Closed;
    out = std::move(*v);
    return RecvStatus::Value;
  }

  // Wakes every waiter; values already queued can still be received, later sends are dropped.
  void Close() {
    std::lock_guard g(m_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool Closed() const {
    std::lock_guard g(m_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard g(m_);
    return q_.size();
  }
  std::size_t Capacity() const { return cap_; }

 private:
  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }

  const std::size_t cap_;
  mutable std::mutex m_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace zm::tasks
