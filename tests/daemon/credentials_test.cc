// The daemon's credential loading, server-URL file, sign-in executor, auth
// check and transfer-manager factories, in process.

#include "daemon/credentials.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/errors.h"
#include "auth/secret_store.h"
#include "core/files.h"
#include "daemon/auth_executor.h"
#include "daemon/wiring.h"
#include "support/fake_server.h"
#include "support/temp_env.h"

namespace tv::daemon {
namespace {

using ::testing::HasSubstr;
using tv::testing::Answer;
using tv::testing::FakeServer;
using tv::testing::ScopedEnv;
using tv::testing::TempHome;

// A secret store that holds nothing and takes nothing, so that records go to
// the credentials file.
class EmptySecretStore : public auth::SecretStore {
 public:
  // Get and Delete give the specific not-found error while Set gives a plain failure. The
  // difference matters to the sign-out tests: they expect Logout to succeed with this store
  // installed, so a Delete that finds nothing must not count as a failed sign-out.
  Result<std::string> Get() override { return Fail(auth::ErrSecretNotFound()); }
  Status Set(std::string_view) override { return Fail("no secret service"); }
  Status Delete() override { return Fail(auth::ErrSecretNotFound()); }
};

// Gives each test a home of its own, with the two environment variables unset, and a process-wide
// secret store. The constructor body runs after the members are built and the destructor body
// before they are destroyed, so the store is swapped in and out while the temporary home is in
// place.
class DaemonCredsTest : public ::testing::Test {
 protected:
  DaemonCredsTest() { auth::SetSecretStore(std::make_shared<EmptySecretStore>()); }
  ~DaemonCredsTest() override { auth::SetSecretStore(nullptr); }

  // Leaves client_id unset, so a client id found in a saved record must have come from the
  // executor. The expiry lies an hour ahead so that the token is still current while a test runs.
  static auth::Credentials Record(std::string server, std::string email = "stored@example.org") {
    auth::Credentials c;
    c.access_token = "tok";
    c.token_type = "Bearer";
    c.expires_at = Time::Now().Add(std::chrono::hours(1));
    c.user_email = std::move(email);
    c.server_url = std::move(server);
    return c;
  }

  // An error that carries no CodedError yields "", which the tables below use to say that no code
  // is expected.
  static std::string CodeOf(const Error& err) {
    const auto* coded = As<CodedError>(err);
    return coded ? coded->code() : "";
  }

