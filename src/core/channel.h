// A bounded queue between tasks.
//
// Channel<T> holds at most `capacity` values. Send blocks while the queue is
// full and Receive while it is empty; both give up when their Context ends or
// the channel is closed. TrySend never blocks: it reports a full queue, which
// is how event producers drop values instead of waiting.

#ifndef TOLVENAR_CORE_CHANNEL_H_
#define TOLVENAR_CORE_CHANNEL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "core/context.h"

namespace tv {

// "channel closed": returned by Send on a closed channel.
const Error& ErrChannelClosed();

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues v, waiting while the channel is full. Fails with ctx.Err() when the
  // scope ends first, or ErrChannelClosed() once the channel is closed.
  Status Send(const Context& ctx, T v) {
    std::unique_lock<std::mutex> lk(mu_);
    bool ok = ctx.Wait(lk, cv_, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return Fail(ErrChannelClosed());
    if (!ok) return Fail(*ctx.Err());
    items_.push_back(std::move(v));
    cv_.notify_all();
    return Ok();
  }

  // Queues v when there is room; false when the queue is full or closed.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // The next value, waiting while the channel is empty. Nothing once the
  // channel is closed and drained, or when the scope ends first.
  std::optional<T> Receive(const Context& ctx = Context()) {
    std::unique_lock<std::mutex> lk(mu_);
    ctx.Wait(lk, cv_, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  // The next value if one is queued, without waiting.
  std::optional<T> TryReceive() {
    std::lock_guard<std::mutex> g(mu_);
    return PopLocked();
  }

  // Wakes every waiter; later sends fail, receives drain what is queued.
  void Close() {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  size_t Size() const {
    std::lock_guard<std::mutex> g(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace tv

#endif  // TOLVENAR_CORE_CHANNEL_H_
