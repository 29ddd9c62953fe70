/*
 * Runs cancellation scopes and the concurrency tools that take them on real threads, mixing short
 * deadlines with long fallback limits. Ending a context reaches the contexts derived from it, and
 * channels, tickers, task groups and wait groups use one to release blocked callers or stop work.
 * Time checks keep wide margins, such as a 50ms deadline against a 5s bound, so that a slow
 * machine does not fail them. Two scenarios that could deadlock run on a detached thread through
 * FinishesWithin, while the high-volume channel tests put a 60s deadline on the sender instead.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/sync.h"

namespace tv {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_TRUE(bg.SleepFor(1ms));
}

// The grandchild has its own one-hour timeout, so finding it canceled shows that the parent's
// cancel crossed two levels. Err tells how the scope ended, while Cause carries the error that was
// handed to cancel.
TEST(ContextTest, CancelPropagatesToChildrenWithCause) {
  auto [parent, cancel] = Context::WithCancel(Context());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_gc] = Context::WithTimeout(child, 1h);
  Error why("authentication session changed");
  cancel(why);
  ASSERT_TRUE(grandchild.Err());
  EXPECT_EQ(*grandchild.Err(), ErrCanceled());
  EXPECT_EQ(*grandchild.Cause(), why);
  cancel_child();  // a second cancel changes nothing
  EXPECT_EQ(*child.Cause(), why);
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = Context::WithCancel(Context());
  cancel();
  auto [child, c2] = Context::WithCancel(parent);
  EXPECT_TRUE(child.Done());
  // A scope that has already ended gives no handle, so callers have to test the result before
  // using it, as the race test further down does.
  EXPECT_FALSE(child.AfterFunc([] {}));
}

TEST(ContextTest, DeadlineEndsScopeAndWakesSleeper) {
  auto [ctx, cancel] = Context::WithTimeout(Context(), 50ms);
  auto start = Clock::now();
  // The sleep asks for 10s in a scope that lasts 50ms. False means that it was cut short, and the
  // 5s bound tells an early wake-up from a full sleep.
  EXPECT_FALSE(ctx.SleepFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(*ctx.Err(), ErrDeadlineExceeded());
  // A child asking for a later deadline keeps the earlier one.
  auto [child, c2] = Context::WithDeadline(ctx, Clock::now() + 1h);
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
}

TEST(ContextTest, WithoutCancelKeepsValuesButNotCancellation) {
  // The key handed over is the address of this object, not its value, so the lookup has to pass
  // the same address again.
  static const int kKey = 0;
  auto [parent, cancel] = Context::WithCancel(Context());
  Context valued = Context::WithValue(parent, &kKey, std::make_shared<int>(7));
  // Detaching from the valued context, not from the parent, makes the lookup of 7 go through the
  // very link that must no longer carry cancellation.
  Context detached = Context::WithoutCancel(valued);
  cancel();
  EXPECT_TRUE(valued.Done());
  EXPECT_FALSE(detached.Done());
  ASSERT_TRUE(detached.Value(&kKey));
  EXPECT_EQ(*static_cast<int*>(detached.Value(&kKey).get()), 7);
}

TEST(ContextTest, StoppedAfterFuncNeverRuns) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::atomic<int> runs{0};
  auto h = ctx.AfterFunc([&] { ++runs; });
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Stop());
  // The two callbacks add different amounts, so the sum tells which ran: 1 or 11 would mean that
  // the stopped one did. Reading it straight after cancel() also requires the callback to have
  // finished by the time cancel() returns.
  auto h2 = ctx.AfterFunc([&] { runs += 10; });
  cancel();
  EXPECT_EQ(runs.load(), 10);
  EXPECT_FALSE(h2->Stop());  // already ran
}

// Runs body on its own thread and reports whether it returned within the
// limit; a hung body is left behind so that the test fails instead of hanging.
bool FinishesWithin(std::chrono::seconds limit, std::function<void()> body) {
  // On a timeout this function returns while the thread still runs, so both sides share ownership
  // of the promise. A local promise would be gone when a late body came to set it.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  // Joining would hang along with the body, and destroying a joinable std::thread ends the
  // process, which leaves detaching. The future comes from a promise, not from std::async, so its
  // destructor does not wait either.
  std::thread([body = std::move(body), done] {
    body();
    done->set_value();
  }).detach();
  return f.wait_for(limit) == std::future_status::ready;
}

TEST(ContextTest, CancelThatReleasesTheLastHoldOfAChildReturns) {
  // The child's own callback drops the only other reference to it, so the
  // parent's callback holds the last one and destroys the child on the
  // cancelling thread, which unregisters that very callback.
  EXPECT_TRUE(FinishesWithin(30s, [] {
    auto [parent, cancel] = Context::WithCancel(Context());
    // Keeping just the first half of the pair discards the child's cancel function, which
    // therefore can't be what keeps the child alive. The optional lets the callback destroy the
    // context in place.
    auto holder = std::make_shared<std::optional<Context>>(Context::WithCancel(parent).first);
    auto h = (*holder)->AfterFunc([holder] { holder->reset(); });
    ASSERT_TRUE(h);
    cancel();
    EXPECT_FALSE(holder->has_value());
  }));
}

// Each round lets one thread cancel the parent while another destroys its 16 children and their
// handles. There is nothing to compare afterwards: the test passes if all 400 rounds come to an
// end within the limit.
TEST(ContextTest, CancelRacingReleaseOfChildrenNeverHangs) {
  EXPECT_TRUE(FinishesWithin(120s, [] {
    constexpr int kRounds = 400;
    for (int round = 0; round < kRounds; ++round) {
      auto [parent, cancel] = Context::WithCancel(Context());
      std::vector<Context> children;
      std::vector<AfterFuncHandle> handles;
      for (int i = 0; i < 16; ++i) {
        children.push_back(Context::WithCancel(parent).first);
        if (auto h = children.back().AfterFunc([] {})) handles.push_back(std::move(*h));
      }
      std::atomic<bool> go{false};
      std::thread releaser([&] {
        // Spinning on the flag, with no blocking wait, starts the release as close as possible to
        // the cancel() below, which is what makes the two overlap.
        while (!go.load()) {
        }
        handles.clear();
        children.clear();
      });
      go = true;
      cancel();
      releaser.join();
    }
  }));
}

TEST(ChannelTest, CancelWakesBlockedReceive) {
  Channel<int> ch(1);
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_FALSE(ch.Receive(ctx));
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
}

// Eight receivers compete for a queue of four, so one that wakes up may find its value already
// taken. It then has to go on waiting, and early counts those that returned empty-handed instead.
TEST(ChannelTest, ReceiveWaitsUntilAValueOrTheCloseWhateverOtherReceiversTake) {
  constexpr int kItems = 20000;
  constexpr int kReceivers = 8;
  Channel<int> ch(4);
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::atomic<bool> closed{false};
  std::atomic<int> got{0}, early{0};
  std::vector<std::thread> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    receivers.emplace_back([&, c = ctx] {
      while (true) {
        if (!ch.Receive(c)) {
          if (!closed.load()) ++early;  // gave up on an open channel in a live scope
          return;
        }
        ++got;
      }
    });
  }
  auto [send_ctx, stop_sending] = Context::WithTimeout(Context(), 60s);  // receivers that all gave up
  for (int i = 0; i < kItems && ch.Send(send_ctx, i); ++i) {
  }
  // The flag has to be set before the close. The other way round, a receiver could see the close,
  // find the flag still false and be counted as early although it ended correctly.
  closed = true;
  ch.Close();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(early.load(), 0);
  // Equality also covers the values still queued when the channel was closed: they have to be
  // delivered, and none may be counted twice.
  EXPECT_EQ(got.load(), kItems);
}

TEST(ChannelTest, TrySendReportsFullAndSendWaitsForRoom) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // dropped, not queued
  auto [ctx, cancel] = Context::WithTimeout(Context(), 30ms);
  // Values 1 and 2 still fill the channel, so the send waits out its 30ms and fails with the error
  // of the scope. The value 4 must not stay queued.
  auto st = ch.Send(ctx, 4);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrDeadlineExceeded());
  // Taking 1 makes the room that the send of 5 waits for. Reading 2 and then 5 afterwards shows
  // that neither 3 nor 4 got in.
  std::thread consumer([&] { EXPECT_EQ(*ch.Receive(), 1); });
  EXPECT_TRUE(ch.Send(Context(), 5));
  consumer.join();
  EXPECT_EQ(*ch.Receive(), 2);
  EXPECT_EQ(*ch.Receive(), 5);
}

// A small channel between a sender that blocks whenever it is full and a
// receiver taking everything at once: every value arrives once and in order,
// no batch is larger than asked for, and neither side misses the other's
// wake-up (a lost one leaves the sender waiting until its deadline).
TEST(ChannelTest, ReceiveAllTakesWhatIsQueuedInOrderAndFreesBlockedSenders) {
  constexpr int kItems = 20000;
  constexpr size_t kMax = 3;
  Channel<int> ch(4);
  std::vector<int> got;
  bool over_max = false;
  std::thread receiver([&] {
    std::vector<int> batch;
    while (ch.ReceiveAll(Context(), batch, kMax)) {
      over_max = over_max || batch.size() > kMax;
      // Appending the whole batch relies on ReceiveAll replacing the earlier contents. Leftovers
      // would turn up in got as repeated values.
      got.insert(got.end(), batch.begin(), batch.end());
    }
    EXPECT_TRUE(batch.empty());
  });
  auto [ctx, cancel] = Context::WithTimeout(Context(), 60s);
  int sent = 0;
  while (sent < kItems && ch.Send(ctx, sent)) ++sent;
  // The receiver loops until the channel is closed and drained, so the close has to come before
  // the join, even when sending stopped early at the deadline.
  ch.Close();
  receiver.join();
  EXPECT_EQ(sent, kItems);
  EXPECT_FALSE(over_max);
  ASSERT_EQ(got.size(), size_t{kItems});
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i);

  // An open, empty channel gives nothing once the scope has ended.
  Channel<int> idle(1);
  auto [ended, end] = Context::WithCancel(Context());
  end();
  // Starting with an element in it shows that a call that receives nothing still clears the
  // vector.
  std::vector<int> none{7};
  EXPECT_FALSE(idle.ReceiveAll(ended, none));
  EXPECT_TRUE(none.empty());
}

TEST(ChannelTest, CloseDrainsThenEnds) {
  Channel<std::string> ch(4);
  ASSERT_TRUE(ch.TrySend("a"));
  ch.Close();
  EXPECT_FALSE(ch.TrySend("b"));
  EXPECT_EQ(ch.Send(Context(), "c").error(), ErrChannelClosed());
  EXPECT_EQ(*ch.Receive(), "a");
  EXPECT_FALSE(ch.Receive());
}

TEST(TaskGroupTest, FirstFailureCancelsTheRest) {
  TaskGroup g{Context()};
  std::atomic<bool> saw_cancel{false};
  g.Go([&](const Context& ctx) -> Status {
    // This task returns Ok even when its sleep is cut short, so the error that Wait reports can
    // come from the other task alone.
    if (!ctx.SleepFor(10s)) saw_cancel = true;
    return Ok();
  });
  g.Go([](const Context&) -> Status { return Fail("boom"); });
  auto st = g.Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "boom");
  EXPECT_TRUE(saw_cancel);
  EXPECT_EQ(g.ctx().Cause()->Message(), "boom");
}

TEST(TaskGroupTest, LimitBoundsConcurrency) {
  TaskGroup g{Context()};
  g.SetLimit(2);
  std::atomic<int> now{0}, peak{0};
  for (int i = 0; i < 8; ++i) {
    g.Go([&](const Context&) -> Status {
      int n = ++now;
      int p = peak.load();
      // Raises peak to n unless it is already that high. A failed exchange reloads p, so the loop
      // ends as soon as another thread has recorded n or more.
      while (n > p && !peak.compare_exchange_weak(p, n)) {
      }
      std::this_thread::sleep_for(5ms);
      --now;
      return Ok();
    });
  }
  EXPECT_TRUE(g.Wait());
  // The check is an upper bound because the scheduler may happen not to overlap two tasks at all.
  EXPECT_LE(peak.load(), 2);
}

TEST(TaskGroupTest, FailureWhileGoWaitsForASlotEndsTheWait) {
  TaskGroup g{Context()};
  g.SetLimit(1);
  g.Go([](const Context&) -> Status {
    // Holding the single slot for 20ms gives the second Go time to start waiting for it before the
    // failure arrives.
    std::this_thread::sleep_for(20ms);
    return Fail("first");
  });
  std::atomic<bool> ran{false};
  g.Go([&](const Context&) -> Status {  // waits for the slot, then the group has failed
    ran = true;
    return Ok();
  });
  auto st = g.Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "first");
}

TEST(TickerTest, TicksUntilStopped) {
  std::atomic<int> ticks{0};
  Ticker t(Context(), 5ms, [&] { ++ticks; });
  // Polls for up to 400 times 5ms, about two seconds, but leaves as soon as three ticks are seen.
  for (int i = 0; i < 400 && ticks < 3; ++i) std::this_thread::sleep_for(5ms);
  t.Stop();
  // The count is taken after Stop and has to be the same four periods later, so a callback still
  // in progress must have finished before Stop returns.
  int seen = ticks;
  EXPECT_GE(seen, 3);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks.load(), seen);
}

TEST(WaitGroupTest, WaitWithContextGivesUp) {
  WaitGroup wg;
  wg.Add();
  auto [ctx, cancel] = Context::WithTimeout(Context(), 20ms);
  // The count is one and nobody lowers it yet, so this wait can end only through its deadline.
  // Giving up must leave the group usable: after Done the next wait succeeds.
  EXPECT_FALSE(wg.Wait(ctx));
  wg.Done();
  EXPECT_TRUE(wg.Wait(Context()));
}

}  // namespace
}  // namespace tv
