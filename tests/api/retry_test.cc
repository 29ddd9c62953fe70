// Retry of idempotent requests, with the clocks, the sleeper and the random
// source replaced so that no test waits.

#include "api/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "core/context.h"
#include "support/fake_server.h"

namespace tv::api {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;
using tv::testing::Answer;
using tv::testing::FakeServer;

// A fake world: sleeping only advances the monotonic clock and is recorded.
struct FakeWorld {
  // Starts at the real time, so that a deadline built from it, such as steady plus 3 s, also lies
  // ahead on the real clock.
  Clock::time_point steady = Clock::now();
  system_clock::time_point wall = system_clock::now();
  // The waits asked for, in order, including those of zero length and those that were interrupted.
  std::vector<nanoseconds> waits;
  int64_t jitter_pick = 0;  // 0: the smallest jitter; -1: the largest
  // Optional hook that runs during a sleep. Returning false reports the sleep as broken off.
  std::function<bool(const Context&)> on_sleep;

  // The functions hold a pointer to this object, so it has to outlive the returned RetryEnv and
  // must not be moved meanwhile.
  RetryEnv Env() {
    return RetryEnv{
        [this] { return steady; },
        [this] { return wall; },
        [this](const Context& ctx, Clock::duration d) {
          // The wait is recorded and the clock moved on before the hook runs, so an interrupted
          // sleep still counts.
          waits.push_back(d);
          steady += d;
          if (on_sleep && !on_sleep(ctx)) return false;
          return !ctx.Done();
        },
        [this](int64_t n) { return jitter_pick < 0 ? n - 1 : 0; },
    };
  }
};

Answer Gateway(int status, std::string body = "gateway") { return Answer::Status(status, std::move(body)); }

// The method is left at its default, which the GET routes of these tests match.
http::Request GetRequest(const FakeServer& srv) {
  http::Request req;
  req.url = srv.Url() + "/r";
  req.headers.Set("Authorization", "Bearer t");
  return req;
}

TEST(RetryTest, StatusTable) {
  struct Case {
    std::vector<int> statuses;
    // Requests the server should see: the first one and at most three retries. Four 503 answers in
    // a row therefore end the run, and the 200 behind them is not fetched. Among the server errors
    // tried, 502, 503 and 504 are retried, while 500 and 501 are final.
    size_t sends;
    int want;
  } cases[] = {
      {{503, 503, 503, 200}, 4, 200},
      {{503, 503, 503, 503, 200}, 4, 503},
      {{502, 504, 200}, 3, 200},
      {{500, 200}, 1, 500},
      {{501, 200}, 1, 501},
      {{404, 200}, 1, 404},
      {{200}, 1, 200},
  };
  for (const Case& c : cases) {
    FakeServer srv;
    std::vector<Answer> script;
    // Numbers the bodies, so the one returned tells which answer it belongs to. After four sends
    // it must be b3.
    for (size_t i = 0; i < c.statuses.size(); ++i) script.push_back(Gateway(c.statuses[i], fmt::format("b{}", i)));
    srv.Route("GET", "/r", script);
    FakeWorld world;
    auto reply = doIdempotentRequest(Context(), GetRequest(srv), world.Env());
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->status, c.want);
    EXPECT_EQ(reply->body, fmt::format("b{}", c.sends - 1)) << "the answer in hand keeps its body";
    EXPECT_EQ(srv.Requests().size(), c.sends);
    // There is one wait between two sends, and none after the last.
    EXPECT_EQ(world.waits.size(), c.sends - 1);
    for (const auto& r : srv.Requests()) EXPECT_EQ(r.headers.Get("Authorization"), "Bearer t");
  }
}

TEST(RetryTest, BackoffDoublesWithJitterBelowHalf) {
  FakeServer srv;
  // The single scripted answer serves every attempt, so the retries run out after three waits.
  srv.Route("GET", "/r", {Gateway(503)});
  for (int64_t pick : {0, -1}) {
    FakeWorld world;
    world.jitter_pick = pick;
    ASSERT_TRUE(doIdempotentRequest(Context(), GetRequest(srv), world.Env()));
    ASSERT_EQ(world.waits.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      nanoseconds base = seconds(1 << i);
      // The base waits are 1, 2 and 4 s. The random part is drawn from zero up to but not
      // including half the base, so the longest first wait is 1.5 s less one nanosecond.
      nanoseconds want = pick == 0 ? base : base + base / 2 - nanoseconds(1);
      EXPECT_EQ(world.waits[i], want) << i;
    }
  }
}

