// The commands against a platform that takes every request and never
// answers: each platform call ends at the command line's limit (lowered here
// through its environment variable), with a clear error, and a sign-in whose
// tokens came in is kept whatever the e-mail look-up after it does.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_support.h"
#include "cli_harness.h"

namespace tv::cli {
namespace {

using testing::Answer;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::PathMatch;
using ::testing::StartsWith;

// The limit of every platform call in these tests.
const std::map<std::string, std::optional<std::string>> kShortLimit = {{kCallLimitEnv, "1s"}};
constexpr const char* kCutShort = "\": context deadline exceeded\n";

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

TEST(UnansweredPlatformTest, CallLimitComesFromTheEnvironment) {
  const std::vector<std::pair<std::optional<std::string>, std::chrono::nanoseconds>> cases = {
      {std::nullopt, kDefaultCallLimit}, {"", kDefaultCallLimit},
      {"2s", std::chrono::seconds(2)},   {"250ms", std::chrono::milliseconds(250)},
      {"0", kDefaultCallLimit},          {"-1s", kDefaultCallLimit},
      {"soon", kDefaultCallLimit},
  };
  for (const auto& [value, want] : cases) {
    testing::ScopedEnv env(kCallLimitEnv, value);
    EXPECT_EQ(platformCallLimit(), want) << value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace tv::cli
