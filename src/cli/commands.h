// The command tables and the `commands` listings.
//
// One top-level table names every command of the program in listing order;
// the auth, envelope, watermark and metadata rows carry a sub-table of their
// subcommands. The tables feed the usage texts and the `commands` command and
// subcommands; they are for display only: dispatch compares the bare command
// words itself.

#ifndef TOLVENAR_CLI_COMMANDS_H_
#define TOLVENAR_CLI_COMMANDS_H_

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tv::cli {

// One row of a command table. `name` is a word, or a word with an argument
// placeholder ("info <file>"); `sub` is empty for rows without subcommands.
// Only one level of nesting is used.
struct commandEntry {
  std::string_view name;
  std::string_view summary;
  std::span<const commandEntry> sub;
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
