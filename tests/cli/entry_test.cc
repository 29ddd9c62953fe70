/*
 * Checks how the tolvenar command line picks a command, at two levels. The EntryBinaryTest cases
 * start the built binary through RunTolvenar or RunProcess and compare exit code, standard output
 * and standard error, so they see what a shell user sees. The DispatchTest cases call Dispatch in
 * this process with a callback in place of the daemon start-up, and the last groups call the
 * listing and lookup functions directly, taking their output through a FILE*. Usage and listing
 * texts are spelled out here in full, so a change to a command, its summary or the column widths
 * has to be made here too.
 */
#include "cli/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli_harness.h"
#include "core/version.h"
#include "daemon/daemon.h"
#include "support/run_process.h"
#include "support/temp_env.h"

namespace tv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Stops inside the quoted default of -socket, because that path depends on the machine and on
// TMPDIR. TopLevelUsageText appends the path and the closing quote, bracket and newline.
constexpr const char* kTopUsage =
    "Usage: tolvenar <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  auth       Manage authentication credentials\n"
    "  download   Download asset files to a local directory\n"
    "  envelope   Inspect, verify, or extract encrypted download envelopes\n"
    "  watermark  Inspect, verify, or recover watermarked (.twm) downloads\n"
    "  upload     Upload a file and create/upsert an asset\n"
    "  metadata   Get or update asset metadata fields\n"
    "  list       List projects, collections, or assets with their UUIDs\n"
    "  agent      Run as an agent: poll for web-initiated transfers and execute them\n"
    "  daemon     Run the transfer daemon (IPC socket server)\n"
    "  version    Print the version and exit\n"
    "  commands   List all commands and what they do\n"
    "\n"
    "Run 'tolvenar <command> --help' for command-specific flags.\n"
    "\n"
    "Daemon flags (accepted by 'daemon', and by bare flags for compatibility):\n"
    "  -log-level string\n"
    "    \tlog level: debug, info, warn, error (default \"info\")\n"
    "  -socket string\n"
    "    \tIPC endpoint: unix socket path (POSIX) or \\\\.\\pipe\\NAME (Windows) (default \"";

constexpr const char* kCommandTree =
    "Commands:\n"
    "  auth              Manage authentication credentials\n"
    "    login           Authenticate via browser (or --device for headless) and store credentials\n"
    "    logout          Remove stored credentials\n"
    "    status          Show the current authenticated identity\n"
    "    commands        List the auth subcommands and what they do\n"
    "  download          Download asset files to a local directory\n"
    "  envelope          Inspect, verify, or extract encrypted download envelopes\n"
    "    info <file>     Verify and print the signed audit header (no auth required)\n"
    "    verify <file>   Verify signature, framing, signed chunk count, and size\n"
    "    extract <file>  Request an audited key and extract authenticated plaintext\n"
    "    commands        List the envelope subcommands and what they do\n"
    "  watermark         Inspect, verify, or recover watermarked (.twm) downloads\n"
    "    info            Print the signed watermark header (mark, record id, assets).\n"
    "    verify          Full offline check: signature + All-Or-Nothing recovery. Reports OK, TAMPERED, or "
    "FORGED.\n"
    "    recover         Reconstruct the payload to a directory, or fail 'unrecoverable'.\n"
    "    commands        List the watermark subcommands and what they do\n"
    "  upload            Upload a file and create/upsert an asset\n"
    "  metadata          Get or update asset metadata fields\n"
    "    get             Print an asset's current metadata as JSON\n"
    "    set             Update an asset's metadata fields from a JSON file\n"
    "    commands        List the metadata subcommands and what they do\n"
    "  list              List projects, collections, or assets with their UUIDs\n"
    "  agent             Run as an agent: poll for web-initiated transfers and execute them\n"
    "  daemon            Run the transfer daemon (IPC socket server)\n"
    "  version           Print the version and exit\n"
    "  commands          List all commands and what they do\n"
    "\n"
    "Run 'tolvenar <command> --help' for command-specific flags.\n";

