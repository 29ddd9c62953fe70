/*
 * Derives scopes as nodes that hold a strong pointer to their parent, while cancellation travels
 * down through callbacks. A node with its own cancellation state registers a callback on the
 * nearest ancestor that has one, so ending a scope marks it first and then ends the scopes below.
 * Deadlines enter the same path from a single timer thread. Queries climb from the node towards
 * the root instead. The cancelling code releases the scope, callback and timer mutexes before it
 * runs a callback, because callbacks take some of them again.
 */
#include "core/context.h"

#include <map>
#include <thread>
#include <vector>

namespace tv {

const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

namespace internal {

struct CallbackNode {
  std::function<void()> fn;
  // Guards the flags only, never held while fn runs: fn may drop the last
  // reference to a scope whose destructor stops a callback of this very node.
  std::mutex mu;
  std::condition_variable cv;  // signalled when fn has returned
  bool stopped = false;        // fn will not start (any more)
  bool running = false;
  // Meaningful only while running is true; lets Stop() recognise a call from inside fn.
  std::thread::id runner;
};

struct ContextState {
  std::shared_ptr<ContextState> parent;
  bool cancellable = false;  // holds its own cancellation state
  bool cut = false;          // WithoutCancel: ancestors' cancellation stops here
  std::optional<Clock::time_point> deadline;
  const void* key = nullptr;
  std::shared_ptr<void> value;

  std::mutex mu;
  // Set once, together with cause; empty until the scope ends.
  std::optional<Error> err;
  std::optional<Error> cause;
  uint64_t next_id = 0;
  std::map<uint64_t, std::shared_ptr<CallbackNode>> callbacks;
  // Stays empty when no ancestor can end this scope, or when the ancestor had already ended at
  // creation.
  std::optional<AfterFuncHandle> parent_reg;
  // 0 means no timer; the queue's ids start at 1.
  uint64_t timer_id = 0;

  ~ContextState();
  void Cancel(const Error& err, const Error& cause);
};

namespace {

// One thread for every deadline of the process: fires cancellations in order.
class TimerQueue {
 public:
  static TimerQueue& Get() {
    static TimerQueue* q = new TimerQueue();  // never destroyed: detached thread uses it
    return *q;
  }

  uint64_t Add(Clock::time_point when, std::weak_ptr<ContextState> s) {
    std::lock_guard<std::mutex> g(mu_);
    uint64_t id = ++next_;
    // Ordered by time, with the id keeping equal deadlines apart. The weak pointer lets a scope
    // die before its deadline.
    timers_.emplace(std::make_pair(when, id), std::move(s));
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    // The new timer may be earlier than the one the thread is sleeping towards.
    cv_.notify_one();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> g(mu_);
    // The map is ordered by time, so an id has to be searched for. A timer that has already fired
    // is simply not found. The thread is not woken: at the old time it looks at the map again and
    // goes back to waiting.
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->first.second == id) {
        timers_.erase(it);
        return;
      }
    }
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = timers_.begin();
      // A copy: Remove() may erase the node while this waits.
      const Clock::time_point when = it->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      std::weak_ptr<ContextState> w = std::move(it->second);
      timers_.erase(it);
      lk.unlock();
      // The queue must be unlocked here: callbacks may add timers, and s may be the last
      // reference, whose destructor calls Remove().
      if (auto s = w.lock()) s->Cancel(ErrDeadlineExceeded(), ErrDeadlineExceeded());
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<ContextState>> timers_;
  uint64_t next_ = 0;
  bool started_ = false;
};

}  // namespace

ContextState::~ContextState() {
  if (timer_id != 0) TimerQueue::Get().Remove(timer_id);
  if (parent_reg) parent_reg->Stop();
}

void ContextState::Cancel(const Error& e, const Error& c) {
  std::map<uint64_t, std::shared_ptr<CallbackNode>> cbs;
  {
    std::lock_guard<std::mutex> g(mu);
    // The first cancel wins. Setting err and taking the callbacks under one lock means a
    // concurrent AfterFunc either gets its callback into this batch or sees err and registers
    // nothing.
    if (err) return;
    err = e;
    cause = c;
    cbs.swap(callbacks);
  }
  for (auto& [id, node] : cbs) {
    {
      std::lock_guard<std::mutex> g(node->mu);
      // Stop() can come after the swap, when the callback is no longer in the scope's map; this
      // flag is then what keeps fn from running.
      if (node->stopped) continue;
      node->stopped = true;
      node->running = true;
      node->runner = std::this_thread::get_id();
    }
    try {
      node->fn();
    } catch (...) {
      // A cancellation callback must not take the cancelling thread down.
    }
    {
      std::lock_guard<std::mutex> g(node->mu);
      node->running = false;
    }
    node->cv.notify_all();
  }
}

}  // namespace internal

