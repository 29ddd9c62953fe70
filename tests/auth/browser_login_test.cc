/*
 * Runs the browser sign-in from end to end against a local fake server, with a shell script named
 * xdg-open playing the browser. Login hands that script the authorization URL, the fake
 * authorization page redirects it to Login's loopback callback with a query the test picks, and
 * Login then trades the code for tokens at /o/token/. The script leaves the files url, page and
 * done in its scratch directory, which the tests read afterwards. Two tests point PATH at an empty
 * directory instead, so that no opener is found and the wait has to end by a time limit.
 */
#include "auth/browser_login.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/text.h"
#include "support/fake_server.h"
#include "support/temp_env.h"

namespace tv::auth {
namespace {

using namespace std::chrono_literals;
using tv::testing::Answer;
using tv::testing::FakeServer;
using tv::testing::RecordedRequest;
using tv::testing::ScopedEnv;
using tv::testing::TempDir;

// Takes the first pair whose key matches and decodes its value. A missing key and a value that
// does not decode both give "", so a test comparing with "" cannot tell them apart. It also reads
// form bodies, which have the same shape as a query.
std::string QueryParam(const std::string& query, const std::string& key) {
  for (const std::string& pair : Split(query, "&")) {
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) return QueryUnescape(pair.substr(eq + 1)).value_or("");
  }
  return "";
}

TEST(Pkce, ChallengeIsBase64UrlOfSha256OfVerifier) {
  // RFC 7636, appendix B.
  EXPECT_EQ(CodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

  auto verifier = GenerateCodeVerifier();
  ASSERT_TRUE(verifier);
  // 64 characters of unpadded base64url hold 48 bytes (64 * 6 / 8), and the decode below shows
  // that no character falls outside that alphabet.
  EXPECT_EQ(verifier->size(), 64u);
  EXPECT_TRUE(Base64URLDecode(*verifier));
  auto digest = crypto::Sha256(*verifier);
  EXPECT_EQ(CodeChallenge(*verifier), Base64URLEncode({reinterpret_cast<const char*>(digest->data()), 32}));
  // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character that takes 43 without
  // padding.
  EXPECT_EQ(CodeChallenge(*verifier).size(), 43u);
  auto state = GenerateState();
  ASSERT_TRUE(state);
  // 22 characters is what 16 bytes need without padding: 128 / 6, rounded up.
  EXPECT_EQ(state->size(), 22u);
  // A constant state would pass the length check, so a second call must give another value.
  EXPECT_NE(*state, *GenerateState());
}

TEST(BuildAuthURLTest, SortedFormEncodedQuery) {
  // The base ends in "/" and the result still has a single one before "o". The space in the client
  // id becomes "+", while the ":" and "/" of the redirect URI are percent-encoded.
  EXPECT_EQ(BuildAuthURL("https://h/base/", "cli id", "http://127.0.0.1:5555/callback", "CH", "ST"),
            "https://h/base/o/authorize/?client_id=cli+id&code_challenge=CH&code_challenge_method=S256"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Fcallback&response_type=code"
            "&scope=read+write+openid&state=ST");
}

// A browser stand-in: an "xdg-open" first on PATH that fetches the URL it is
// given with curl, following redirects, and records what it got.
class BrowserLoginTest : public ::testing::Test {
 protected:
  // The scratch directory goes in front of the old PATH rather than replacing it: xdg-open
  // resolves to the script, while the script itself still finds curl and touch.
  BrowserLoginTest() : path_("PATH", bin_.path().string() + ":" + std::string(std::getenv("PATH"))) {
    std::string script =
        "#!/bin/sh\n"
        "printf '%s' \"$1\" > '" +
        (bin_.path() / "url").string() +
        "'\n"
        "curl -s -L -o '" +
        (bin_.path() / "page").string() +
        "' \"$1\"\n"
        "touch '" +
        (bin_.path() / "done").string() + "'\n";
    // The script's steps are ordered for the tests: url is written before the fetch, without a
    // newline so that it compares exactly, and done comes after curl has ended, so its presence
    // means that page is complete.
    auto p = bin_.WriteFile("xdg-open", script);
    ::chmod(p.c_str(), 0755);
    server_.Route("POST", "/o/token/",
                  {Answer::Json(200, R"({"access_token":"A","refresh_token":"R",)"
                                     R"("token_type":"Bearer","expires_in":3600,"email":"e"})")});
  }

  // The authorization page sends the browser back to the redirect URI with
  // the query that `back` builds from the request's state.
  void Authorize(std::function<std::string(const std::string& state)> back) { Authorize(server_, std::move(back)); }
  // Takes the server as an argument so that a test with its own server can use it too. The handler
  // keeps a copy of `back` and calls it for each request, since the state is known only once the
  // request arrives.
  static void Authorize(FakeServer& server, std::function<std::string(const std::string& state)> back) {
    server.Handle("GET", "/o/authorize/", [back](const RecordedRequest& req) {
      std::string target = QueryParam(req.query, "redirect_uri") + back(QueryParam(req.query, "state"));
      return Answer::Redirect(302, target);
    });
  }

  // What the stand-in browser was shown, once it is done.
  std::string Page() {
    // The script is a separate process and may still be writing when Login returns. The wait is at
    // most 500 * 10 ms = 5 s; after that a missing page reads as "" and the caller's own check
    // fails.
    for (int i = 0; i < 500 && !std::filesystem::exists(bin_.path() / "done"); ++i) std::this_thread::sleep_for(10ms);
    return ReadFile(bin_.path() / "page").value_or("");
  }

  // Must stay declared before path_, whose initializer reads bin_.path(): members are built in
  // declaration order.
  TempDir bin_;
  ScopedEnv path_;
  FakeServer server_;
};

TEST_F(BrowserLoginTest, EndToEnd) {
  Authorize([](const std::string& state) { return "?code=the-code&state=" + QueryEscape(state); });
  std::ostringstream out;
  auto got = Login(Context(), server_.Url(), "cli", 20s, out);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->access_token, "A");
  EXPECT_EQ(got->refresh_token, "R");
  EXPECT_EQ(got->user_email, "e");
  // Login leaves the server and the client id empty, so a caller that wants the record to be
  // refreshable has to fill them in.
  EXPECT_TRUE(got->server_url.empty() && got->client_id.empty());
  // The answer said 3600 s; the bound leaves 100 s for a slow run.
  EXPECT_GT(got->expires_at, Time::Now().Add(3500s));

  std::string url = ReadFile(bin_.path() / "url").value_or("");
  EXPECT_EQ(out.str(), "Opening browser for authentication\u2026\n(If nothing happens, visit: " + url + ")\n");
  auto auth = server_.RequestsTo("/o/authorize/");
  ASSERT_EQ(auth.size(), 1u);
  std::string redirect = QueryParam(auth[0].query, "redirect_uri");
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/callback")) << redirect;
  EXPECT_EQ(QueryParam(auth[0].query, "code_challenge_method"), "S256");

  auto tok = server_.RequestsTo("/o/token/");
  ASSERT_EQ(tok.size(), 1u);
  std::string verifier = QueryParam(tok[0].body, "code_verifier");
  // Ties the two requests together: hashing the verifier sent with the code must give the
  // challenge sent earlier with the browser.
  EXPECT_EQ(CodeChallenge(verifier), QueryParam(auth[0].query, "code_challenge"));
  // The redirect URI has to be the one the browser was sent with, port included. The verifier goes
  // in unescaped, as its alphabet needs no escaping.
  EXPECT_EQ(tok[0].body, "client_id=cli&code=the-code&code_verifier=" + verifier +
                             "&grant_type=authorization_code&redirect_uri=" + QueryEscape(redirect));
  EXPECT_NE(Page().find("You are now logged in. You may close this tab."), std::string::npos);
}

// Each case sends a callback that must end the sign-in with an error and show the browser a
// matching page. The cases also fix the order of the checks: a provider error is reported even
// without a state, and a wrong state is reported even when a code is there.
TEST_F(BrowserLoginTest, RefusedCallbacks) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> back;
    std::string want_error;
    std::string want_heading;
  } cases[] = {
      {"wrong state", [](const std::string&) { return std::string("?code=c&state=forged"); },
       "authorization error: state mismatch \u2013 possible CSRF", "State mismatch. Please try again."},
      {"no state", [](const std::string&) { return std::string("?code=c"); },
       "authorization error: state mismatch \u2013 possible CSRF", "State mismatch. Please try again."},
      {"provider error", [](const std::string&) { return std::string("?error=access_denied"); },
       "authorization error: access_denied: ", "Authentication failed: access_denied"},
      {"markup in error", [](const std::string&) { return std::string("?error=%3Cb%3Ex%3C%2Fb%3E"); },
       "authorization error: <b>x</b>: ", "Authentication failed: &lt;b&gt;x&lt;/b&gt;"},
      {"no code", [](const std::string& s) { return "?state=" + QueryEscape(s); },
       "authorization error: missing code parameter", "Missing authorization code."},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A done file left by the case before would make Page() return at once with the old page.
    std::filesystem::remove(bin_.path() / "done");
    Authorize(tc.back);
    std::ostringstream out;
    auto got = Login(Context(), server_.Url(), "cli", 20s, out);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), tc.want_error);
    std::string page = Page();
    EXPECT_NE(page.find("<h1>" + tc.want_heading + "</h1>"), std::string::npos) << page;
    // The error text keeps the provider's markup as it came, but the page must show it escaped.
    EXPECT_EQ(page.find("<b>"), std::string::npos);
  }
  // None of the refused callbacks may lead to a code exchange.
  EXPECT_TRUE(server_.RequestsTo("/o/token/").empty());
}