// Tells which default socket directory to expect. The binary prefers /run/user/<uid> when it
// exists, and TMPDIR counts only without it, so expectations must branch on this or the tests
// would pass on some machines only.
bool RunUserDirExists() {
  struct stat st;
  return ::stat(("/run/user/" + std::to_string(::getuid())).c_str(), &st) == 0;
}

// Runs the binary with `args` as the words after the program name; `env` holds the variables to
// set, with nullopt for one that is to be unset. The list is taken by value because the binary's
// path is put in front of it.
testing::RunResult RunTolvenar(std::vector<std::string> args,
                               std::map<std::string, std::optional<std::string>> env = {}) {
  args.insert(args.begin(), TV_BINARY_PATH);
  testing::RunOptions options;
  options.env = std::move(env);
  options.timeout = std::chrono::seconds(60);
  auto r = testing::RunProcess(args, options);
  // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in a
  // function that returns a result. The message is evaluated only on failure, so error() is not
  // asked of a successful run.
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  // The failure is already recorded; an empty result lets the caller's own checks go on without
  // dereferencing a missing one.
  if (!r) return {};
  EXPECT_FALSE(r->timed_out);
  return *r;
}

// One command line and what it must give. The two texts are matched as substrings, so a row need
// only name the part that tells its outcome apart.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string out_has;  // must occur in standard output ("" = output must be empty)
  std::string err_has;  // must occur in standard error ("" = error output must be empty)
};

// Help and version requests end with 0 and usage errors with 2. Each row fills exactly one of the
// two streams, so it also proves that nothing leaks into the other: `--help` as the first word
// answers on standard output, while `daemon -h` answers on standard error.
TEST(EntryBinaryTest, DispatchTable) {
  const std::string usage_head = "Usage: tolvenar <command> [flags]\n";
  // Comes near the end of the usage text, so finding it shows that the flag list was printed and
  // not just the heading.
  const std::string flags_tail = "  -socket string\n";
  const std::string version_line = std::string(kVersion) + "\n";
  const std::vector<Case> cases = {
      {{}, 0, usage_head, ""},
      {{"-h"}, 0, usage_head, ""},
      {{"--help"}, 0, usage_head, ""},
      {{"help", "extra"}, 0, usage_head, ""},
      {{"version"}, 0, version_line, ""},
      {{"version", "extra", "words"}, 0, version_line, ""},
      {{"-v"}, 0, version_line, ""},
      {{"--version"}, 0, version_line, ""},
      {{"commands"}, 0, "Commands:\n  auth  ", ""},
      {{"commands", "--help"}, 0, "Commands:\n  auth  ", ""},
      {{"commands", "-h", "extra"}, 2, "", "tolvenar: 'commands' takes no arguments (got \"-h extra\")\n"},
      {{"commands", "x\ty"}, 2, "", "(got \"x\\ty\")\n"},
      // Met by the parser rather than the first-word table: usage on stderr.
      {{"-help"}, 0, "", usage_head},
      {{"daemon", "-h"}, 0, "", usage_head},
      {{"--log-level", "debug", "--help"}, 0, "", flags_tail},
      {{"Help"}, 2, "", "tolvenar: unknown command \"Help\"\n\n" + usage_head},
      {{""}, 2, "", "tolvenar: unknown command \"\"\n\n"},
      {{"daemon", "daemon"}, 2, "", "tolvenar: unknown command \"daemon\"\n\n"},
      {{"--socket", "/tmp/a.sock", "list"}, 2, "", "tolvenar: unknown command \"list\"\n\n"},
      {{"-x"}, 2, "", "flag provided but not defined: -x\n" + usage_head},
      {{"daemon", "--bogus=1"}, 2, "", "flag provided but not defined: -bogus\n"},
      {{"daemon", "--socket"}, 2, "", "flag needs an argument: -socket\n" + usage_head},
      {{"---socket"}, 2, "", "bad flag syntax: ---socket\n"},
      {{"agent", "--help"}, 0, "", "Usage of agent:\n  -name string\n"},
  };
  for (const Case& c : cases) {
    std::string label = "args:";
    // The brackets keep an empty argument visible: {""} is traced as "args: []", no arguments at
    // all as "args:".
    for (const auto& a : c.args) label += " [" + a + "]";
    SCOPED_TRACE(label);
    testing::RunResult r = RunTolvenar(c.args);
    EXPECT_EQ(r.exit_code, c.status);
    // Emptiness needs its own comparison, because every string contains the empty substring and
    // HasSubstr would accept any output.
    if (c.out_has.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_THAT(r.out, HasSubstr(c.out_has));
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.err_has));
    }
  }
}