  TempHome home_;
  // Tests that need TOLVENAR_SERVER put a local ScopedEnv on top of this one. Locals are destroyed
  // before fixture members, so the two are undone in reverse order.
  ScopedEnv no_env_creds_{"TOLVENAR_CREDENTIALS_JSON", std::nullopt};
  ScopedEnv no_server_{"TOLVENAR_SERVER", std::nullopt};
};

TEST_F(DaemonCredsTest, LoadCredsUsesStoredURLOrBuiltInDefault) {
  // Set to an address that differs from the default, so that the check on server_url below also
  // shows that loadCreds does not take the variable for a record without a URL.
  ScopedEnv server("TOLVENAR_SERVER", "http://env.example");
  auto creds = loadCreds(Context(), [](const Context&) { return Result<auth::Credentials>(Record("")); });
  ASSERT_TRUE(creds) << creds.error().Message();
  EXPECT_EQ(creds->access_token, "tok");
  EXPECT_EQ(creds->server_url, kDefaultServerURL);

  auto stored =
      loadCreds(Context(), [](const Context&) { return Result<auth::Credentials>(Record("http://stored.example")); });
  EXPECT_EQ(stored->server_url, "http://stored.example");
}

TEST_F(DaemonCredsTest, LoadCredsFailureIsReauthRequiredWithLoadText) {
  auto creds =
      loadCreds(Context(), [](const Context&) { return Result<auth::Credentials>(Fail(auth::ErrNotLoggedIn())); });
  ASSERT_FALSE(creds);
  EXPECT_EQ(CodeOf(creds.error()), "ERR_AUTH_REAUTH_REQUIRED");
  // message() is the text without its code. Message(), compared in the auth check table below,
  // puts the code and a colon in front.
  EXPECT_EQ(As<CodedError>(creds.error())->message(), "not logged in (no credentials found)");
}

TEST_F(DaemonCredsTest, ResolveServerURLOrder) {
  struct Case {
    std::string name;
    // No value means that no record is saved at all, while "" saves a record that lacks a URL.
    // Both must fall through to the next source, but by different paths.
    std::optional<std::string> stored;  // server_url of a stored record
    std::optional<std::string> file;    // content of the server-URL file
    std::optional<std::string> env;     // TOLVENAR_SERVER
    std::string want;
  };
  const std::vector<Case> cases = {
      {"stored record wins", "http://rec", "http://file", "http://env", "http://rec"},
      {"record without URL falls to file", "", " http://file\n", "http://env", "http://file"},
      {"blank file is ignored", std::nullopt, " \n\t", "http://env", "http://env"},
      {"file beats env", std::nullopt, "http://file", "http://env", "http://file"},
      {"built-in last", std::nullopt, std::nullopt, std::nullopt, std::string(kDefaultServerURL)},
      // Each source names the server as it would without its trailing "/".
      {"record with trailing slashes", "http://rec//", "http://file", "http://env", "http://rec"},
      {"file with a trailing slash", std::nullopt, "http://file/\n", "http://env", "http://file"},
      {"env with a trailing slash", std::nullopt, std::nullopt, "http://env/", "http://env"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one home, so the file and the record of the previous case must go first or
    // they would win over the sources of this one. The result of the delete is ignored because
    // there may be no record yet.
    std::filesystem::remove(serverURLConfigPath());
    (void)auth::DeleteCredentials(Context());
    if (c.stored) {
      ASSERT_TRUE(auth::SaveCredentials(Context(), Record(*c.stored)));
    }
    if (c.file) {
      std::filesystem::create_directories(serverURLConfigPath().parent_path());
      // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
      // file before resolveServerURL reads it.
      std::ofstream(serverURLConfigPath()) << *c.file;
    }
    ScopedEnv env("TOLVENAR_SERVER", c.env);
    EXPECT_EQ(resolveServerURL(), c.want);
  }
}

TEST_F(DaemonCredsTest, PersistServerURLWritesPrivateFileWithoutLineEnd) {
  persistServerURL("http://a.example");
  persistServerURL("http://b");  // shorter: the old content must not linger
  auto text = ReadFile(serverURLConfigPath());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "http://b");
  struct stat st;
  // Asserted rather than expected, because st is uninitialised if stat fails and the mode check
  // would then read garbage.
  ASSERT_EQ(::stat(serverURLConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(serverURLConfigPath().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// What the executor passed to its login function. The strings are copies, since the views it is
// called with need not outlive the call.
struct LoginCall {
  std::string server, client;
  std::chrono::nanoseconds limit{0};
};

// Follows the server address through a whole cycle: Logout moves it from the record to the
// server-URL file, and a Login with an empty server argument picks it up there, calls the login
// function with it and stores it in the new record.
TEST_F(DaemonCredsTest, SignOutThenSignInGoesToTheSignedOutServer) {
  FakeServer srv;
  srv.Route("GET", "/api/me/", {Answer::Json(200, R"({"id":"u1","email":"me@example.org"})")});
  ASSERT_TRUE(auth::SaveCredentials(Context(), Record(srv.Url())));

  std::vector<LoginCall> calls;
  APIAuthExecutor exec(
      [&](const Context&, std::string_view server, std::string_view client, std::chrono::nanoseconds limit) {
        calls.push_back({std::string(server), std::string(client), limit});
        // Both values are there to be replaced: "ignored" must give way to the server that was
        // signed in to, and the empty e-mail makes the executor look the user up.
        return Result<auth::Credentials>(Record("ignored", /*email=*/""));
      });
  ASSERT_TRUE(exec.Logout(Context::Background()));
  EXPECT_EQ(*ReadFile(serverURLConfigPath()), srv.Url());
  EXPECT_TRUE(Is(auth::LoadCredentials(Context()).error(), auth::ErrNotLoggedIn()));

  // With the record gone, the file is the first source left and this variable the next. If the
  // sign-out had not written the file, the login function would be called with this address
  // instead.
  ScopedEnv env("TOLVENAR_SERVER", "http://elsewhere.example");
  auto reply = exec.Login(Context::Background(), "", "");
  ASSERT_TRUE(reply) << reply.error().Message();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].server, srv.Url());
  EXPECT_EQ(calls[0].client, kDefaultClientID);
  // The durations compare by value across units: 300 s equals the 300,000,000,000 ns that were
  // recorded.
  EXPECT_EQ(calls[0].limit, std::chrono::seconds(300));
  // The token answer had no e-mail: it was looked up with the new token.
  EXPECT_EQ(reply->user_email, "me@example.org");
  ASSERT_EQ(srv.RequestsTo("/api/me/").size(), 1u);

  auto saved = auth::LoadCredentials(Context());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->server_url, srv.Url());
  EXPECT_EQ(saved->client_id, kDefaultClientID);
  EXPECT_EQ(saved->user_email, "me@example.org");
  // Compared in whole seconds, so that a fraction lost between the reply and the record read back
  // from storage does not matter.
  EXPECT_EQ(reply->expires_at.UnixSeconds(), saved->expires_at.UnixSeconds());
}

TEST_F(DaemonCredsTest, SignInKeepsTokenEmailAndExplicitArguments) {
  FakeServer srv;
  APIAuthExecutor exec([&](const Context&, std::string_view, std::string_view, std::chrono::nanoseconds) {
    return Result<auth::Credentials>(Record("", "token@example.org"));
  });
  auto reply = exec.Login(Context::Background(), srv.Url(), "my-client");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->user_email, "token@example.org");
  // The token answer already held an e-mail, so no user lookup is needed and the server must see
  // no request.
  EXPECT_TRUE(srv.Requests().empty());
  EXPECT_EQ(auth::LoadCredentials(Context())->client_id, "my-client");
}

TEST_F(DaemonCredsTest, SignInToAURLWithTrailingSlashesUsesAndStoresItWithout) {
  // The second form shows that every trailing slash is dropped, not just one. Nothing has to
  // answer at these addresses, because the record returned has an e-mail and the lookup is
  // skipped.
  for (const std::string url : {"http://127.0.0.1:1/", "http://127.0.0.1:1//"}) {
    SCOPED_TRACE(url);
    std::vector<LoginCall> calls;
    APIAuthExecutor exec(
        [&](const Context&, std::string_view server, std::string_view client, std::chrono::nanoseconds limit) {
          calls.push_back({std::string(server), std::string(client), limit});
          return Result<auth::Credentials>(Record("", "token@example.org"));
        });
    ASSERT_TRUE(exec.Login(Context::Background(), url, ""));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].server, "http://127.0.0.1:1");
    EXPECT_EQ(auth::LoadCredentials(Context())->server_url, "http://127.0.0.1:1");
  }
}

