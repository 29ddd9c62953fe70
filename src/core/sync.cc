/*
 * Implements the counting, spawning and periodic helpers on plain threads. A task group derives
 * its own scope from the parent's, runs each task under it and cancels it on the first failure,
 * which also releases a Go() waiting for a slot. Tickers derive a scope in the same way, so
 * cancelling it ends their sleep.
 */
#include "core/sync.h"

#include "core/channel.h"

namespace tv {

const Error& ErrChannelClosed() {
  static const Error e("channel closed");
  return e;
}

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> g(mu_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return count_ <= 0; });
}

bool WaitGroup::Wait(const Context& ctx) {
  std::unique_lock<std::mutex> lk(mu_);
  return ctx.Wait(lk, cv_, [&] { return count_ <= 0; });
}

std::thread Spawn(std::function<void()> body) {
  return std::thread([body = std::move(body)] {
    try {
      body();
    } catch (...) {
    }
  });
}

void SpawnDetached(std::function<void()> body) { Spawn(std::move(body)).detach(); }

Result<std::thread> TrySpawn(std::function<void()> body) {
  try {
    return Spawn(std::move(body));
  } catch (const std::exception& e) {
    return Fail(Errorf("start thread: {}", e.what()));
  }
}

TaskGroup::TaskGroup(const Context& parent) {
  auto [c, cancel] = Context::WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::Go(std::function<Status(const Context&)> fn) {
  {
    std::unique_lock<std::mutex> lk(mu_);
    // The wait releases mu_, so finishing tasks can lower running_ and wake it.
    if (limit_ > 0 && !ctx_.Wait(lk, cv_, [&] { return running_ < limit_; })) return;
    ++running_;
  }
  // threads_ is changed here and in Wait() without mu_, so the two must not run at the same time.
  threads_.emplace_back([this, fn = std::move(fn)] {
    Status st;
    try {
      st = fn(ctx_);
    } catch (const std::exception& e) {
      st = Fail(Errorf("task failed: {}", e.what()));
    } catch (...) {
      st = Fail("task failed");
    }
    bool first_failure = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!st && !first_) {
        first_ = st.error();
        first_failure = true;
      }
      --running_;
      cv_.notify_all();
    }
    // Outside mu_: cancelling wakes a Go() waiting for a slot, which takes mu_.
    if (first_failure) cancel_(st.error());
  });
}

Status TaskGroup::Wait() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // first_ is not reset, so a second Wait() returns the same error.
  std::lock_guard<std::mutex> g(mu_);
  if (first_) return Fail(*first_);
  return Ok();
}

Ticker::Ticker(const Context& parent, Clock::duration period, std::function<void()> fn) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  cancel_ = cancel;
  thread_ = Spawn([ctx, period, fn = std::move(fn)] {
    auto next = Clock::now() + period;
    while (ctx.SleepUntil(next)) {
      fn();
      next += period;
      // Missed ticks are dropped, not caught up: with a period of 10, a call running from 10 to 35
      // is followed by one at 45, not by a burst.
      if (next < Clock::now()) next = Clock::now() + period;
    }
  });
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  cancel_();
  // When fn itself calls Stop(), joining would make the thread wait for itself, so it is only
  // cancelled.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace tv