TEST(EntryBinaryTest, TopLevelUsageText) {
  // TMPDIR is fixed so that the fallback directory is known whatever environment the test itself
  // runs in.
  testing::RunResult r = RunTolvenar({}, {{"TMPDIR", "/tmp"}});
  const std::string sock = RunUserDirExists() ? "/run/user/" + std::to_string(::getuid()) : "/tmp";
  EXPECT_EQ(r.out, std::string(kTopUsage) + sock + "/tolvenar-transfer.sock\")\n");
  // The same text goes to standard error behind an unknown command.
  testing::RunResult bad = RunTolvenar({"nope"}, {{"TMPDIR", "/tmp"}});
  // Both runs need the same TMPDIR, or the default socket path inside the two usage texts could
  // differ.
  EXPECT_EQ(bad.err, "tolvenar: unknown command \"nope\"\n\n" + r.out);
}

TEST(EntryBinaryTest, CommandTree) {
  testing::RunResult r = RunTolvenar({"commands"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kCommandTree);
}

TEST(EntryBinaryTest, DefaultSocketFollowsTmpdir) {
  // With that directory present the default ignores TMPDIR, and none of the paths below would
  // appear.
  if (RunUserDirExists()) GTEST_SKIP() << "/run/user/<uid> exists on this machine";
  // Unset and empty both fall back to /tmp. Other values are tidied before the file name is added:
  // a trailing slash, a doubled slash and a "." segment go, so "/var//tmp/./y" becomes
  // "/var/tmp/y".
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "/tmp/tolvenar-transfer.sock"},
      {"", "/tmp/tolvenar-transfer.sock"},
      {"/var/tmp/x/", "/var/tmp/x/tolvenar-transfer.sock"},
      {"/var//tmp/./y", "/var/tmp/y/tolvenar-transfer.sock"},
  };
  for (const auto& [tmpdir, want] : cases) {
    SCOPED_TRACE(tmpdir.value_or("<unset>"));
    testing::RunResult r = RunTolvenar({"daemon", "-h"}, {{"TMPDIR", tmpdir}});
    EXPECT_EQ(r.exit_code, 0);
    // Matching from the opening quote to the closing one pins the whole path, so an extra prefix
    // or suffix fails.
    EXPECT_THAT(r.err, HasSubstr("(default \"" + want + "\")\n"));
  }
}

TEST(EntryBinaryTest, AVersionThatCannotBeWrittenFails) {
  // Every write to /dev/full fails with ENOSPC. The word after the script becomes $0, which is how
  // the binary's path gets in without quoting trouble, and exec makes the exit code the binary's
  // own.
  auto r = testing::RunProcess({"/bin/sh", "-c", "exec \"$0\" version >/dev/full", TV_BINARY_PATH});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, 1);
}

