#include "cli/entry.h"

#include <signal.h>

#include <cstdio>
#include <exception>

#include "cli/command_support.h"
#include "cli/commands.h"
#include "cli/print.h"
#include "cli/program.h"
#include "core/http.h"
#include "core/text.h"

namespace tv::cli {
namespace {

constexpr const char* kLogLevelHelp = "log level: debug, info, warn, error";
constexpr const char* kSocketHelp = R"x(IPC endpoint: unix socket path (POSIX) or \\.\pipe\NAME (Windows))x";

}  // namespace

void printTopLevelUsage(FILE* out) {
  std::fputs("Usage: tolvenar <command> [flags]\n\nCommands:\n", out);
  printCommandTable(out, topLevelCommands());
  std::fputs(
      "\nRun 'tolvenar <command> --help' for command-specific flags.\n\n"
      "Daemon flags (accepted by 'daemon', and by bare flags for compatibility):\n",
      out);
}

void writeUsage(FlagSet& flags, FILE* out) {
  printTopLevelUsage(out);
  flags.SetOutput(out);
  flags.PrintDefaults();
}

namespace {

int DispatchCommand(const std::vector<std::string>& argv, const DaemonRunner& run_daemon) {
  daemon::DaemonOptions options;
  FlagSet flags("tolvenar", ErrorHandling::kExitOnError);
  flags.String(&options.log_level, "log-level", "info", kLogLevelHelp);
  flags.String(&options.socket, "socket", daemon::defaultSocketPath(), kSocketHelp);
  flags.SetUsage([&flags] { writeUsage(flags, stderr); });
  // The parser's verdict (0 for help, 2 for a rejected flag) becomes our
  // return value instead of ending the process; help, shown on standard
  // error, is then helpShown().
  int parse_exit = 2;
  flags.SetExit([&parse_exit](int status) { parse_exit = status; });

  if (argv.size() <= 1) {
    writeUsage(flags, stdout);
    return 0;
  }
  const std::string& first = argv[1];
  if (first == "-h" || first == "--help" || first == "help") {
    writeUsage(flags, stdout);
    return 0;
  }
  if (IsVersionWord(first.c_str())) return runVersionCommand({});
  if (const commandEntry* row = findTopLevelCommand(first); row != nullptr && row->name != "daemon") {
    if (row->run == nullptr) {
      printTo(stderr, "tolvenar: {} is not available in this build\n", first);
      return 1;
    }
    if (row->name != "commands" && row->name != "version") {
      if (Status set = http::ApplyIdleLimitSetting(); !set) return failWith(set.error());
    }
    return row->run(std::vector<std::string>(argv.begin() + 2, argv.end()));
  }

  auto rest = argv.begin() + (first == "daemon" ? 2 : 1);
  if (!flags.Parse(std::vector<std::string>(rest, argv.end()))) return parse_exit == 0 ? helpShown() : parse_exit;
  if (flags.NArg() > 0) {
    printTo(stderr, "tolvenar: unknown command {}\n\n", Quote(flags.Args()[0]));
    writeUsage(flags, stderr);
    return 2;
  }
  if (Status set = http::ApplyIdleLimitSetting(); !set) return failWith(set.error());
  return run_daemon(options);
}

// Tells of an exception that reached the dispatch, on standard error; never
// throws, whatever the stream or the memory left.
void ReportThrown(const char* what) noexcept {
  try {
    printTo(stderr, "error: {}\n", EscapeControls(what));
  } catch (...) {
    std::fputs("error: unexpected failure\n", stderr);
  }
}

}  // namespace

int Dispatch(const std::vector<std::string>& argv, const DaemonRunner& run_daemon) {
  // Errors are values; whatever is thrown all the same ends here as a failed
  // command, not by std::terminate (an abort and a core file).
  int status = 1;
  try {
    status = DispatchCommand(argv, run_daemon);
  } catch (const std::exception& e) {
    ReportThrown(e.what());
  } catch (...) {
    ReportThrown("unexpected failure");
  }
  if (Status written = finishStandardOutput(); !written) {
    printTo(stderr, "error: {}\n", written.error().Message());
    return status == 0 ? 1 : status;
  }
  return status;
}

int Main(int argc, char** argv) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  std::vector<std::string> args;
  if (argc <= 0 || argv == nullptr) {
    args.emplace_back("tolvenar");
  } else {
    args.assign(argv, argv + argc);
  }
  return Dispatch(args, daemon::RunDaemon);
}

}  // namespace tv::cli