using internal::CallbackNode;
using internal::ContextState;

void CancelFunc::operator()() const {
  // Without a given cause, the cause is the same error, so Cause() is filled whenever Err() is.
  if (state_) state_->Cancel(ErrCanceled(), ErrCanceled());
}

void CancelFunc::operator()(Error cause) const {
  if (state_) state_->Cancel(ErrCanceled(), cause);
}

AfterFuncHandle& AfterFuncHandle::operator=(AfterFuncHandle&& o) noexcept {
  if (this != &o) {
    // Overwriting the members without this would leave the old callback registered with no handle
    // to stop it.
    Stop();
    state_ = std::move(o.state_);
    node_ = std::move(o.node_);
  }
  return *this;
}

AfterFuncHandle::~AfterFuncHandle() { Stop(); }

bool AfterFuncHandle::Stop() {
  if (!node_) return false;
  // Emptying the handle makes a second Stop(), or the destructor after it, return at once.
  std::shared_ptr<CallbackNode> node = std::move(node_);
  if (auto s = state_.lock()) {
    // Released before the wait below, since a running callback may need this mutex. It is also
    // released before s goes, so a scope whose last reference is s is destroyed with its mutex
    // free.
    std::lock_guard<std::mutex> g(s->mu);
    for (auto it = s->callbacks.begin(); it != s->callbacks.end(); ++it) {
      if (it->second == node) {
        s->callbacks.erase(it);
        break;
      }
    }
  }
  std::unique_lock<std::mutex> lk(node->mu);
  // Waits for a callback running on another thread. On the callback's own
  // thread (its side effects stopped it) waiting could never end.
  if (node->running && node->runner != std::this_thread::get_id()) {
    // The caller must not hold a lock that fn takes, or neither thread can proceed.
    node->cv.wait(lk, [&] { return !node->running; });
  }
  bool stopped_it = !node->stopped;
  node->stopped = true;
  return stopped_it;
}

Context::Context() = default;