// The executable on its own, away from the program library it loads: the
// version words still answer, everything else says what is missing.
TEST(EntryBinaryTest, ExecutableWithoutItsProgramLibrary) {
#ifndef TV_PROGRAM_LIBRARY
  GTEST_SKIP() << "this build links the program into the executable";
#else
  testing::TempDir dir;
  // A fresh directory holding nothing but the copy, so no library lies beside it.
  const std::filesystem::path alone = dir.path() / "tolvenar";
  std::filesystem::copy_file(TV_BINARY_PATH, alone);
  const std::string version_line = std::string(kVersion) + "\n";
  for (const char* word : {"version", "--version", "-v"}) {
    auto r = testing::RunProcess({alone.string(), word});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->exit_code, 0) << word;
    EXPECT_EQ(r->out, version_line) << word;
  }
  // One run with a command and one with no words at all: even the plain usage text needs the
  // library, so both must fail with 1 and leave standard output empty.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"commands"}, std::vector<std::string>{}}) {
    std::vector<std::string> argv = {alone.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing::RunProcess(argv);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_EQ(r->out, "");
    EXPECT_THAT(r->err, StartsWith("tolvenar: cannot load the program library: "));
    // The message must name the path beside the copy, which shows that the library is looked for
    // relative to the executable that was started.
    EXPECT_THAT(r->err, HasSubstr((dir.path() / TV_PROGRAM_LIBRARY).string()));
  }
#endif
}

// The daemon start-up is a parameter of Dispatch, so these see the values it
// would be given without starting one.
TEST(DispatchTest, DaemonFlagsReachTheDaemon) {
  // Three spellings of the same request: bare flags, the daemon word with single dashes and "=",
  // and flags in the other order closed by "--". All must give equal options.
  const std::vector<std::vector<std::string>> argvs = {
      {"tolvenar", "--socket", "/tmp/a.sock", "--log-level", "debug"},
      {"tolvenar", "daemon", "-socket=/tmp/a.sock", "-log-level=debug"},
      {"tolvenar", "--log-level", "debug", "--socket", "/tmp/a.sock", "--"},
  };
  for (const auto& argv : argvs) {
    daemon::DaemonOptions got;
    int calls = 0;
    int status = Dispatch(argv, [&](const daemon::DaemonOptions& o) {
      got = o;
      ++calls;
      // 7 differs from the 0, 1 and 2 that the command line uses itself, so getting it back shows
      // that the callback's status is passed through unchanged.
      return 7;
    });
    EXPECT_EQ(status, 7) << argv[1];
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got.log_level, "debug");
    EXPECT_EQ(got.socket, "/tmp/a.sock");
  }
}

TEST(DispatchTest, DaemonDefaults) {
  // A lone "--" starts the daemon with defaults, whereas no arguments at all print the usage, as
  // DispatchTable checks.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"tolvenar", "daemon"}, std::vector<std::string>{"tolvenar", "--"}}) {
    daemon::DaemonOptions got;
    EXPECT_EQ(Dispatch(argv,
                       [&](const daemon::DaemonOptions& o) {
                         got = o;
                         return 0;
                       }),
              0);
    EXPECT_EQ(got.log_level, "info");
    // Asked of the daemon code rather than written out, since the path varies with the machine and
    // the environment.
    EXPECT_EQ(got.socket, daemon::defaultSocketPath());
  }
}

// Whatever is thrown ends at the dispatch as a failed command, told on
// standard error (its controls escaped), never in std::terminate.
TEST(DispatchTest, WhatIsThrownEndsAsAFailedCommand) {
  // The escape byte must come out as the four visible characters \x1b, so the message cannot drive
  // a terminal. The thrown int is no std::exception and has no text of its own, hence the fixed
  // wording.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { throw std::runtime_error("boom\x1b[2J"); }, "error: boom\\x1b[2J\n"},
      {[] { throw 42; }, "error: unexpected failure\n"},
  };
  for (const auto& [thrower, told] : cases) {
    SCOPED_TRACE(told);
    ::testing::internal::CaptureStderr();
    const int status = Dispatch({"tolvenar", "daemon"}, [&](const daemon::DaemonOptions&) -> int {
      // Throws from inside the callback, so the exception has to pass through Dispatch itself; the
      // return after it only satisfies the signature.
      thrower();
      return 0;
    });
    // Also ends the capture, which each round must do, as GoogleTest allows one capture of
    // standard error at a time.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), told);
    EXPECT_EQ(status, 1);
  }
}

