// The commands against a platform that is slow or stuck: an answer that
// keeps coming is read however long it takes; a platform that takes a
// request and falls silent ends the call at the idle limit (lowered here
// through its environment variable) with a clear error, and a sign-in whose
// tokens came in is kept whatever the e-mail look-up after it does.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_support.h"
#include "cli_harness.h"
#include "core/http.h"

namespace tv::cli {
namespace {

using testing::Answer;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::PathMatch;
using ::testing::StartsWith;

// The limit of every platform call in these tests.
const std::map<std::string, std::optional<std::string>> kShortLimit = {{http::kIdleLimitEnv, "1s"}};
constexpr const char* kCutShort = "\": no answer from the platform for 1 s\n";

// Answers that take twice the idle limit of `kSlowLimit` in all, yet never
// fall silent for more than a third of it.
const std::map<std::string, std::optional<std::string>> kSlowLimit = {{http::kIdleLimitEnv, "3s"}};
constexpr std::chrono::milliseconds kGap{1000};
Answer SlowJson(const std::string& json) { return cli::SlowJson(json, kGap); }

TEST(UnansweredPlatformTest, DataCommandsEndWithAClearError) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string path;  // the request that goes unanswered
    std::string err;   // how standard error begins
  };
  const std::vector<Case> cases = {
      {"list projects", {"list", "--projects"}, "/api/projects/", "error: GET projects: Get \""},
      {"list collections", {"list", "--collections"}, "/api/collections/", "error: GET collections: Get \""},
      {"list assets", {"list", "--assets"}, "/api/search/", "error: GET asset search: Get \""},
      {"metadata get", {"metadata", "get", "--asset", "A"}, "/api/assets/A/", "error: GET asset: Get \""},
      {"download", {"download", "--asset", "A"}, "/api/assets/A/content/", "error: GET asset content: Get \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliHarness h;
    h.SignIn();
    h.platform().Route("*", PathMatch::Prefix("/api/"), {Answer::Hang()});
    std::vector<std::string> args = c.args;
    if (args[0] == "download") args.insert(args.end(), {"--output", (h.home().path() / "out").string()});
    testing::RunResult r = h.Run(args, kShortLimit);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, StartsWith(c.err));
    EXPECT_THAT(r.err, EndsWith(kCutShort));
    EXPECT_EQ(h.platform().RequestsTo(c.path).size(), 1u);
  }
}

// The e-mail is all that `auth status` asks the platform for, and it may
// fail: the status is shown without it.
TEST(UnansweredPlatformTest, StatusEndsWithoutTheEmail) {
  CliHarness h;
  auth::Credentials rec = h.Record();
  rec.user_email.clear();
  h.Store(rec);
  h.platform().Route("GET", "/api/me/", {Answer::Hang()});
  testing::RunResult r = h.Run({"auth", "status"}, kShortLimit);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("User:      (unknown)\nToken:     valid\n"));
  EXPECT_EQ(h.platform().RequestsTo("/api/me/").size(), 1u);
  ASSERT_TRUE(h.Stored());
  EXPECT_EQ(h.Stored()->user_email, "");
}

// An approved device sign-in whose e-mail look-up goes unanswered: the
// record is stored before the look-up is sent (so a user who gives up on
// it keeps the sign-in), and the command ends with the plain greeting.
TEST(UnansweredPlatformTest, DeviceSignInIsStoredBeforeTheEmailLookUp) {
  CliHarness h;
  auto& p = h.platform();
  p.Route("POST", "/o/device/",
          {Answer::Json(200, R"({"device_code":"d","user_code":"U","verification_uri":"https://v.example",)"
                             R"("expires_in":600,"interval":1})")});
  p.Route("POST", "/o/device/token/",
          {Answer::Json(200, R"({"access_token":"at-1","refresh_token":"rt-1","token_type":"Bearer",)"
                             R"("expires_in":3600})")});
  std::mutex mu;
  std::optional<std::string> stored_when_asked;  // the stored token when /api/me/ came in
  const auto credentials = h.home().path() / ".config" / "tolvenar" / "credentials";
  p.Handle("GET", "/api/me/", [&](const testing::RecordedRequest&) {
    std::string token = "(nothing stored)";
    if (auto text = ReadFile(credentials)) {
      if (auto rec = auth::DecodeCredentials(*text)) token = rec->access_token;
    }
    std::lock_guard<std::mutex> g(mu);
    stored_when_asked = token;
    return Answer::Hang();
  });

  testing::RunResult r = h.Run({"auth", "login", "--device", "--server", p.Url()}, kShortLimit);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, EndsWith("Logged in successfully.\n"));
  EXPECT_EQ(r.err, "");
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(stored_when_asked, "at-1");
  }
  std::optional<auth::Credentials> stored = h.Stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, "at-1");
  EXPECT_EQ(stored->refresh_token, "rt-1");
  EXPECT_EQ(stored->server_url, p.Url());
  EXPECT_EQ(stored->user_email, "");
}

