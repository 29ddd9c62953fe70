/*
 * Runs the whole device sign-in against a FakeServer that plays scripted answers, and checks the
 * result, the printed progress and the length of each wait. DeviceLogin takes its clock, sleep and
 * output from a DeviceLoginEnv; FakeTime supplies one whose sleep returns at once and moves the
 * clock forward, so limits of many minutes pass instantly. The device code request comes first,
 * then a wait before every poll. One test leaves the clock and sleep at their defaults, because a
 * hung request can end only in real time.
 */
#include "auth/device_login.h"

#include <chrono>
#include <future>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_server.h"

namespace tv::auth {
namespace {

using namespace std::chrono_literals;
using tv::testing::Answer;
using tv::testing::FakeServer;

// A clock that moves only when DeviceLogin sleeps; records every wait.
struct FakeTime {
  Clock::time_point now = Clock::time_point(1000h);
  std::vector<Clock::duration> waits;
  // The returned env holds lambdas that capture this, and a bare pointer to the stream. The
  // FakeTime and the stream must therefore stay in place for as long as the env is used.
  DeviceLoginEnv Env(std::ostream* out) {
    DeviceLoginEnv env;
    env.out = out;
    env.now = [this] { return now; };
    env.sleep = [this](Clock::duration d) {
      waits.push_back(d);
      now += d;
    };
    return env;
  }
};

// Turns waits into plain numbers that gtest can compare and print. The cast truncates, so a wait
// of 5.5 s would read as 5.
std::vector<long> Seconds(const std::vector<Clock::duration>& waits) {
  std::vector<long> out;
  for (auto w : waits) out.push_back(long(std::chrono::duration_cast<std::chrono::seconds>(w).count()));
  return out;
}

const Answer kPending = Answer::Json(400, R"({"error":"authorization_pending"})");
// PollingTable checks these values field by field, and its expiry check relies on expires_in being
// 60.
const Answer kApproved =
    Answer::Json(200, R"({"access_token":"A","refresh_token":"R","token_type":"Bearer","expires_in":60,"email":"e"})");

// Each row pins the exact sequence of waits. Failed polls add 5 s up to 30, while slow_down may
// pass that cap: 28 becomes 33, then 38. Rows with long waits need the larger limit, since the
// back-off row alone sleeps 5+10+15+20+25+30+30 = 135 s. In the deadline row the clock reads 4, 8
// and 12 against a limit of 10, so the last wait is not shortened to the 2 s that remain.
TEST(DeviceLogin, PollingTable) {
  struct Case {
    const char* name;
    std::string device_answer;
    // Answers are given in order. The deadline row lists a single pending answer yet polls more
    // than once, so the last one has to repeat.
    std::vector<Answer> polls;
    std::chrono::seconds limit;
    // Also gives the number of progress dots expected, one per wait. Empty means that the device
    // code request itself failed and polling never began.
    std::vector<long> want_waits;
    std::string want_error;  // empty: success
  } cases[] = {
      {"default wait and approval",
       R"({"device_code":"D","user_code":"U","verification_uri":"V"})",
       {kPending, kPending, kApproved},
       60s,
       {5, 5, 5},
       ""},
      {"server interval", R"({"device_code":"D","interval":2})", {kPending, kApproved}, 60s, {2, 2}, ""},
      {"failed polls back off to 30 s",
       R"({"device_code":"D"})",
       {Answer::Status(502, "<html>"), Answer::Status(502, "<html>"), Answer::Status(502, "<html>"),
        Answer::Status(502, "<html>"), Answer::Status(502, "<html>"), Answer::Status(502, "<html>"), kApproved},
       600s,
       {5, 10, 15, 20, 25, 30, 30},
       ""},
      {"500 with {} is a failed poll, not an approval",
       R"({"device_code":"D"})",
       {Answer::Json(500, "{}"), kApproved},
       60s,
       {5, 10},
       ""},
      {"slow_down takes the interval",
       R"({"device_code":"D"})",
       {Answer::Json(400, R"({"error":"slow_down","interval":60})"), kApproved},
       600s,
       {5, 60},
       ""},
      {"slow_down adds 5 s beyond 30",
       R"({"device_code":"D","interval":28})",
       {Answer::Json(400, R"({"error":"slow_down"})"), Answer::Json(400, R"({"error":"slow_down"})"), kApproved},
       600s,
       {28, 33, 38},
       ""},
      {"denied",
       R"({"device_code":"D"})",
       {Answer::Json(400, R"({"error":"access_denied"})")},
       60s,
       {5},
       "access denied by user"},
      {"expired",
       R"({"device_code":"D"})",
       {Answer::Json(400, R"({"error":"expired_token"})")},
       60s,
       {5},
       "device code expired \u2014 please run auth login --device again"},
      {"other error, exact case",
       R"({"device_code":"D"})",
       {Answer::Json(400, R"({"error":"Access_Denied"})")},
       60s,
       {5},
       "authorization error: Access_Denied"},
      {"deadline",
       R"({"device_code":"D","interval":4})",
       {kPending},
       10s,
       {4, 4, 4},
       "timed out waiting for device authorization"},
      {"device request refused",
       R"({"error":"invalid_client","error_description":"Bad client"})",
       {kPending},
       60s,
       {},
       "device authorization: invalid_client: Bad client"},
      {"device answer not json", "<html>", {kPending}, 60s, {}, "device authorization: unexpected response: <html>"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer server;
    // Every row answers with status 200, so a refusal at this step has to be recognised from the
    // error field in the body.
    server.Route("POST", "/o/device/", {Answer::Status(200, tc.device_answer)});
    server.Route("POST", "/o/device/token/", tc.polls);
    FakeTime time;
    std::ostringstream out;
    auto got = DeviceLogin(server.Url(), "cli", "read write", tc.limit, time.Env(&out));
    EXPECT_EQ(Seconds(time.waits), tc.want_waits);
    if (tc.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->access_token, "A");
      EXPECT_EQ(got->refresh_token, "R");
      EXPECT_EQ(got->token_type, "Bearer");
      EXPECT_EQ(got->user_email, "e");
      EXPECT_TRUE(got->server_url.empty());
      // Expiry is measured on the real clock, not on FakeTime. A lifetime of 60 s checked against
      // 50 leaves ten seconds for a slow run.
      EXPECT_GT(got->expires_at, Time::Now().Add(50s));
      // Matches the tail of the output only, so this sets a least number of dots; the failure
      // branch includes the text before the dots and so fixes their exact number.
      EXPECT_TRUE(out.str().ends_with(std::string(tc.want_waits.size(), '.') + " done.\n")) << out.str();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), tc.want_error);
      // Without a wait there is no progress line to look at, as the sign-in ended before polling.
      if (!tc.want_waits.empty()) {
        EXPECT_TRUE(out.str().ends_with("Waiting for authorization" + std::string(tc.want_waits.size(), '.') + "\n"))
            << out.str();
      }
    }
  }
}

