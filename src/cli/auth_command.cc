// The `auth` group: sign in (browser or device grant), sign out, and show
// the stored sign-in. The only place where the command line writes the
// credentials record.

#include <chrono>
#include <iostream>

#include <fmt/format.h>

#include "api/catalogue.h"
#include "auth/browser_login.h"
#include "auth/credentials.h"
#include "auth/device_login.h"
#include "cli/command_support.h"
#include "cli/commands.h"
#include "cli/frontends.h"
#include "cli/print.h"
#include "core/context.h"
#include "core/env.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace tv::cli {
namespace {

// Parses the words after `tolvenar auth` and turns them into sign-in state: runAuthCommand picks a
// handler by the first word, and each handler parses its own flags and returns the process's exit
// status. Login, logout and status share nothing in memory; the stored credentials record is their
// only link. Login creates it, logout deletes it, and status reads it, writing it back only to add
// a missing e-mail.
constexpr std::string_view kDefaultClientID = "tolvenar-cli";
// Goes to the device grant only; auth::Login is given no scope.
constexpr std::string_view kDeviceScope = "read write openid";

// Relies on "auth" being in the top-level command table, since the result of the look-up is
// dereferenced directly.
void authUsage() {
  std::fputs("Usage: tolvenar auth <subcommand> [flags]\n\nSubcommands:\n", stderr);
  printCommandTable(stderr, findTopLevelCommand("auth")->sub);
  std::fputs("\nRun 'tolvenar auth <subcommand> --help' for details.\n", stderr);
}

int runAuthLogin(const std::vector<std::string>& args) {
  FlagSet flags("auth login", ErrorHandling::kContinue);
  std::string server, client_id;
  std::chrono::nanoseconds timeout{};
  bool device = false;
  // The environment supplies the flag's default, so -server beats TOLVENAR_SERVER, which beats
  // kDefaultServerURL.
  flags.String(&server, "server", EnvOrDefault("TOLVENAR_SERVER", kDefaultServerURL),
               "Base URL of the Tolvenar backend (for local development: http://localhost:8080)");
  flags.String(&client_id, "client-id", EnvOrDefault("TOLVENAR_CLIENT_ID", kDefaultClientID), "OAuth2 client ID");
  flags.Duration(&timeout, "timeout", std::chrono::minutes(5), "How long to wait for the browser callback");
  flags.Bool(&device, "device", false,
             "Use Device Authorization Grant (RFC 8628) \u2014 for headless environments without a browser");
  // A value here is the exit status to end with: 2 for a rejected flag, helpShown()'s answer for
  // help. Empty means carry on.
  if (auto exit = parseCommandFlags(flags, args)) return *exit;
  server = ChooseServerURL({server});
  // Refused now rather than after the user has approved the sign-in.
  if (Status st = auth::PrepareCredentialsDir(); !st) return failWith(st.error());

  Result<auth::Credentials> signed_in = device ? auth::DeviceLogin(server, client_id, kDeviceScope, timeout)
                                               : auth::Login(Context(), server, client_id, timeout, std::cout);
  // Login was handed std::cout, while the messages below use stdio; flushing before the failure
  // check keeps the output in order on both paths.
  std::cout.flush();
  if (!signed_in) return failWith(signed_in.error());
  auth::Credentials record = std::move(*signed_in);
  // Stored with the tokens because later commands need them: status asks this server for the
  // e-mail, and agent prefers it to TOLVENAR_SERVER.
  record.server_url = server;
  record.client_id = client_id;
  if (Status saved = auth::SaveCredentials(Context(), record); !saved) {
    printTo(stderr, "error saving credentials: {}\n", EscapeControls(saved.error().Message()));
    return 1;
  }
  // The sign-in is kept from here on: an e-mail look-up that fails, or that
  // the user cuts short, costs only the name in the greeting.
  if (record.user_email.empty()) {
    // An empty answer counts as no answer. The second save's result is dropped because the first
    // already holds the tokens.
    auto email = api::FetchEmail(platformCall(), server, record.access_token);
    if (email && !email->empty()) {
      record.user_email = *email;
      (void)auth::SaveCredentials(Context(), record);
    }
  }
  if (!record.user_email.empty()) {
    printTo(stdout, "Logged in as {}\n", EscapeControls(record.user_email));
  } else {
    std::fputs("Logged in successfully.\n", stdout);
  }
  return 0;
}

int runAuthLogout(const std::vector<std::string>& args) {
  FlagSet flags("auth logout", ErrorHandling::kContinue);
  if (auto exit = parseCommandFlags(flags, args)) return *exit;
  if (Status st = auth::DeleteCredentials(Context()); !st) return failWith(st.error());
  std::fputs("Logged out.\n", stdout);
  // Removed from a directory that others may write to: the next sign-in
  // will refuse it until its mode is fixed.
  if (Status dir = auth::CheckCredentialsDir(); !dir) {
    printTo(stderr, "warning: {}; fix its mode (chmod go-w {}) before you sign in again\n", dir.error().Message(),
            auth::CredentialsFilePath().parent_path().string());
  }
  return 0;
}

// Answers 0 whenever a record can be loaded, even an expired one; scripts cannot tell expiry from
// the exit status.
int runAuthStatus(const std::vector<std::string>& args) {
  FlagSet flags("auth status", ErrorHandling::kContinue);
  if (auto exit = parseCommandFlags(flags, args)) return *exit;
  auto loaded = auth::LoadCredentials(Context());
  if (!loaded) {
    // An unsafe directory does not mean there is no sign-in, so printAuthError words it instead of
    // "Not logged in".
    if (As<auth::UnsafeCredentialsDirError>(loaded.error()) != nullptr) {
      printAuthError(loaded.error());
    } else {
      printTo(stderr, "Not logged in: {}\n", EscapeControls(loaded.error().Message()));
    }
    return 1;
  }
  auth::Credentials record = std::move(*loaded);
  // Judged by the local clock alone, without asking the server. The comparison is strict: a token
  // expiring at 12:00:00 is still valid at that instant and expired just after it.
  const bool expired = Time::Now() > record.expires_at;
  // The look-up needs a live token and a known server. A found address is saved, so later runs can
  // skip the request; a failure just prints "(unknown)".
  if (record.user_email.empty() && !expired && !record.server_url.empty()) {
    auto email = api::FetchEmail(platformCall(), record.server_url, record.access_token);
    if (email && !email->empty()) {
      record.user_email = *email;
      (void)auth::SaveCredentials(Context(), record);
    }
  }
  printTo(stdout, "User:      {}\n", record.user_email.empty() ? "(unknown)" : EscapeControls(record.user_email));
  printTo(stdout, "Token:     {}\n", expired ? "EXPIRED" : "valid");
  printTo(stdout, "Expires:   {}\n", FormatRFC1123Zone(record.expires_at));
  // Tells only that a refresh token exists; its text is never printed.
  if (!record.refresh_token.empty()) std::fputs("Refresh:   present\n", stdout);
  if (!record.server_url.empty()) {
    printTo(stdout, "Server:    {}\n", record.server_url);
  } else {
    std::fputs("Server:    (not stored \u2014 re-run 'tolvenar auth login' to set)\n", stdout);
  }
  return 0;
}

}  // namespace

int runAuthCommand(const std::vector<std::string>& args) {
  // Usage without a subcommand is an error (1), whereas requested help returns helpShown(). This
  // return also keeps args[0] and begin() + 1 below within bounds.
  if (args.empty()) {
    authUsage();
    return 1;
  }
  const std::string& word = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Only the first word is compared, so `auth login --help` gets past this and reaches login's own
  // flag parser.
  if (word == "-h" || word == "help" || word == "--help") {
    authUsage();
    return helpShown();
  }
  if (word == "login") return runAuthLogin(rest);
  if (word == "logout") return runAuthLogout(rest);
  if (word == "status") return runAuthStatus(rest);
  if (word == "commands") return runGroupCommands("auth", rest);
  printTo(stderr, "unknown auth subcommand {}\n\n", Quote(word));
  authUsage();
  return 1;
}

}  // namespace tv::cli