// A token endpoint that takes the request and never answers: the exchange
// gets what is left of the sign-in's limit, and the sign-in then fails.
TEST_F(BrowserLoginTest, TheCodeExchangeEndsWithTheSignInsLimit) {
  // A future from std::async blocks in its destructor until the task ends. If an assertion leaves
  // early, the server declared after it is destroyed first, which frees a sign-in still held by
  // the silent endpoint.
  std::future<Result<Credentials>> signing_in;
  FakeServer silent;  // goes before signing_in: its end releases the held answer
  Authorize(silent, [](const std::string& state) { return "?code=c&state=" + QueryEscape(state); });
  silent.Route("POST", "/o/token/", {Answer::Hang()});
  signing_in = std::async(std::launch::async, [&silent] {
    std::ostringstream out;
    return Login(Context(), silent.Url(), "cli", 3s, out);
  });
  // Once this request has arrived the callback is over, so the 3 s limit can run out only in the
  // exchange.
  ASSERT_TRUE(silent.AwaitRequests("/o/token/", 1, 60s));
  ASSERT_EQ(signing_in.wait_for(60s), std::future_status::ready) << "the sign-in outlived its limit";
  auto got = signing_in.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("token request: Post \"" + silent.Url() + "/o/token/\": "))
      << got.error().Message();
  // The message is wrapped in request details, so the deadline is looked for in the chain of
  // causes.
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded())) << got.error().Message();
}