// Pins the exact text shown to the user and both request bodies. The inputs are chosen for their
// edge cases: a base URL ending in two slashes, spaces in the client id and device code that must
// become "+", and an empty scope that is sent as "read". The single dot stands for the one wait
// before the approving poll.
TEST(DeviceLogin, PromptsAndRequests) {
  FakeServer server;
  server.Route(
      "POST", "/o/device/",
      {Answer::Json(200, R"({"device_code":"D c","user_code":"ABCD-EFGH","verification_uri":"https://x/d"})")});
  server.Route("POST", "/o/device/token/", {kApproved});
  FakeTime time;
  std::ostringstream out;
  ASSERT_TRUE(DeviceLogin(server.Url() + "//", "my cli", "", 0s, time.Env(&out)));
  EXPECT_EQ(out.str(),
            "\nTo complete sign-in, open the following URL on any device:\n\n  https://x/d\n\n"
            "  Enter code: ABCD-EFGH\n\nWaiting for authorization. done.\n");
  auto dev = server.RequestsTo("/o/device/");
  ASSERT_EQ(dev.size(), 1u);
  EXPECT_EQ(dev[0].body, "client_id=my+cli&scope=read");
  EXPECT_EQ(dev[0].headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  auto poll = server.RequestsTo("/o/device/token/");
  ASSERT_EQ(poll.size(), 1u);
  EXPECT_EQ(poll[0].body, "client_id=my+cli&device_code=D+c");
}

// Endpoints that take the request and never answer, on the real clock: each
// request gets what is left of the limit, and the sign-in ends with it.
TEST(DeviceLogin, ASilentEndpointEndsWithTheLimit) {
  struct Case {
    const char* name;
    std::vector<Answer> device, polls;
    // Compared as a prefix, so the rest of the request error is left open.
    std::string want_error_start;
  } cases[] = {
      {"device code", {Answer::Hang()}, {kPending}, "device authorization: Post \""},
      {"poll",
       {Answer::Json(200, R"({"device_code":"D","interval":1})")},
       {Answer::Hang()},
       "timed out waiting for device authorization"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The future of std::async blocks in its destructor until the task ends. Locals are destroyed
    // in reverse order, so if the wait below fails and the test returns early, the server goes
    // first, the hung request is released and the destructor can finish. Swapping the two
    // declarations could block the test for good.
    std::future<Result<Credentials>> signing_in;
    FakeServer silent;  // goes before signing_in: its end releases held answers
    silent.Route("POST", "/o/device/", tc.device);
    silent.Route("POST", "/o/device/token/", tc.polls);
    signing_in = std::async(std::launch::async, [&silent] {
      std::ostringstream out;
      // Only the output is set; the clock and sleep keep their defaults. In the poll case the 1 s
      // interval uses up about half of the 2 s limit before the hung request starts.
      DeviceLoginEnv env;
      env.out = &out;
      return DeviceLogin(silent.Url(), "cli", "read", 2s, env);
    });
    // Much longer than the 2 s limit, so a loaded machine does not fail the test, but a sign-in
    // that ignores its limit does.
    ASSERT_EQ(signing_in.wait_for(60s), std::future_status::ready) << "the sign-in outlived its limit";
    auto got = signing_in.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(tc.want_error_start)) << got.error().Message();
  }
}

TEST(DeviceLogin, ZeroLimitMeans900Seconds) {
  FakeServer server;
  server.Route("POST", "/o/device/", {Answer::Json(200, R"({"device_code":"D","interval":100})")});
  server.Route("POST", "/o/device/token/", {kPending});
  FakeTime time;
  std::ostringstream out;
  auto got = DeviceLogin(server.Url(), "cli", "read", 0s, time.Env(&out));
  ASSERT_FALSE(got);
  // With a wait of 100 s, the count of waits reveals the limit: 900 / 100 = 9.
  EXPECT_EQ(time.waits.size(), 9u);  // polls at 100..900 s; the deadline is seen at 900 s
}

}  // namespace
}  // namespace tv::auth