TEST(GroupCommandsTest, Listings) {
  std::string metadata = Capture([](FILE* out) { EXPECT_TRUE(executeGroupCommands("metadata", {}, out)); });
  EXPECT_EQ(metadata,
            "Subcommands of 'tolvenar metadata' (Get or update asset metadata fields):\n"
            "  get       Print an asset's current metadata as JSON\n"
            "  set       Update an asset's metadata fields from a JSON file\n"
            "  commands  List the metadata subcommands and what they do\n"
            "\n"
            "Run 'tolvenar metadata <subcommand> --help' for details.\n");
  // The placeholders count towards the width.
  std::string envelope = Capture([](FILE* out) { EXPECT_TRUE(executeGroupCommands("envelope", {"help"}, out)); });
  EXPECT_THAT(envelope, HasSubstr("\n  info <file>     Verify and print"));
  EXPECT_THAT(envelope, HasSubstr("\n  extract <file>  Request an audited key"));
  EXPECT_THAT(envelope, HasSubstr("\n  commands        List the envelope"));
}

// One help word is accepted as the sole argument, but two are refused, and "-help" is not a help
// word here. "list" is a real command without subcommands and is refused just like an unknown
// name, even when a help word follows.
TEST(GroupCommandsTest, Refusals) {
  struct Refusal {
    std::string group;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Refusal> cases = {
      {"auth", {"extra"}, "'tolvenar auth commands' takes no arguments (got \"extra\")"},
      {"auth", {"-h", "-h"}, "'tolvenar auth commands' takes no arguments (got \"-h -h\")"},
      {"watermark", {"-help"}, "'tolvenar watermark commands' takes no arguments (got \"-help\")"},
      {"list", {}, "no subcommand table for \"list\""},
      {"nosuch", {"--help"}, "no subcommand table for \"nosuch\""},
  };
  for (const Refusal& c : cases) {
    Status st;
    std::string printed = Capture([&](FILE* out) { st = executeGroupCommands(c.group, c.args, out); });
    // Stops here on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(st) << c.group;
    EXPECT_EQ(st.error().Message(), c.error);
    // A refusal must come before the first line is printed, or the caller would see part of a
    // listing followed by an error.
    EXPECT_EQ(printed, "") << c.group;
  }
}

TEST(CommandTableTest, EmptyTableAndUnpaddedLongestName) {
  EXPECT_EQ(Capture([](FILE* out) { printCommandTable(out, {}); }), "");
  // The width comes from the longest name, here 4, plus a gap of 2: "ab" is followed by 4 spaces
  // and "abcd" by the bare gap.
  const commandEntry rows[] = {{"ab", "x", {}}, {"abcd", "y", {}}};
  EXPECT_EQ(Capture([&](FILE* out) { printCommandTable(out, rows); }), "  ab    x\n  abcd  y\n");
}

TEST(CommandTableTest, FindAndHelpWords) {
  ASSERT_NE(findTopLevelCommand("daemon"), nullptr);
  // Names are matched with their case, which is why "Help" is an unknown command in DispatchTable.
  EXPECT_EQ(findTopLevelCommand("Daemon"), nullptr);
  EXPECT_EQ(findTopLevelCommand("info"), nullptr);  // sub-rows are not top-level commands
  for (const char* w : {"-h", "--help", "help"}) EXPECT_TRUE(isHelpArg(w)) << w;
  // "-help" is left to the flag parser, which answers it on standard error; counting it as a help
  // word would move that text to standard output.
  for (const char* w : {"-help", "--h", "Help", ""}) EXPECT_FALSE(isHelpArg(w)) << w;
}

}  // namespace
}  // namespace tv::cli