namespace {

// The nearest node that carries cancellation state for this context, or
// nullptr when there is none up to the root or a WithoutCancel cut.
std::shared_ptr<ContextState> Cancellable(std::shared_ptr<ContextState> s) {
  for (; s != nullptr; s = s->parent) {
    if (s->cancellable) return s;
    if (s->cut) return nullptr;
  }
  return nullptr;
}

std::shared_ptr<ContextState> NewCancellable(const Context& parent, std::shared_ptr<ContextState> parent_state) {
  auto s = std::make_shared<ContextState>();
  s->parent = std::move(parent_state);
  s->cancellable = true;
  std::shared_ptr<ContextState> anc = Cancellable(s->parent);
  if (!anc) return s;
  // Both are weak because the ancestor's callback list owns the lambda: a strong child would be
  // kept alive by its own registration, and a strong ancestor by its own list.
  std::weak_ptr<ContextState> wchild = s;
  std::weak_ptr<ContextState> wanc = anc;
  auto reg = parent.AfterFunc([wchild, wanc] {
    auto c = wchild.lock();
    auto a = wanc.lock();
    if (!c || !a) return;
    std::optional<Error> e, cause;
    {
      std::lock_guard<std::mutex> g(a->mu);
      e = a->err;
      cause = a->cause;
    }
    // The child takes over the ancestor's error, so a parent that timed out gives a child that
    // timed out, with the same cause.
    if (e) c->Cancel(*e, cause.value_or(*e));
  });
  if (reg) {
    s->parent_reg = std::move(*reg);
  } else {
    // The ancestor had ended, so no callback will come; the child is born ended. No other thread
    // can see s yet, so only the ancestor needs locking.
    std::lock_guard<std::mutex> g(anc->mu);
    s->err = anc->err;
    s->cause = anc->cause;
  }
  return s;
}

}  // namespace

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = NewCancellable(parent, parent.state_);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto pd = parent.Deadline();
  // A parent ending in 10 s, asked for a child of 30 s, gives a plain cancellable child: the
  // parent's timer ends it and Deadline() finds the 10 s by climbing.
  if (pd && *pd <= deadline) return WithCancel(parent);
  auto s = NewCancellable(parent, parent.state_);
  s->deadline = deadline;
  if (Clock::now() >= deadline) {
    s->Cancel(ErrDeadlineExceeded(), ErrDeadlineExceeded());
  } else if (!Context(s).Done()) {
    s->timer_id = internal::TimerQueue::Get().Add(deadline, s);
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithoutCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state_;
  s->cut = true;
  return Context(s);
}

Context Context::WithValue(const Context& parent, const void* key, std::shared_ptr<void> value) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state_;
  s->key = key;
  s->value = std::move(value);
  return Context(s);
}

std::optional<Error> Context::Err() const {
  // Reads the nearest cancellable node only. An ancestor is marked before its callbacks run, so
  // for a moment it can be done while this scope is not.
  auto s = Cancellable(state_);
  if (!s) return std::nullopt;
  std::lock_guard<std::mutex> g(s->mu);
  return s->err;
}

std::optional<Error> Context::Cause() const {
  auto s = Cancellable(state_);
  if (!s) return std::nullopt;
  std::lock_guard<std::mutex> g(s->mu);
  return s->cause;
}

std::optional<Clock::time_point> Context::Deadline() const {
  for (ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline) return s->deadline;
    if (s->cut) return std::nullopt;
  }
  return std::nullopt;
}

std::shared_ptr<void> Context::Value(const void* key) const {
  for (ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    // The nearest match hides outer ones, but a null value is skipped and the outer one shows
    // through. Cuts are ignored, which is how WithoutCancel keeps values.
    if (s->key == key && s->value) return s->value;
  }
  return nullptr;
}

std::optional<AfterFuncHandle> Context::AfterFunc(std::function<void()> fn) const {
  auto node = std::make_shared<CallbackNode>();
  node->fn = std::move(fn);
  auto s = Cancellable(state_);
  if (!s) return AfterFuncHandle({}, node);  // this scope never ends: fn never runs
  std::lock_guard<std::mutex> g(s->mu);
  if (s->err) return std::nullopt;
  s->callbacks.emplace(++s->next_id, node);
  return AfterFuncHandle(s, node);
}

bool Context::SleepFor(Clock::duration d) const { return SleepUntil(Clock::now() + d); }

bool Context::SleepUntil(Clock::time_point t) const {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(mu);
  // Taking mu makes the callback wait until the sleeper is inside wait_until; a notify between its
  // Done() check and the wait would otherwise be lost.
  auto reg = AfterFunc([&] {
    { std::lock_guard<std::mutex> g(mu); }
    cv.notify_all();
  });
  if (!reg) return false;
  while (!Done()) {
    if (cv.wait_until(lk, t) == std::cv_status::timeout && Clock::now() >= t) break;
  }
  // Stop() may wait for the callback, which needs mu. It must finish before mu and cv, captured by
  // reference, go out of scope.
  lk.unlock();
  reg->Stop();
  return !Done();
}

}  // namespace tv
