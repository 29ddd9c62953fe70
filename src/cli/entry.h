// The program entry: top-level usage, version and command dispatch.
//
// The first argument picks the role: a help word prints the usage, a version
// word the version, a command word runs that command's front-end with the
// words after it. Everything else goes to the daemon flags (`--log-level`,
// `--socket`), optionally behind the word "daemon"; once they are parsed, a
// leftover word is an unknown command (status 2), and no leftover word starts
// the daemon.

#ifndef TOLVENAR_CLI_ENTRY_H_
#define TOLVENAR_CLI_ENTRY_H_

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/flags.h"
#include "daemon/daemon.h"

namespace tv::cli {

// "Usage: tolvenar <command> [flags]", the top-level command table and the
// heading of the daemon flags, on `out`.
void printTopLevelUsage(FILE* out);

// printTopLevelUsage on `out`, then the daemon flags of `flags` as the parser
// lists them; the parser's output is left pointing at `out`.
void writeUsage(FlagSet& flags, FILE* out);

// Starts the daemon with the parsed flag values and returns the exit status.
using DaemonRunner = std::function<int(const daemon::DaemonOptions&)>;

// The whole dispatch over `argv` (program path first), with `run_daemon`
// standing for the daemon start-up. Returns the exit status. Whatever ran,
// standard output is then flushed and checked: when a write to it failed,
// "error: write standard output: <reason>" goes to standard error and a
// status of 0 becomes 1 (every command's output is so checked here, and
// nowhere else). A failed write to standard error changes no status (but a
// help request's, helpShown) and ends nothing: the front-ends write there
// with stdio and printTo (cli/print.h), which never throw. Anything thrown
// all the same ends here: "error: <what>" on standard error, status 1.
int Dispatch(const std::vector<std::string>& argv, const DaemonRunner& run_daemon);

// The program's main: Dispatch with RunDaemon. An empty argument vector is
// taken as the program path alone. SIGPIPE is ignored first, in every role:
// a write to an output that has gone (a pipe whose reader has left, a closed
// terminal or remote session) fails like any other write and is reported as
// one, so the command ends with its own status, never by that signal.
int Main(int argc, char** argv);

}  // namespace tv::cli

#endif  // TOLVENAR_CLI_ENTRY_H_
