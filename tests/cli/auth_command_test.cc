// The auth group against the real binary: usage and dispatch, status of a
// stored record, sign-out, and the device sign-in end to end against the
// fake platform's OAuth endpoints.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_harness.h"
#include "core/timefmt.h"
#include "support/temp_env.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

namespace tv::cli {
namespace {

using testing::Answer;
using ::testing::HasSubstr;

// Help that was asked for and the usage shown after a mistake are the same text, so both kinds of
// case in Dispatch compare with this one constant.
constexpr const char* kAuthUsage =
    "Usage: tolvenar auth <subcommand> [flags]\n\nSubcommands:\n"
    "  login     Authenticate via browser (or --device for headless) and store credentials\n"
    "  logout    Remove stored credentials\n"
    "  status    Show the current authenticated identity\n"
    "  commands  List the auth subcommands and what they do\n"
    "\nRun 'tolvenar auth <subcommand> --help' for details.\n";

TEST(AuthCommandTest, Dispatch) {
  CliHarness h;
  // Each case gives its name, arguments, exit code, standard output and standard error. Usage goes
  // to standard error even when help was asked for with exit code 0; only "commands" prints its
  // list to standard output. A missing or unknown subcommand gives 1, an undefined flag 2.
  const std::vector<CommandCase> cases = {
      {"no subcommand", {"auth"}, 1, "", kAuthUsage},
      {"help word", {"auth", "help"}, 0, "", kAuthUsage},
      {"-h", {"auth", "-h"}, 0, "", kAuthUsage},
      {"-help is not a subcommand",
       {"auth", "-help"},
       1,
       "",
       std::string("unknown auth subcommand \"-help\"\n\n") + kAuthUsage},
      {"commands",
       {"auth", "commands"},
       0,
       std::string("Subcommands of 'tolvenar auth' (Manage authentication credentials):\n") +
           "  login     Authenticate via browser (or --device for headless) and store credentials\n"
           "  logout    Remove stored credentials\n"
           "  status    Show the current authenticated identity\n"
           "  commands  List the auth subcommands and what they do\n"
           "\nRun 'tolvenar auth <subcommand> --help' for details.\n",
       ""},
      {"commands with a stray word",
       {"auth", "commands", "x"},
       1,
       "",
       "error: 'tolvenar auth commands' takes no arguments (got \"x\")\n"},
      {"status help", {"auth", "status", "--help"}, 0, "", "Usage of auth status:\n"},
      {"logout bad flag",
       {"auth", "logout", "--x"},
       2,
       "",
       "flag provided but not defined: -x\nUsage of auth logout:\n"},
      {"status without a record", {"auth", "status"}, 1, "", "Not logged in: not logged in (no credentials found)\n"},
  };
  for (const CommandCase& c : cases) h.Expect(c);
}

TEST(AuthCommandTest, StatusOfStoredRecords) {
  struct Case {
    std::string name;
    bool expired;
    std::string email;
    bool refresh;
    bool server;
  };
  // The two records are opposites, so each optional line of the output is seen both with and
  // without its value.
  const std::vector<Case> cases = {
      {"valid with everything", false, "ada@example.org", true, true},
      {"expired, no refresh token, no server", true, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliHarness h;
    auth::Credentials rec = h.Record();
    // 1700000000 is 14 Nov 2023 22:13:20 UTC, which is past. 4102444800 is midnight UTC on 1 Jan
    // 2100; the offset of 7200 seconds makes it 02:00 +0200, so the output also shows that the
    // record's own offset is kept and not turned into UTC.
    rec.expires_at = c.expired ? Time::FromUnix(1700000000) : Time::FromUnix(4102444800, 0, 7200);
    rec.user_email = c.email;
    if (!c.refresh) rec.refresh_token.clear();
    if (!c.server) rec.server_url.clear();
    h.Store(rec);
    // The expected text is put together in the order in which the command prints its lines.
    // Without a refresh token the "Refresh:" line is missing altogether, while a missing e-mail or
    // server still gets a line that says so.
    std::string want = "User:      " + (c.email.empty() ? std::string("(unknown)") : c.email) + "\n";
    want += std::string("Token:     ") + (c.expired ? "EXPIRED" : "valid") + "\n";
    want += std::string("Expires:   ") +
            (c.expired ? "Tue, 14 Nov 2023 22:13:20 UTC" : "Fri, 01 Jan 2100 02:00:00 +0200") + "\n";
    if (c.refresh) want += "Refresh:   present\n";
    want += c.server ? "Server:    " + h.platform().Url() + "\n"
                     : "Server:    (not stored \u2014 re-run 'tolvenar auth login' to set)\n";
    // An expired token is reported, not treated as a failure: the exit code is 0 for both records.
    h.Expect({c.name, {"auth", "status"}, 0, want, ""});
    // The first record already holds the e-mail. The second lacks it, but its token has expired
    // and it names no server, so no lookup is tried; StatusLooksTheEmailUpOnceAndStoresIt covers
    // the record for which one is.
    EXPECT_TRUE(h.platform().Requests().empty());
  }
}

TEST(AuthCommandTest, StatusLooksTheEmailUpOnceAndStoresIt) {
  CliHarness h;
  auth::Credentials rec = h.Record();
  // Only the e-mail is removed. The token and the server stay, and the lookup needs both.
  rec.user_email.clear();
  h.Store(rec);
  h.platform().Route("GET", "/api/me/", {Answer::Json(200, R"({"email":"grace@example.org"})")});
  for (int run = 0; run < 2; ++run) {
    testing::RunResult r = h.Run({"auth", "status"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_THAT(r.out, HasSubstr("User:      grace@example.org\n"));
  }
  // One request for two runs: the first asks the platform and writes the answer into the record,
  // and the second reads it from there.
  EXPECT_EQ(h.platform().RequestsTo("/api/me/").size(), 1u);
  ASSERT_TRUE(h.Stored());
  EXPECT_EQ(h.Stored()->user_email, "grace@example.org");
}

// Sign-out removes the secret-store item too, so it needs the session's
// Secret Service (scripts/test.sh runs the tests with one); nothing here
// stores an item there.
TEST(AuthCommandTest, LogoutRemovesTheRecord) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An empty variable counts as no bus, like an unset one. The test is then skipped, as the run
  // could not reach a Secret Service.
  if (bus == nullptr || *bus == '\0') GTEST_SKIP() << "no session bus";
  const std::map<std::string, std::optional<std::string>> with_bus = {{"DBUS_SESSION_BUS_ADDRESS", bus}};
  CliHarness h;
  testing::RunResult r = h.Run({"auth", "logout"}, with_bus);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Logged out.\n");  // nothing stored is no failure

  h.SignIn();
  r = h.Run({"auth", "logout"}, with_bus);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Logged out.\n");
  // Signing in and out in the same home shows that the file really goes; the first sign-out had
  // nothing to remove and printed the same line.
  EXPECT_FALSE(h.Stored());
  h.Expect({"status after logout", {"auth", "status"}, 1, "", "Not logged in: not logged in (no credentials found)\n"});
}

// The device grant end to end: the code, a pending poll, a slow_down, then
// the tokens; the e-mail comes from /api/me/ and the record names the server.
TEST(AuthCommandTest, DeviceSignInEndToEnd) {
  CliHarness h;
  auto& p = h.platform();
  // An interval of 1 second keeps the waits between polls short, and 600 seconds leave the code
  // valid for the whole exchange.
  p.Route("POST", "/o/device/",
          {Answer::Json(200, R"({"device_code":"dev-1","user_code":"ABCD-EFGH",)"
                             R"("verification_uri":"https://verify.example/device","expires_in":600,"interval":1})")});
  // The answers are handed out in order, one to each poll. Pending and slow_down both arrive with
  // status 400, so the client has to read the error name to know that it should go on; the third
  // poll gets the tokens.
  p.Route(
      "POST", "/o/device/token/",
      {Answer::Json(400, R"({"error":"authorization_pending"})"),
       Answer::Json(400, R"({"error":"slow_down","interval":1})"),
       Answer::Json(200, R"({"access_token":"at-1","refresh_token":"rt-1","token_type":"Bearer","expires_in":3600})")});
  p.Route("GET", "/api/me/", {Answer::Json(200, R"({"email":"lin@example.org"})")});

  testing::RunResult r = h.Run({"auth", "login", "--device", "--server", p.Url(), "--client-id", "cid"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("https://verify.example/device"));
  EXPECT_THAT(r.out, HasSubstr("ABCD-EFGH"));
  EXPECT_THAT(r.out, ::testing::EndsWith("Logged in as lin@example.org\n"));
  // The two 400 answers are a normal part of waiting, so nothing about them may appear on standard
  // error.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(p.RequestsTo("/o/device/token/").size(), 3u);
  // Each poll has to name the device code from the first answer, including the polls after
  // slow_down.
  for (const auto& req : p.RequestsTo("/o/device/token/")) EXPECT_THAT(req.body, HasSubstr("device_code=dev-1"));
  ASSERT_EQ(p.RequestsTo("/api/me/").size(), 1u);
  // The token answer has no e-mail, so it is looked up, and with the token just issued, since no
  // record exists yet to take one from.
  EXPECT_EQ(p.RequestsTo("/api/me/")[0].headers.Get("Authorization"), "Bearer at-1");

  std::optional<auth::Credentials> stored = h.Stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, "at-1");
  EXPECT_EQ(stored->refresh_token, "rt-1");
  EXPECT_EQ(stored->server_url, p.Url());
  EXPECT_EQ(stored->client_id, "cid");
  EXPECT_EQ(stored->user_email, "lin@example.org");
}

// The texts the platform sends for the terminal: the device answer's
// verification URL and code and the user's e-mail, on the sign-in's lines
// and on `auth status`'s, are shown with their control characters escaped;
// the record keeps the e-mail as it came. (Ordinary texts are printed as
// they are: DeviceSignInEndToEnd, StatusOfStoredRecords.)
TEST(AuthCommandTest, PlatformTextsReachTheTerminalEscaped) {
  CliHarness h;
  auto& p = h.platform();
  p.Route("POST", "/o/device/",
          {Answer::Json(
              200, R"({"device_code":"d","user_code":"AB\u001b[31mCD",)"
                   R"("verification_uri":"https://v.example/\u001b]0;owned\u0007x","expires_in":600,"interval":1})")});
  p.Route("POST", "/o/device/token/", {Answer::Json(200, R"({"access_token":"at","expires_in":3600})")});
  p.Route("GET", "/api/me/", {Answer::Json(200, R"({"email":"e\u001b[2J@example.org"})")});
  auto no_control = [](const std::string& text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
      // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed, and
      // would count as a control character. Newlines are let through because the output's own
      // lines end with them.
      const auto b = static_cast<unsigned char>(c);
      return (b < 0x20 && c != '\n') || b == 0x7f;
    });
  };

  testing::RunResult login = h.Run({"auth", "login", "--device", "--server", p.Url()});
  EXPECT_EQ(login.exit_code, 0) << login.err;
  // ESC is shown as the four characters \x1b and BEL as the two characters \a; the doubled
  // backslashes here stand for single ones in the output.
  EXPECT_THAT(login.out, HasSubstr("  https://v.example/\\x1b]0;owned\\ax\n"));
  EXPECT_THAT(login.out, HasSubstr("  Enter code: AB\\x1b[31mCD\n"));
  EXPECT_THAT(login.out, ::testing::EndsWith("Logged in as e\\x1b[2J@example.org\n"));
  EXPECT_TRUE(no_control(login.out)) << login.out;
  ASSERT_TRUE(h.Stored());
  // The record holds the real ESC byte. Escaping belongs to printing, so a stored escaped form
  // would be changed data, and printing it again could escape it twice.
  EXPECT_EQ(h.Stored()->user_email, "e\x1b[2J@example.org");

  // A separate run that reads the raw e-mail back from the record, so `auth status` has to do its
  // own escaping and cannot lean on what the sign-in did.
  testing::RunResult status = h.Run({"auth", "status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_THAT(status.out, ::testing::StartsWith("User:      e\\x1b[2J@example.org\n"));
  EXPECT_TRUE(no_control(status.out)) << status.out;
}

// A token endpoint that takes each poll and never answers: the command ends
// with its --timeout, not when the user gives up.
TEST(AuthCommandTest, DeviceSignInEndsAtItsTimeoutWhenPollsGoUnanswered) {
  CliHarness h;
  auto& p = h.platform();
  // The code stays valid for 600 seconds, far beyond the 3-second --timeout below, so its expiry
  // cannot be what ends the command.
  p.Route("POST", "/o/device/",
          {Answer::Json(200, R"({"device_code":"d","user_code":"U","verification_uri":"https://v.example",)"
                             R"("expires_in":600,"interval":1})")});
  p.Route("POST", "/o/device/token/", {Answer::Hang()});
  testing::RunResult r = h.Run({"auth", "login", "--device", "--server", p.Url(), "--timeout", "3s"});
  // timed_out would mean that the harness had to stop the process; the command has to end by
  // itself with its own message.
  EXPECT_FALSE(r.timed_out) << "still running after a minute";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: timed out waiting for device authorization\n");
  // The one poll is still waiting for its answer when the time is up, so the deadline must cut
  // short a request in progress and not just the pause between two polls.
  EXPECT_EQ(p.RequestsTo("/o/device/token/").size(), 1u);
  EXPECT_FALSE(h.Stored());
}

TEST(AuthCommandTest, RefusedDeviceSignInStoresNothing) {
  CliHarness h;
  auto& p = h.platform();
  p.Route("POST", "/o/device/",
          {Answer::Json(200, R"({"device_code":"d","user_code":"U","verification_uri":"https://v.example",)"
                             R"("expires_in":600,"interval":1})")});
  // access_denied comes with status 400 just as authorization_pending does, but it is final: the
  // command has to stop instead of polling on.
  p.Route("POST", "/o/device/token/", {Answer::Json(400, R"({"error":"access_denied"})")});
  // The server comes from TOLVENAR_SERVER here, not from --server as in the other device tests, so
  // this run also covers that way of naming it.
  testing::RunResult r = h.Run({"auth", "login", "--device"}, {{"TOLVENAR_SERVER", p.Url()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("error: "));
  EXPECT_FALSE(h.Stored());
}

}  // namespace
}  // namespace tv::cli

namespace tv::cli {
namespace {

// The browser sign-in end to end: a stand-in for xdg-open plays the browser
// and comes back to the loopback callback with a code and the state it was
// given; the code is then traded at the token endpoint.
TEST(AuthCommandTest, BrowserSignInEndToEnd) {
  CliHarness h;
  auto& p = h.platform();
  // This answer carries the e-mail itself, unlike the one in DeviceSignInEndToEnd, so no lookup
  // has to follow. It has no refresh token either, and the sign-in must still succeed.
  p.Route(
      "POST", "/o/token/",
      {Answer::Json(200, R"({"access_token":"bt","token_type":"Bearer","expires_in":3600,"email":"b@example.org"})")});
  const auto bin = h.home().path() / "bin";
  // The script has to be made executable afterwards, or the search along PATH would pass over it.
  h.home().WriteFile("bin/xdg-open", "#!/bin/sh\n" + tv::testing::ApprovingBrowserLines("the-code"));
  ::chmod((bin / "xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  testing::RunResult r = h.Run({"auth", "login", "--server", p.Url(), "--timeout", "30s"},
                               {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::EndsWith("Logged in as b@example.org\n"));
  auto token = p.RequestsTo("/o/token/");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_THAT(token[0].body, HasSubstr("code=the-code"));
  EXPECT_TRUE(p.RequestsTo("/api/me/").empty());  // the token answer named the e-mail
  std::optional<auth::Credentials> stored = h.Stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, "bt");
  EXPECT_EQ(stored->server_url, p.Url());
  // No --client-id was given, so the record holds the built-in default; the device test passes
  // "cid" and finds that stored instead.
  EXPECT_EQ(stored->client_id, "tolvenar-cli");
}

}  // namespace
}  // namespace tv::cli
