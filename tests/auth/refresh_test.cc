/*
 * Checks a single refresh call from three sides: how each kind of answer is turned into
 * credentials or an error text, what is sent and to which path, and how a context timeout ends a
 * request that gets no answer. Each case starts its own FakeServer and calls RefreshAccessToken
 * directly, with no stored credentials involved.
 */
#include "auth/refresh.h"

#include <chrono>

#include <gtest/gtest.h>

#include "support/fake_server.h"

namespace tv::auth {
namespace {

using namespace std::chrono_literals;
using tv::testing::Answer;
using tv::testing::FakeServer;

// Only status 200 counts as success; even a 201 carrying tokens is an error. A 200 must also hold
// a non-blank access token and a positive lifetime, while text after the JSON object is ignored.
// For other statuses the error prints the decoded body with its keys sorted at every level, so
// {"b":1,"a":"z"} reads map[a:z b:1], and a body that is not JSON prints as map[].
TEST(RefreshAccessToken, AnswersOfTheTokenEndpoint) {
  struct Case {
    const char* name;
    Answer answer;
    std::string want_access;  // empty: failure expected
    // The call is made with "R0", so "R0" here means that the old token was kept because the
    // answer brought no new one.
    std::string want_refresh;
    std::string want_error;  // exact text, or prefix when it ends in ": "
  } cases[] = {
      {"keeps the old refresh token",
       Answer::Json(200, R"({"access_token":"A","token_type":"Bearer","expires_in":60})"), "A", "R0", ""},
      {"takes a rotated one",
       Answer::Json(200, R"({"access_token":"A","refresh_token":"R1","expires_in":60} trailing)"), "A", "R1", ""},
      {"blank access token", Answer::Json(200, R"({"access_token":"  ","expires_in":60})"), "", "",
       "decode refresh response: access_token is empty"},
      {"zero lifetime", Answer::Json(200, R"({"access_token":"A","expires_in":0})"), "", "",
       "decode refresh response: expires_in must be positive"},
      {"no lifetime", Answer::Json(200, R"({"access_token":"A"})"), "", "",
       "decode refresh response: expires_in must be positive"},
      {"not json", Answer::Status(200, "<html>"), "", "", "decode refresh response: "},
      {"refused", Answer::Json(400, R"({"error":"invalid_grant"})"), "", "",
       "token endpoint returned 400: map[error:invalid_grant]"},
      {"html error page", Answer::Status(502, "<html>bad gateway</html>"), "", "",
       "token endpoint returned 502: map[]"},
      {"nested values", Answer::Json(401, R"({"n":3600,"f":0.5,"l":["x",true,null],"o":{"b":1,"a":"z"}})"), "", "",
       "token endpoint returned 401: map[f:0.5 l:[x true <nil>] n:3600 o:map[a:z b:1]]"},
      {"tokens never printed", Answer::Json(201, R"({"access_token":"SECRET","refresh_token":"SECRET2"})"), "", "",
       "token endpoint returned 201: map[access_token:[redacted] refresh_token:[redacted]]"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer server;
    server.Route("POST", "/o/token/", {tc.answer});
    auto got = RefreshAccessToken(Context(), server.Url(), "cli", "R0");
    if (tc.want_access.empty()) {
      ASSERT_FALSE(got);
      const std::string msg = got.error().Message();
      // The JSON parser's own wording follows this prefix and is not pinned.
      if (tc.want_error.ends_with(": ")) {
        EXPECT_TRUE(msg.starts_with(tc.want_error)) << msg;
      } else {
        EXPECT_EQ(msg, tc.want_error);
      }
      // Runs for every failing row, but matters for the one whose body carries tokens: its error
      // must show them as [redacted].
      EXPECT_EQ(msg.find("SECRET"), std::string::npos);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->access_token, tc.want_access);
      EXPECT_EQ(got->refresh_token, tc.want_refresh);
      // The answers that succeed give a lifetime of 60 s, so the expiry must fall within ten
      // seconds either side of it. The upper bound would catch a lifetime read in a larger unit.
      EXPECT_GT(got->expires_at, Time::Now().Add(50s));
      EXPECT_LT(got->expires_at, Time::Now().Add(70s));
    }
  }
}

// The token endpoint is joined to the base URL as every endpoint is: a
// trailing "/" of the base does not double the path's leading one.
TEST(RefreshAccessToken, SendsTheFormToTheTokenEndpointOfTheBase) {
  FakeServer server;
  // The prefix route accepts any path, so a doubled slash would reach the path check below and
  // show up there as a wrong value.
  server.Route("POST", tv::testing::PathMatch::Prefix("/"),
               {Answer::Json(200, R"({"access_token":"A","expires_in":60})")});
  ASSERT_TRUE(RefreshAccessToken(Context(), server.Url() + "/", "my client", "r/t+1"));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/o/token/");
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  // The fields come in alphabetical order. The token "r/t+1" must be sent as r%2Ft%2B1, because a
  // bare "+" in a form body is read back as a space.
  EXPECT_EQ(reqs[0].body, "client_id=my+client&grant_type=refresh_token&refresh_token=r%2Ft%2B1");
}

// The endpoint takes the request and holds its answer, so the 100 ms timeout of the context is
// what ends the call. The error must still name the step that failed.
TEST(RefreshAccessToken, EndOfScopeStopsTheRequest) {
  FakeServer server;
  server.Route("POST", "/o/token/", {Answer::Hang()});
  auto [ctx, cancel] = Context::WithTimeout(Context(), 100ms);
  auto got = RefreshAccessToken(ctx, server.Url(), "cli", "R0");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("refresh token request: ")) << got.error().Message();
}

}  // namespace
}  // namespace tv::auth
