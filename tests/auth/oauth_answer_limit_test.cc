// The OAuth endpoints' answers are read up to a cap: an endpoint that
// streams without end fails the call instead of filling memory.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/browser_login.h"
#include "auth/device_login.h"
#include "auth/refresh.h"
#include "support/fake_server.h"

namespace tv::auth {
namespace {

using tv::testing::Answer;
using tv::testing::FakeServer;

// Reduces results of different types to one form, the error text or nullopt on success, so that
// all the calls fit the same std::function in the table.
template <class T>
std::optional<std::string> Text(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error().Message();
}

TEST(OAuthAnswerLimitTest, EndlessAnswersFailEachCall) {
  struct Case {
    const char* name;
    const char* path;
    std::function<std::optional<std::string>(const std::string& url)> call;  // the error text
  } cases[] = {
      {"refresh", "/o/token/",
       [](const std::string& url) { return Text(RefreshAccessToken(Context(), url, "cli", "R0")); }},
      {"code exchange", "/o/token/",
       [](const std::string& url) {
         return Text(ExchangeCode(Context(), url, "cli", "code", "verifier", "http://127.0.0.1:1/callback"));
       }},
      {"device code", "/o/device/",
       [](const std::string& url) { return Text(RequestDeviceCode(Context(), url, "cli", "read")); }},
      {"device token", "/o/device/token/",
       [](const std::string& url) { return Text(PollDeviceToken(Context(), url, "cli", "dev")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps the routes apart, as refresh and code exchange use the same
    // path.
    FakeServer server;
    // Shared with the server, which counts what it sends while the test reads the total, hence the
    // atomic.
    auto sent = std::make_shared<std::atomic<uint64_t>>(0);
    // The body opens a JSON string and fills it with "a" without closing it, so the answer never
    // becomes complete JSON and only the cap can end the read.
    server.Route("POST", c.path,
                 {Answer::Endless(200, "application/json", R"({"access_token":")", std::string(4096, 'a'), sent)});
    std::optional<std::string> err = c.call(server.Url());
    ASSERT_TRUE(err) << "the call succeeded";
    // Searched for anywhere in the text, because each call may put its own prefix in front.
    // 1048576 is 1024 * 1024.
    EXPECT_NE(err->find("answer body exceeds 1048576 bytes"), std::string::npos) << *err;
    // The server can send more than the client reads, since sockets buffer data, so the bound is
    // loose: 64 caps rather than one.
    EXPECT_LT(sent->load(), 64u * kOAuthAnswerLimit);
  }
}

}  // namespace
}  // namespace tv::auth