TEST_F(DaemonCredsTest, SignInFailureIsReturnedAndNothingIsStored) {
  APIAuthExecutor exec([](const Context&, std::string_view, std::string_view, std::chrono::nanoseconds) {
    return Result<auth::Credentials>(Fail("timed out waiting for the browser"));
  });
  auto reply = exec.Login(Context::Background(), "http://127.0.0.1:1", "");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Message(), "timed out waiting for the browser");
  EXPECT_FALSE(auth::LoadCredentials(Context()));
}

// Signing out with nothing stored succeeds, and it must not blank the file: the next sign-in still
// takes its server from there.
TEST_F(DaemonCredsTest, SignOutWithoutRecordLeavesServerFileAlone) {
  persistServerURL("http://old");
  APIAuthExecutor exec([](const Context&, std::string_view, std::string_view, std::chrono::nanoseconds) {
    return Result<auth::Credentials>(Fail("unused"));
  });
  EXPECT_TRUE(exec.Logout(Context::Background()));
  EXPECT_EQ(*ReadFile(serverURLConfigPath()), "http://old");
}

// A server-URL file that someone turned into a link: the sign-out neither
// truncates nor creates the file the link names.
TEST_F(DaemonCredsTest, SignOutLeavesALinkAtTheServerURLFileAlone) {
  APIAuthExecutor exec([](const Context&, std::string_view, std::string_view, std::chrono::nanoseconds) {
    return Result<auth::Credentials>(Fail("unused"));
  });
  for (const bool target_exists : {true, false}) {
    SCOPED_TRACE(target_exists ? "link to a file" : "link to a missing path");
    const std::filesystem::path target = home_.home() / "precious.txt";
    // Clears what the previous pass left, so that the second pass really has a link to a missing
    // path.
    std::filesystem::remove(target);
    if (target_exists) std::ofstream(target) << "keep me";
    std::filesystem::create_directories(serverURLConfigPath().parent_path());
    // Removing a link removes the link itself and not its target. It has to go because
    // create_symlink fails when the path already exists.
    std::filesystem::remove(serverURLConfigPath());
    std::filesystem::create_symlink(target, serverURLConfigPath());
    // The record must name a server, otherwise the sign-out would have no address to write and the
    // link would stay untouched for the wrong reason.
    ASSERT_TRUE(auth::SaveCredentials(Context(), Record("http://signed-out.example")));

    ASSERT_TRUE(exec.Logout(Context::Background()));
    EXPECT_TRUE(Is(auth::LoadCredentials(Context()).error(), auth::ErrNotLoggedIn()));
    // is_symlink looks at the path itself, so it also notices a link that was replaced by a
    // regular file. The exists check below follows links and is therefore made on the target.
    EXPECT_TRUE(std::filesystem::is_symlink(serverURLConfigPath()));
    if (target_exists) {
      EXPECT_EQ(ReadFile(target).value_or(""), "keep me");
    } else {
      EXPECT_FALSE(std::filesystem::exists(target));
    }
  }
}