TEST(RetryTest, RetryAfterDelayTable) {
  // A fixed wall time makes the date headers come out as exact waits: 22:13:30 is 10 s ahead.
  const system_clock::time_point now = system_clock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
  auto low = [](int64_t) { return int64_t{0}; };
  auto high = [](int64_t n) { return n - 1; };
  // A usable header decides the wait whatever the attempt, held between 0 and 60 s: 3600 gives 60,
  // and a past date gives 0. Negative numbers, words, digits that overflow and impossible dates
  // such as 31 November fall back to the backoff, which is 1 s doubled per attempt, so attempt 1
  // gives 2 s.
  struct Case {
    const char* header;
    int attempt;
    nanoseconds want;
  } cases[] = {
      {"0", 0, seconds(0)},
      {"59", 0, seconds(59)},
      {"60", 2, seconds(60)},
      {"3600", 0, seconds(60)},
      {"+5", 0, seconds(5)},
      {"Tue, 14 Nov 2023 22:13:30 GMT", 0, seconds(10)},
      {"Tuesday, 14-Nov-23 22:13:30 GMT", 0, seconds(10)},
      {"Tue Nov 14 22:13:30 2023", 0, seconds(10)},
      {"Tue, 14 Nov 2023 22:00:00 GMT", 0, seconds(0)},
      {"Tue, 14 Nov 2023 23:13:20 GMT", 0, seconds(60)},
      {"-1", 0, seconds(1)},
      {"soon", 1, seconds(2)},
      {"", 2, seconds(4)},
      {"99999999999999999999", 0, seconds(1)},
      {"Tue, 31 Nov 2023 22:13:30 GMT", 0, seconds(1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(assetReadRetryDelay(c.header, c.attempt, now, low), c.want) << c.header;
  }
  // The random part lies below half of the base wait.
  EXPECT_EQ(assetReadRetryDelay("-1", 0, now, high), milliseconds(1500) - nanoseconds(1));
  EXPECT_EQ(assetReadRetryDelay("x", 2, now, high), seconds(6) - nanoseconds(1));
  // A wait named by the server gets no random part, even with the largest pick.
  EXPECT_EQ(assetReadRetryDelay("7", 2, now, high), seconds(7));

  // HTTP knows three date forms, and all have to give the same instant. The two-digit year 94 is
  // read as 1994. Zones other than GMT and an hour of 24 are refused.
  ASSERT_TRUE(ParseHTTPDate("Sun Nov  6 08:49:37 1994"));
  EXPECT_EQ(*ParseHTTPDate("Sun Nov  6 08:49:37 1994"), *ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"));
  EXPECT_EQ(*ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), *ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"));
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 PST"));
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 1994 24:00:00 GMT"));
}

TEST(RetryTest, ServerRetryAfterIsHonoured) {
  FakeServer srv;
  Answer later = Gateway(503);
  later.headers.Set("Retry-After", "7");
  Answer now = Gateway(502);
  now.headers.Set("Retry-After", "0");
  srv.Route("GET", "/r", {later, now, Answer::Status(200, "ok")});
  FakeWorld world;
  auto reply = doIdempotentRequest(Context(), GetRequest(srv), world.Env());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ok");
  // The zero wait still goes through the sleeper. Without the headers the waits would have been 1
  // and 2 s.
  EXPECT_EQ(world.waits, (std::vector<nanoseconds>{seconds(7), seconds(0)}));
}

TEST(RetryTest, DeadlineTooNearReturnsTheGatewayAnswer) {
  FakeServer srv;
  srv.Route("GET", "/r", {Gateway(503, "first"), Gateway(503, "second"), Answer::Status(200)});
  FakeWorld world;
  world.jitter_pick = -1;  // a wait of just under 1.5 s after the first answer
  // The first wait uses up just under 1.5 s of the 3 s. The second would take just under 3 s, more
  // than the time left, so the call gives back the answer in hand instead of sleeping into the
  // deadline.
  auto [ctx, cancel] = Context::WithDeadline(Context(), world.steady + seconds(3));
  auto reply = doIdempotentRequest(ctx, GetRequest(srv), world.Env());
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, "second");
  EXPECT_EQ(srv.Requests().size(), 2u);
  ASSERT_EQ(world.waits.size(), 1u);
  EXPECT_GE(world.waits[0], seconds(1));
  EXPECT_LT(world.waits[0], milliseconds(1500));
}

TEST(RetryTest, CancelDuringAWaitReturnsTheScopesError) {
  FakeServer srv;
  srv.Route("GET", "/r", {Gateway(503), Answer::Status(200)});
  FakeWorld world;
  auto [ctx, cancel] = Context::WithCancel(Context());
  // Cancels from inside the sleep, which is the moment under test. The hook keeps its own copy of
  // the cancel function.
  world.on_sleep = [c = cancel](const Context&) {
    c();
    return false;
  };
  auto reply = doIdempotentRequest(ctx, GetRequest(srv), world.Env());
  ASSERT_FALSE(reply);
  // The scope's error comes back bare, and the 503 received earlier is not returned in its place.
  EXPECT_EQ(reply.error(), ErrCanceled());
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST(RetryTest, TransportFailuresAreNotRetried) {
  int port;
  {
    FakeServer gone;
    port = gone.port();
  }
  http::Request req;
  req.url = fmt::format("http://127.0.0.1:{}/r", port);
  FakeWorld world;
  auto reply = doIdempotentRequest(Context(), req, world.Env());
  ASSERT_FALSE(reply);
  EXPECT_NE(As<http::TransportError>(reply.error()), nullptr);
  // Without any answer there is no gateway status to act on, so the first failure is final and
  // nothing is slept.
  EXPECT_TRUE(world.waits.empty());
}

TEST(RetryTest, LongGatewayBodiesAreDroppedBeforeTheNextAttempt) {
  FakeServer srv;
  // A body of 1 MiB on the discarded answer must neither hold up the retry nor leak into the reply
  // that follows.
  srv.Route("GET", "/r", {Gateway(503, std::string(1 << 20, 'x')), Answer::Status(200, "ok")});
  FakeWorld world;
  auto reply = doIdempotentRequest(Context(), GetRequest(srv), world.Env());
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->body, "ok");
  EXPECT_EQ(srv.Requests().size(), 2u);
}

}  // namespace
}  // namespace tv::api
