// Cancellation scopes.
//
// A Context is a cheap handle to a node of a tree of cancellation scopes. A
// scope ends when it is cancelled, when its deadline passes, or when its
// parent ends; its Err() then tells which (ErrCanceled() or
// ErrDeadlineExceeded()) and Cause() may carry a more specific reason.
// Blocking code registers an AfterFunc so that a cancel wakes it at once
// (curl transfers, socket reads, sleeps and channel waits all do).
//
// Contexts are safe to use from any number of threads.

#ifndef TOLVENAR_CORE_CONTEXT_H_
#define TOLVENAR_CORE_CONTEXT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"

namespace tv {

using Clock = std::chrono::steady_clock;

// "context canceled" and "context deadline exceeded": the two values Err()
// returns once a scope has ended.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

namespace internal {
struct ContextState;
struct CallbackNode;
}  // namespace internal

// Cancels the scope it was made with (with an optional cause); calling it
// again does nothing. Copies share the one scope.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void operator()(Error cause) const;

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> state_;
};

// A registered cancellation callback. Stop() unregisters it and, when the
// callback is running on another thread, waits until it has returned; it
// reports whether it stopped the callback from running. The destructor stops.
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  AfterFuncHandle(AfterFuncHandle&&) noexcept = default;
  AfterFuncHandle& operator=(AfterFuncHandle&& o) noexcept;
  ~AfterFuncHandle();
  bool Stop();

 private:
  friend class Context;
  AfterFuncHandle(std::weak_ptr<internal::ContextState> s, std::shared_ptr<internal::CallbackNode> n)
      : state_(std::move(s)), node_(std::move(n)) {}
  std::weak_ptr<internal::ContextState> state_;
  std::shared_ptr<internal::CallbackNode> node_;
};

class Context {
 public:
  // The root scope: never ends, holds no values. A default Context is one.
  Context();
  static Context Background() { return Context(); }

  // A child that ends when cancel() is called or the parent ends.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also ends at `deadline` (or the parent's, if earlier).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
  // A child that keeps the parent's values but never ends with it.
  static Context WithoutCancel(const Context& parent);
  // A child carrying one value under `key` (compared by address).
  static Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value);

  // Nothing once the scope has ended: ErrCanceled() or ErrDeadlineExceeded().
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  // The cause given to the cancel (or inherited from the parent), else Err().
  std::optional<Error> Cause() const;
  std::optional<Clock::time_point> Deadline() const;
  std::shared_ptr<void> Value(const void* key) const;

  // Runs fn (on the cancelling thread) when the scope ends. When it has
  // already ended, fn is not run and the returned handle is empty (false).
  [[nodiscard]] std::optional<AfterFuncHandle> AfterFunc(std::function<void()> fn) const;

  // Waits on cv under lk until pred() holds or the scope ends; returns pred().
  // The waker takes lk's mutex before notifying, so no wake-up is lost.
  template <class Pred>
  bool Wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Pred pred) const {
    std::mutex* mu = lk.mutex();
    for (;;) {
      if (pred()) return true;
      if (Done()) return false;
      auto reg = AfterFunc([mu, &cv] {
        { std::lock_guard<std::mutex> g(*mu); }
        cv.notify_all();
      });
      if (!reg) return pred();
      while (!pred() && !Done()) cv.wait(lk);
      // The registration is stopped without lk (its callback takes it), so
      // another waiter may take what pred saw meanwhile: then wait again.
      lk.unlock();
      reg->Stop();
      lk.lock();
    }
  }

  // Sleeps for d or until the scope ends; false when it ended first.
  bool SleepFor(Clock::duration d) const;
  bool SleepUntil(Clock::time_point t) const;

 private:
  explicit Context(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> state_;
};

}  // namespace tv

#endif  // TOLVENAR_CORE_CONTEXT_H_
