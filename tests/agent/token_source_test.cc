#include "agent/token_source.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace tv::agent {
namespace {

using std::chrono::seconds;

// A token source on a hand-moved clock whose loads fail or succeed as told.
class TokenSourceTest : public ::testing::Test {
 protected:
  TokenSourceTest()
      : source_(
            Seed(std::chrono::hours(-1)),
            [this](const Context& ctx) -> Result<auth::Credentials> {
              ++loads_;
              if (cancel_during_load_) cancel_();
              if (ctx.Done()) return Fail(*ctx.Err());
              if (!load_ok_) return Fail("refresh refused");
              return Seed(std::chrono::hours(1));
            },
            [this] { return now_; }) {}

  auth::Credentials Seed(std::chrono::seconds valid_for) const {
    auth::Credentials c;
    c.access_token = "tok";
    c.expires_at = now_.Add(valid_for);
    return c;
  }

  void At(int s) { now_ = start_.Add(seconds(s)); }

  const Time start_ = Time::FromUnix(1'900'000'000);
  Time now_ = start_;
  int loads_ = 0;
  bool load_ok_ = false;
  bool cancel_during_load_ = false;
  CancelFunc cancel_;
  AgentTokenSource source_;
};

TEST_F(TokenSourceTest, ReusesATokenWithAtLeast25SecondsLeft) {
  struct Case {
    int left;
    int loads;
  } cases[] = {{26, 0}, {25, 0}, {24, 1}};
  for (const Case& c : cases) {
    loads_ = 0;
    load_ok_ = false;
    AgentTokenSource source(
        Seed(seconds(c.left)),
        [&](const Context&) -> Result<auth::Credentials> {
          ++loads_;
          return Fail("no");
        },
        [this] { return now_; });
    (void)source.Token(Context());
    EXPECT_EQ(loads_, c.loads) << c.left << " s left";
  }
}

TEST_F(TokenSourceTest, BacksOffAfterFailedLoadsAndResetsOnSuccess) {
  // Each row: a call at `at` seconds, whether it loads, and its outcome.
  struct Step {
    int at;
    bool loads;
    bool backoff;  // refused with the back-off error without a load
  } steps[] = {
      {0, true, false},                                          // fails: next attempt at 5
      {1, false, true},   {4, false, true},   {5, true, false},  // fails: next at 15
      {14, false, true},  {15, true, false},                     // next at 35
      {34, false, true},  {35, true, false},                     // next at 75
      {75, true, false},                                         // next at 135 (60 s cap)
      {134, false, true}, {135, true, false},                    // next at 195, still 60 s
      {194, false, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    At(s.at);
    const int before = loads_;
    auto got = source_.Token(Context());
    ASSERT_FALSE(got);
    EXPECT_EQ(loads_ - before, s.loads ? 1 : 0);
    EXPECT_EQ(Is(got.error(), ErrRefreshBackoff()), s.backoff) << got.error().Message();
  }
  At(194);
  auto refused = source_.Token(Context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "agent credential refresh is in backoff until 2030-03-17T17:49:55Z");

  At(195);
  load_ok_ = true;
  auto got = source_.Token(Context());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "tok");
  // A good load resets the delays: the next failure holds back 5 s only.
  At(195 + 3600);
  load_ok_ = false;
  ASSERT_FALSE(source_.Token(Context()));
  At(195 + 3600 + 5);
  const int before = loads_;
  ASSERT_FALSE(source_.Token(Context()));
  EXPECT_EQ(loads_, before + 1);
}

TEST_F(TokenSourceTest, ALoadCutShortByItsScopeLeavesTheBackOffAlone) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  cancel_ = cancel;
  cancel_during_load_ = true;
  auto got = source_.Token(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsScopeEnd(got.error()));
  // No back-off was started: the next caller loads at once.
  cancel_during_load_ = false;
  const int before = loads_;
  (void)source_.Token(Context());
  EXPECT_EQ(loads_, before + 1);
}

TEST_F(TokenSourceTest, AnEmptyTokenIsAFailedLoad) {
  AgentTokenSource source(
      Seed(seconds(-1)), [](const Context&) -> Result<auth::Credentials> { return auth::Credentials{}; },
      [this] { return now_; });
  auto got = source.Token(Context());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "refresh agent credentials: empty access token");
  EXPECT_TRUE(Is(source.Token(Context()).error(), ErrRefreshBackoff()));
}

}  // namespace
}  // namespace tv::agent