// A server-URL file in a directory that others may write to could be theirs:
// it is neither read for the next sign-in nor written by a sign-out.
TEST_F(DaemonCredsTest, ServerURLFileInADirectoryOthersMayWriteIsIgnored) {
  const std::filesystem::path dir = serverURLConfigPath().parent_path();
  std::filesystem::create_directories(dir);
  std::ofstream(serverURLConfigPath()) << "http://attacker.invalid";
  // The mode is set by chmod because the umask would take bits away from a mode given at creation.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  // No record is stored and the variable is unset, so once the file is passed over only the
  // built-in default remains.
  EXPECT_EQ(resolveServerURL(), kDefaultServerURL);
  persistServerURL("http://signed-out.example");
  EXPECT_EQ(ReadFile(serverURLConfigPath()).value_or(""), "http://attacker.invalid");
}

TEST_F(DaemonCredsTest, AuthCheckMapsLoadAndLookupFailures) {
  FakeServer srv;
  // Index into answers, read by the handler when a request arrives. It has to be set before each
  // check; cases with a load error leave it at 0.
  int next = 0;
  const std::vector<Answer> answers = {Answer::Status(401, "no"), Answer::Status(403, "no"),
                                       Answer::Status(500, "boom"), Answer::Json(200, R"({"email":"x@y"})")};
  srv.Handle("GET", "/api/me/", [&](const tv::testing::RecordedRequest&) { return answers[next]; });
  struct Case {
    std::string name;
    std::optional<Error> load_error;  // else a record at srv
    int answer = 0;
    std::string code;  // "" when no CodedError is expected
    std::string text;  // the error's whole text
  };
  const Error other("credential store unreadable");
  // A load error that means "sign in again" gets the code in front, unless its text already starts
  // with it: the bare reauth error is unchanged, while the wrapped one starts with "refresh" and
  // so shows the code twice. Other load errors pass through as they are. Of the lookup failures,
  // 401 and 403 get codes of their own and the rest only the prefix "resolve current user: ".
  const std::vector<Case> cases = {
      {"not logged in", auth::ErrNotLoggedIn(), 0, "ERR_AUTH_REAUTH_REQUIRED",
       "ERR_AUTH_REAUTH_REQUIRED: not logged in (no credentials found)"},
      {"reauth: code not doubled", Wrap(auth::ErrReauthRequired(), "refresh"), 0, "ERR_AUTH_REAUTH_REQUIRED",
       "ERR_AUTH_REAUTH_REQUIRED: refresh: ERR_AUTH_REAUTH_REQUIRED: access token expired; run 'tolvenar auth "
       "login' to re-authenticate"},
      {"reauth unwrapped", auth::ErrReauthRequired(), 0, "ERR_AUTH_REAUTH_REQUIRED",
       "ERR_AUTH_REAUTH_REQUIRED: access token expired; run 'tolvenar auth login' to re-authenticate"},
      {"other load failure unchanged", other, 0, "", "credential store unreadable"},
      {"401", std::nullopt, 0, "ERR_AUTH_REAUTH_REQUIRED",
       "ERR_AUTH_REAUTH_REQUIRED: backend rejected the access token; run 'tolvenar auth login' to "
       "re-authenticate"},
      {"403", std::nullopt, 1, "ERR_PERMISSION_DENIED", "ERR_PERMISSION_DENIED: current user lookup was forbidden"},
      {"500", std::nullopt, 2, "", "resolve current user: GET me: HTTP 500: boom"},
      {"no id", std::nullopt, 3, "", "resolve current user: response did not include an id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next = c.answer;
    // The return type is spelled out because the two return statements have different types, which
    // a lambda cannot deduce.
    auto load = [&](const Context&) -> Result<auth::Credentials> {
      if (c.load_error) return Fail(*c.load_error);
      return Record(srv.Url());
    };
    auto out = buildAuthCheckResponse(Context::Background(), load, GetCurrentUser, [] { return "unused"; });
    ASSERT_FALSE(out);
    EXPECT_EQ(CodeOf(out.error()), c.code);
    EXPECT_EQ(out.error().Message(), c.text);
  }
}

TEST_F(DaemonCredsTest, AuthCheckReportsUserWithFallbacks) {
  FakeServer srv;
  srv.Route("GET", "/api/me/", {Answer::Json(200, R"({"id":"u-7","email":""})")});
  // Built once and returned by the loader, so that the expiry in the reply can be compared with
  // it. The empty server URL makes the check use the last function, and the empty e-mail in the
  // platform's answer makes it use the stored one.
  auth::Credentials rec = Record("");
  auto out = buildAuthCheckResponse(
      Context::Background(), [&](const Context&) { return Result<auth::Credentials>(rec); }, GetCurrentUser,
      [&] { return srv.Url(); });
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->user_id, "u-7");
  EXPECT_EQ(out->user_email, "stored@example.org");
  EXPECT_EQ(out->server_url, srv.Url());
  EXPECT_EQ(out->expires_at.UnixSeconds(), rec.expires_at.UnixSeconds());
  auto reqs = srv.RequestsTo("/api/me/");
  // The one request shows that the fallback address is also the one the user lookup goes to, not
  // merely the one reported.
  ASSERT_EQ(reqs.size(), 1u);
}

TEST(DaemonWiringTest, BackendFactoryAcceptsOnlyLowerCaseS3) {
  storage::Credentials cred{"ak", "sk", ""};
  auto upper = storageBackendFactory(Context::Background(), "S3", "http://127.0.0.1:1", "us-east-1", cred);
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Message(), "unsupported backend type: \"S3\"");
  // No server is started for this endpoint, so the factory has to succeed without an answer from
  // it.
  auto s3 = storageBackendFactory(Context::Background(), "s3", "http://127.0.0.1:1", "us-east-1", cred);
  ASSERT_TRUE(s3);
  EXPECT_NE(*s3, nullptr);
}

TEST(DaemonWiringTest, DefaultDBPathFollowsHome) {
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(defaultDBPath(), "/home/someone/.tolvenar/transfers.db");
  // Lies over the first override until the test ends. An empty HOME gives a path relative to the
  // working directory rather than one that starts at the root.
  ScopedEnv no_home("HOME", "");
  EXPECT_EQ(defaultDBPath(), ".tolvenar/transfers.db");
}

}  // namespace
}  // namespace tv::daemon