TEST_F(BrowserLoginTest, OtherPathsDoNotEndTheWait) {
  // The browser first lands on another path of the loopback server, then on
  // the callback.
  std::string script =
      "#!/bin/sh\n"
      "base=$(curl -s -o /dev/null -w '%{redirect_url}' \"$1\" | sed 's|/callback.*||')\n"
      "curl -s -o /dev/null -w '%{http_code}' \"$base/other\" > '" +
      (bin_.path() / "other").string() +
      "'\n"
      "curl -s -L -o /dev/null \"$1\"\n";
  auto p = bin_.WriteFile("xdg-open", script);
  ::chmod(p.c_str(), 0755);
  Authorize([](const std::string& state) { return "?code=c&state=" + QueryEscape(state); });
  std::ostringstream out;
  auto got = Login(Context(), server_.Url(), "cli", 20s, out);
  ASSERT_TRUE(got) << got.error().Message();
  // The status was written before the callback was fetched, so the file is complete once Login has
  // returned.
  EXPECT_EQ(ReadFile(bin_.path() / "other").value_or(""), "404");
}

TEST(BrowserLoginNoOpener, PrintsTheUrlAndTimesOut) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  FakeServer server;
  std::ostringstream out;
  auto start = std::chrono::steady_clock::now();
  auto got = Login(Context(), server.Url(), "cli", 300ms, out);
  ASSERT_FALSE(got);
  // The sign-in's own limit has its own text, unlike a deadline of the caller's scope, which the
  // next test expects as ErrDeadlineExceeded.
  EXPECT_EQ(got.error().Message(), "timed out waiting for browser callback");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(out.str().starts_with("Could not open browser automatically.\nPlease visit:\n  " + server.Url() +
                                    "/o/authorize/?client_id=cli&"))
      << out.str();
}

TEST(BrowserLoginNoOpener, TheCallersScopeEndsTheWait) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  FakeServer server;
  std::ostringstream out;
  auto [ctx, cancel] = Context::WithTimeout(Context(), 200ms);
  auto start = std::chrono::steady_clock::now();
  // With 300 s as the sign-in's own limit, an end within 60 s can come only from the caller's 200
  // ms scope.
  auto got = Login(ctx, server.Url(), "cli", 300s, out);
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded())) << got.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

}  // namespace
}  // namespace tv::auth
