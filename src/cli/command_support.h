// What the command front-ends share: flag parsing with their exit rules, the
// backend URL of the data commands, the report of unusable credentials, the
// scope of their platform calls, and the check of standard output.

#ifndef TOLVENAR_CLI_COMMAND_SUPPORT_H_
#define TOLVENAR_CLI_COMMAND_SUPPORT_H_

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/credentials.h"
#include "core/context.h"
#include "core/error.h"
#include "core/flags.h"

namespace tv::cli {

// Parses `args` with `flags` (which must be in kContinue mode). Returns the
// exit status when the command must end here: helpShown() after a help flag,
// 2 after a rejected flag (the parser has written its message and the usage
// to standard error); nullopt when parsing succeeded.
std::optional<int> parseCommandFlags(FlagSet& flags, const std::vector<std::string>& args);

// The backend URL when no `--server` is given to a data command (list,
// upload, download, metadata): the loaded record's URL when the load
// succeeded and it is non-empty, else TOLVENAR_SERVER when non-empty, else
// the built-in URL.
std::string defaultDataServer(const Result<auth::Credentials>& loaded);

// The backend URL that a data command sends its requests to: its `--server`
// value `flag` when that is not empty once normalised, else
// defaultDataServer(loaded); always in the one normalised form
// (NormalizeServerURL), so that "https://h/" asks for "/api/...", not
// "//api/...".
std::string dataServerURL(std::string_view flag, const Result<auth::Credentials>& loaded);

// Reports a credentials record that cannot be used, on standard error: the
// re-authentication line when the chain holds a ReauthRequiredError, "error:
// the stored sign-in cannot be used safely: <why>" when it holds an
// UnsafeCredentialsDirError, else "error: not logged in (<text>)" and the
// hint to sign in; the texts' control characters escaped as failWith does.
// Callers then exit 1.
void printAuthError(const Error& err);

// "error: <text>\n" on standard error, the text's control characters
// escaped (EscapeControls: names and messages from the platform or the store
// in it never reach the terminal raw); returns 1 for the caller's exit.
int failWith(const Error& err);

// The scope of one platform call of a command: it never ends. The call ends
// with its answer, or when the platform is stuck: the HTTP layer's connect
// time-out, or nothing received for http::IdleLimit() (120 s, or what
// TOLVENAR_CALL_TIMEOUT names), never because a working answer takes long.
// Every platform call of the command front-ends takes one, but the sign-in
// flows (which keep their own --timeout), the agent (whose client has its
// own limit) and the download (whose calls end with its SignalScope).
Context platformCall();

// The verdict of a help request, whose usage went to `err` (a command's
// standard error): Ok, or "write standard error: <reason>" when the usage
// could not all be written there. The usage is all that such a request asks
// for, so its loss fails the request, as a lost standard output fails any
// command. Everywhere else a failed standard error changes no status: the
// status is then the only report left of how the run went, and it tells the
// run.
Status usageShown(FILE* err);

// usageShown(stderr) as a help request's exit status: 0, or 1.
int helpShown();

// Ends a scope when SIGINT or SIGTERM arrives, for as long as it lives, and
// with Hangup::kEnds when SIGHUP does too (a terminal that closed, a dropped
// remote session); a write to an output gone with the terminal fails (the
// program ignores SIGPIPE, cli/entry.h) and is reported as such, so the
// process stops in order. The signals are blocked in
// the calling thread (and so in every thread started afterwards) and read
// from a signalfd by a watcher thread; one that arrives before the scope is
// used ends it at once. A SIGHUP that the process was started ignoring
// (nohup) stays ignored. Create it on the main thread before any other
// thread starts.
class SignalScope {
 public:
  enum class Hangup { kKeepsDefault, kEnds };
  explicit SignalScope(const Context& parent, Hangup hangup = Hangup::kKeepsDefault);
  ~SignalScope();
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

  const Context& ctx() const { return ctx_; }

  // The signal that ended the scope, or 0 while none has.
  int Caught() const { return caught_.load(); }

  // Ends the process as the caught signal does by default, so that its
  // caller sees an interrupt rather than a failure: stops the watcher,
  // flushes the standard streams, restores the mask and the actions as the
  // scope found them and that signal's default action, and raises it. Were
  // the process to outlive it, returns 128 + the signal's number as the exit
  // status. Call it on the thread that made the scope, once Caught() is not
  // 0, as the command's last act.
  int EndAsInterrupted();

 private:
  // Stops the watcher and puts the mask back; once.
  void Release();

  Context ctx_;
  CancelFunc cancel_;
  std::atomic<int> caught_{0};
  sigset_t set_;
  sigset_t old_;
  bool released_ = false;
  int sig_fd_ = -1;
  int stop_fd_ = -1;
  std::thread watcher_;
};

// Flushes standard output and reports whether all that was written to it
// got there: "write standard output: <reason>" when a write failed, now or
// earlier (the reason of an earlier one is errno as the command left it,
// else EIO's text).
// The program's dispatch calls it once after every command.
Status finishStandardOutput();

}  // namespace tv::cli

#endif  // TOLVENAR_CLI_COMMAND_SUPPORT_H_
