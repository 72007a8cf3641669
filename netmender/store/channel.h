// A small unbounded channel between threads: senders push values, one receiver takes them in
// order, and Close wakes the receiver for good. Watches and lock renewal speak through it.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace store {

template <typename T>
class Channel {
 public:
  // Returns false when the channel is already closed; the value is dropped then.
  bool Send(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  // Waits for the next value; absent once the channel is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace store
