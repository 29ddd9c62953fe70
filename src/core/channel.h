// A bounded queue between tasks.
//
// Channel<T> holds at most `capacity` values. Send blocks while the queue is
// full and Receive while it is empty; both give up when their Context ends or
// the channel is closed. TrySend never blocks: it reports a full queue, which
// is how event producers drop values instead of waiting. ReceiveAll takes
// everything queued at one wake-up.
//
// Senders and receivers wait on conditions of their own, and a value or a
// freed place wakes a waiter only when one is waiting, so a burst of sends to
// a receiver that is busy costs no wake-ups.

#ifndef TOLVENAR_CORE_CHANNEL_H_
#define TOLVENAR_CORE_CHANNEL_H_

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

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
    ++senders_waiting_;
    bool ok = ctx.Wait(lk, writable_, [&] { return closed_ || items_.size() < capacity_; });
    --senders_waiting_;
    if (closed_) return Fail(ErrChannelClosed());
    if (!ok) return Fail(*ctx.Err());
    PushLocked(std::move(v));
    return Ok();
  }

  // Queues v when there is room; false when the queue is full or closed.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    PushLocked(std::move(v));
    return true;
  }

  // The next value, waiting while the channel is empty. Nothing once the
  // channel is closed and drained, or when the scope ends first.
  std::optional<T> Receive(const Context& ctx = Context()) {
    std::unique_lock<std::mutex> lk(mu_);
    AwaitItemLocked(ctx, lk);
    return PopLocked();
  }

  // Moves the queued values into `out` (cleared first), oldest first and at
  // most `max` of them, waiting while the channel is empty. False, with `out`
  // empty, once the channel is closed and drained, or when the scope ends
  // first.
  bool ReceiveAll(const Context& ctx, std::vector<T>& out, size_t max = SIZE_MAX) {
    out.clear();
    std::unique_lock<std::mutex> lk(mu_);
    AwaitItemLocked(ctx, lk);
    return TakeLocked(out, max);
  }

  // As ReceiveAll, without waiting: false, with `out` empty, when nothing is
  // queued.
  bool TryReceiveAll(std::vector<T>& out, size_t max = SIZE_MAX) {
    out.clear();
    std::lock_guard<std::mutex> g(mu_);
    return TakeLocked(out, max);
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
    readable_.notify_all();
    writable_.notify_all();
  }

  size_t Size() const {
    std::lock_guard<std::mutex> g(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  void PushLocked(T v) {
    items_.push_back(std::move(v));
    if (receivers_waiting_ > 0) readable_.notify_one();
  }

  void AwaitItemLocked(const Context& ctx, std::unique_lock<std::mutex>& lk) {
    ++receivers_waiting_;
    ctx.Wait(lk, readable_, [&] { return closed_ || !items_.empty(); });
    --receivers_waiting_;
  }

  bool TakeLocked(std::vector<T>& out, size_t max) {
    const size_t n = std::min(max, items_.size());
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    if (n > 0 && senders_waiting_ > 0) writable_.notify_all();
    return n > 0;
  }

  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    if (senders_waiting_ > 0) writable_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable readable_;  // receivers wait here while the queue is empty
  std::condition_variable writable_;  // senders wait here while it is full
  size_t receivers_waiting_ = 0;
  size_t senders_waiting_ = 0;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace tv

#endif  // TOLVENAR_CORE_CHANNEL_H_
