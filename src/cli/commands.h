// The command tables and the `commands` listings.
//
// One top-level table names every command of the program in listing order,
// with the front-end each command word runs; the auth, envelope, watermark
// and metadata rows carry a sub-table of their subcommands. The tables feed
// the usage texts, the `commands` command and subcommands, and the dispatch
// of the program entry.

#ifndef TOLVENAR_CLI_COMMANDS_H_
#define TOLVENAR_CLI_COMMANDS_H_

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/frontends.h"
#include "core/error.h"

namespace tv::cli {

// One row of a command table. `name` is a word, or a word with an argument
// placeholder ("info <file>"); `sub` is empty for rows without subcommands.
// Only one level of nesting is used. `run` is the front-end of a top-level
// command word; it is null for sub-rows, for "daemon" (the entry parses the
// daemon flags itself) and for a command that this build does not carry yet,
// which stays listed and is reported as not available.
struct commandEntry {
  std::string_view name;
  std::string_view summary;
  std::span<const commandEntry> sub;
  FrontEnd run = nullptr;
};

// The top-level table, in listing order. Static and read-only.
std::span<const commandEntry> topLevelCommands();

// The first top-level row whose name equals `name` exactly, or nullptr.
const commandEntry* findTopLevelCommand(std::string_view name);

// True exactly for "-h", "--help" and "help".
bool isHelpArg(std::string_view word);

// A flat table: "  <name padded to the longest name>  <summary>\n" per row.
// Widths are counted in bytes.
void printCommandTable(FILE* out, std::span<const commandEntry> table);

// A table with each row's sub-table below it: every row is
// "<indent+name padded>  <summary>\n", indented by two spaces for rows and
// four for sub-rows; the width fits the longest indented name.
void printCommandTree(FILE* out, std::span<const commandEntry> table);

// The `version` command: prints the version and a line end on standard
// output, whatever words follow, and returns 0.
int runVersionCommand(const std::vector<std::string>& args);

// The `commands` command, given the words after it. With no word or one help
// word it prints the command tree on standard output and returns 0; anything
// else is refused on standard error with status 2.
int runCommandsCommand(const std::vector<std::string>& args);

// The `commands` subcommand of `group`, printing to `out`. Accepts no word or
// one help word ("'tolvenar <group> commands' takes no arguments (got "..")"
// otherwise, nothing printed); "no subcommand table for "<group>"" when the
// group has no sub-table.
Status executeGroupCommands(std::string_view group, const std::vector<std::string>& args, FILE* out);

// executeGroupCommands on standard output. Returns the exit status: 0, or 1
// after writing "error: <text>\n" to standard error.
int runGroupCommands(std::string_view group, const std::vector<std::string>& args);

}  // namespace tv::cli

#endif  // TOLVENAR_CLI_COMMANDS_H_