TEST(UnansweredPlatformTest, SlowAnswersThatKeepComingAreRead) {
  std::string many = "[";
  for (int i = 0; i < 2000; ++i) {
    many += fmt::format(R"({}{{"id":"c{}","title":"Collection {}","owner_project_id":"p1"}})", i ? "," : "", i, i);
  }
  many += "]";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void(testing::FakeServer&)> route;
    std::string out;  // a line standard output holds
  };
  const std::vector<Case> cases = {
      {"list projects",
       {"list", "--projects"},
       [](testing::FakeServer& p) {
         p.Route("GET", "/api/projects/", {SlowJson(R"([{"id":"p1","name":"Alpha","root_collection_id":"r1"}])")});
       },
       "p1            Alpha  r1\n"},
      {"2,000 collections",
       {"list", "--collections", "--project", "p1"},
       [&many](testing::FakeServer& p) { p.Route("GET", "/api/collections/", {SlowJson(many)}); },
       "c1999  "},
      {"metadata get",
       {"metadata", "get", "--asset", "A"},
       [](testing::FakeServer& p) { p.Route("GET", "/api/assets/A/", {SlowJson(R"({"id":"A","title":"Slow"})")}); },
       "\"title\": \"Slow\""},
      {"every page of all assets, the last one slow",
       {"list", "--assets", "--all"},
       [](testing::FakeServer& p) {
         p.Handle("GET", "/api/search/", [](const testing::RecordedRequest& r) {
           if (r.query.find("cursor=c2") != std::string::npos) return SlowJson(R"([{"id":"a3","title":"T3"}])");
           const bool first = r.query.find("cursor=") == std::string::npos;
           Answer a = Answer::Json(200, first ? R"([{"id":"a1","title":"T1"}])" : R"([{"id":"a2","title":"T2"}])");
           a.headers.Set("X-Has-More", "true");
           a.headers.Set("X-Next-Cursor", first ? "c1" : "c2");
           return a;
         });
       },
       "a3  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliHarness h;
    h.SignIn();
    c.route(h.platform());
    testing::RunResult r = h.Run(c.args, kSlowLimit);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.out));
  }
}

TEST(UnansweredPlatformTest, AnIdleLimitThatDoesNotReadIsRefusedBeforeAnyCall) {
  for (const std::string value : {"90x", "0", "soon"}) {
    SCOPED_TRACE(value);
    CliHarness h;
    h.SignIn();
    h.platform().Route("GET", "/api/projects/", {Answer::Json(200, "[]")});
    testing::RunResult r = h.Run({"list", "--projects"}, {{http::kIdleLimitEnv, value}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: invalid TOLVENAR_CALL_TIMEOUT \"" + value +
                         "\": want a duration above zero such as 90s or 2m, or a number of seconds\n");
    EXPECT_TRUE(h.platform().Requests().empty());
  }
  // A bare number counts seconds.
  CliHarness h;
  h.SignIn();
  h.platform().Route("GET", "/api/projects/", {Answer::Json(200, "[]")});
  testing::RunResult r = h.Run({"list", "--projects"}, {{http::kIdleLimitEnv, "90"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "No projects.\n");
}

}  // namespace
}  // namespace tv::cli
