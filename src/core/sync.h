// Task helpers: wait groups, task groups and tickers.

#ifndef TOLVENAR_CORE_SYNC_H_
#define TOLVENAR_CORE_SYNC_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/context.h"

namespace tv {

// Counts running tasks; Wait blocks until the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // Waits until the count is zero or the scope ends; true when it reached zero.
  bool Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Runs a body on a new thread; any exception it throws is swallowed so that
// no task can end the process. Returns the joinable thread.
std::thread Spawn(std::function<void()> body);

// Like Spawn but detached: for tasks that outlive their starter.
void SpawnDetached(std::function<void()> body);

// Spawn for callers that must survive a thread that cannot be created (the
// process is at its thread limit, or out of memory): that is an error here
// instead of an exception.
Result<std::thread> TrySpawn(std::function<void()> body);

// A group of tasks that share a scope: the first task to fail cancels the
// scope (with its error as the cause) and Wait returns that error. Tasks that
// throw count as failed.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  ~TaskGroup();  // waits for the tasks
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's scope: ended by the first failure or by the parent.
  const Context& ctx() const { return ctx_; }

  // Starts fn(ctx()) on its own thread. With a limit set, waits for a free
  // slot first (or for the scope to end, in which case fn is not started).
  void Go(std::function<Status(const Context&)> fn);

  // At most n tasks at once (0: no limit). Set before the first Go.
  void SetLimit(int n) { limit_ = n; }

  // Waits for every task; the first failure, if any.
  Status Wait();

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  int limit_ = 0;
  int running_ = 0;
  std::optional<Error> first_;
  std::vector<std::thread> threads_;
};

// Calls fn every `period` on its own thread until stopped or the scope ends.
class Ticker {
 public:
  Ticker(const Context& parent, Clock::duration period, std::function<void()> fn);
  ~Ticker();  // stops and joins
  void Stop();

 private:
  CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace tv

#endif  // TOLVENAR_CORE_SYNC_H_
