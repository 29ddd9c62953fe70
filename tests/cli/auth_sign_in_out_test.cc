// Sign-in and sign-out as users meet them, against the real binary: a
// machine without a Secret Service, a keyring that refuses, a server URL
// typed with a trailing "/", and a configuration directory that others may
// write to.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_harness.h"
#include "support/private_keyring.h"
#include "support/temp_env.h"

namespace tv::cli {
namespace {

using testing::Answer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Env = std::map<std::string, std::optional<std::string>>;

// Without a session bus the secret store cannot be reached and so holds no
// record: removing the file is the whole sign-out.
TEST(AuthSignOutTest, WithoutASessionBusSucceeds) {
  struct Case {
    std::string name;
    std::optional<std::string> bus;  // DBUS_SESSION_BUS_ADDRESS; a dead one when it names no socket
    bool stored;
  };
  const std::vector<Case> cases = {
      {"dead bus address, record stored", "unix:path=/nonexistent/tolvenar-bus", true},
      {"dead bus address, nothing stored", "unix:path=/nonexistent/tolvenar-bus", false},
      {"no bus configured, record stored", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliHarness h;
    if (c.stored) h.SignIn();
    testing::RunResult r = h.Run({"auth", "logout"}, {{"DBUS_SESSION_BUS_ADDRESS", c.bus}, {"DISPLAY", std::nullopt}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Logged out.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(h.Stored());
  }
}

// A keyring whose collection is locked, with no display to ask the user for
// its password: the item stays, so the sign-out fails and says where.
TEST(AuthSignOutTest, AKeyringThatRefusesTheRemovalFailsIt) {
  auto keyring = testing::PrivateKeyring::Start();
  ASSERT_TRUE(keyring) << keyring.error().Message();
  const testing::PrivateKeyring& k = **keyring;
  ASSERT_TRUE(k.Store("tolvenar", "auth", R"({"access_token":"kept"})"));
  ASSERT_TRUE(k.LockLogin());

  CliHarness h;
  h.SignIn();
  testing::RunResult r =
      h.Run({"auth", "logout"},
            {{"DBUS_SESSION_BUS_ADDRESS", k.address()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("error: delete credentials: [secret service delete: "));
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(h.Stored());  // the file is removed all the same
  auto held = k.Holds("tolvenar", "auth");
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_TRUE(*held);
}

// A PATH whose "xdg-open" stands in for the browser: it notes the URL it was
// given in "opened" and comes back to the loopback callback with a code and
// the state.
Env BrowserStandIn(const CliHarness& h) {
  const auto bin = h.home().path() / "bin";
  h.home().WriteFile("bin/xdg-open",
                     "#!/bin/sh\n"
                     "printf '%s' \"$1\" > " +
                         (h.home().path() / "opened").string() + "\n" + tv::testing::ApprovingBrowserLines("the-code"));
  ::chmod((bin / "xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  return {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}};
}

void RouteDeviceGrant(testing::FakeServer& p) {
  p.Route("POST", "/o/device/",
          {Answer::Json(200, R"({"device_code":"dev-1","user_code":"ABCD","verification_uri":"https://v.example",)"
                             R"("expires_in":600,"interval":1})")});
  p.Route("POST", "/o/device/token/",
          {Answer::Json(200, R"({"access_token":"at","refresh_token":"rt","token_type":"Bearer","expires_in":3600,)"
                             R"("email":"d@example.org"})")});
}

// The server as typed, trailing "/" and all: every request goes to the same
// endpoints as without it, and the record names the server without it.
TEST(AuthSignInTest, AServerTypedWithTrailingSlashesIsTheSameServer) {
  for (const std::string slashes : {"/", "//"}) {
    for (const bool device : {true, false}) {
      SCOPED_TRACE(slashes + (device ? " device" : " browser"));
      CliHarness h;
      auto& p = h.platform();
      RouteDeviceGrant(p);
      p.Route("POST", "/o/token/",
              {Answer::Json(200, R"({"access_token":"bt","token_type":"Bearer","expires_in":3600,)"
                                 R"("email":"b@example.org"})")});
      std::vector<std::string> args = {"auth", "login", "--server", p.Url() + slashes, "--timeout", "30s"};
      if (device) args.push_back("--device");
      testing::RunResult r = h.Run(args, BrowserStandIn(h));
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      if (device) {
        EXPECT_EQ(p.RequestsTo("/o/device/").size(), 1u);
        EXPECT_EQ(p.RequestsTo("/o/device/token/").size(), 1u);
      } else {
        EXPECT_THAT(ReadFile(h.home().path() / "opened").value_or(""), StartsWith(p.Url() + "/o/authorize/?"));
        EXPECT_EQ(p.RequestsTo("/o/token/").size(), 1u);
      }
      std::optional<auth::Credentials> stored = h.Stored();
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->server_url, p.Url());
    }
  }
}

// A directory the save would refuse is refused before the server is asked
// anything, with the save's own reason, so the user can mend it and retry.
TEST(AuthSignInTest, AConfigDirectoryOthersMayWriteIsRefusedBeforeAnyRequest) {
  for (const bool device : {true, false}) {
    SCOPED_TRACE(device ? "device" : "browser");
    CliHarness h;
    auto& p = h.platform();
    RouteDeviceGrant(p);
    const auto dir = h.home().path() / ".config" / "tolvenar";
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
    std::vector<std::string> args = {"auth", "login", "--server", p.Url(), "--timeout", "30s"};
    if (device) args.push_back("--device");
    testing::RunResult r = h.Run(args, BrowserStandIn(h));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: bad owner or permissions on " + dir.string() + ": mode 0775 lets its group write to it\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(p.Requests().empty()) << p.Requests().size() << " requests, the first to " << p.Requests()[0].path;
    EXPECT_FALSE(std::filesystem::exists(h.home().path() / "opened"));  // no browser either
    EXPECT_FALSE(std::filesystem::exists(dir / "credentials"));
  }
}

// The record in the user's configuration directory, whose mode lets its
// group write to it: the status and the data commands say that it cannot be
// used safely and why; the sign-out removes it and says that the directory
// needs its mode fixed.
TEST(AuthSignOutTest, ADirectoryItsGroupMayWriteKeepsNoRecordPastSignOut) {
  CliHarness h;
  h.SignIn();
  const auto dir = h.home().path() / ".config" / "tolvenar";
  ASSERT_TRUE(std::filesystem::exists(dir / "credentials"));
  ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
  const std::string why = "bad owner or permissions on " + dir.string() + ": mode 0775 lets its group write to it";
  const std::string unusable = "error: the stored sign-in cannot be used safely: " + why + "\n";
  h.Expect({"status", {"auth", "status"}, 1, "", unusable});
  h.Expect({"a listing", {"list", "--projects"}, 1, "", unusable});
  EXPECT_TRUE(h.platform().Requests().empty());
  ASSERT_TRUE(std::filesystem::exists(dir / "credentials"));

  h.Expect({"sign-out",
            {"auth", "logout"},
            0,
            "Logged out.\n",
            "warning: " + why + "; fix its mode (chmod go-w " + dir.string() + ") before you sign in again\n"});
  EXPECT_FALSE(std::filesystem::exists(dir / "credentials"));
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  h.Expect({"status once mended", {"auth", "status"}, 1, "", "Not logged in: not logged in (no credentials found)\n"});
}

}  // namespace
}  // namespace tv::cli
