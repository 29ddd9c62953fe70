/*
 * Keeps the program's commands in constant tables and prints listings from them. The top-level
 * rows pair a command word with its front-end and, for groups, a span over a subcommand table, so
 * dispatch, usage texts and listings read the same data. The printing functions first measure the
 * names, then write the rows through one shared padding helper. Write failures are not checked
 * here; the flush at the end of Dispatch reports those on standard output.
 */
#include "cli/commands.h"

#include <algorithm>
#include <array>

#include "cli/envelope_command.h"
#include "cli/print.h"
#include "cli/watermark_command.h"
#include "core/text.h"
#include "core/version.h"

namespace tv::cli {
namespace {

// The array size is written by hand: one row too many fails to compile, but one too few leaves a
// value-initialised row that would be listed with an empty name. Sub-rows name no front-end, so
// their run stays null.
constexpr std::array<commandEntry, 4> kAuthCommands{{
    {"login", "Authenticate via browser (or --device for headless) and store credentials", {}},
    {"logout", "Remove stored credentials", {}},
    {"status", "Show the current authenticated identity", {}},
    {"commands", "List the auth subcommands and what they do", {}},
}};

constexpr std::array<commandEntry, 4> kEnvelopeCommands{{
    {"info <file>", "Verify and print the signed audit header (no auth required)", {}},
    {"verify <file>", "Verify signature, framing, signed chunk count, and size", {}},
    {"extract <file>", "Request an audited key and extract authenticated plaintext", {}},
    {"commands", "List the envelope subcommands and what they do", {}},
}};

constexpr std::array<commandEntry, 4> kWatermarkCommands{{
    {"info", "Print the signed watermark header (mark, record id, assets).", {}},
    {"verify", "Full offline check: signature + All-Or-Nothing recovery. Reports OK, TAMPERED, or FORGED.", {}},
    {"recover", "Reconstruct the payload to a directory, or fail 'unrecoverable'.", {}},
    {"commands", "List the watermark subcommands and what they do", {}},
}};

constexpr std::array<commandEntry, 3> kMetadataCommands{{
    {"get", "Print an asset's current metadata as JSON", {}},
    {"set", "Update an asset's metadata fields from a JSON file", {}},
    {"commands", "List the metadata subcommands and what they do", {}},
}};

// Row order is listing order. The spans point into the arrays above, which must therefore be
// defined first and have static storage. The null front-end of "daemon" is never called, because
// the dispatch excludes that name before it looks at run.
constexpr std::array<commandEntry, 11> kTopLevelCommands{{
    {"auth", "Manage authentication credentials", kAuthCommands, runAuthCommand},
    {"download", "Download asset files to a local directory", {}, runDownloadCommand},
    {"envelope", "Inspect, verify, or extract encrypted download envelopes", kEnvelopeCommands, runEnvelopeCommand},
    {"watermark", "Inspect, verify, or recover watermarked (.twm) downloads", kWatermarkCommands, runWatermarkCommand},
    {"upload", "Upload a file and create/upsert an asset", {}, runUploadCommand},
    {"metadata", "Get or update asset metadata fields", kMetadataCommands, runMetadataCommand},
    {"list", "List projects, collections, or assets with their UUIDs", {}, runListCommand},
    {"agent", "Run as an agent: poll for web-initiated transfers and execute them", {}, runAgentCommand},
    {"daemon", "Run the transfer daemon (IPC socket server)", {}, nullptr},
    {"version", "Print the version and exit", {}, runVersionCommand},
    {"commands", "List all commands and what they do", {}, runCommandsCommand},
}};

// "<field padded with spaces to width bytes>  <summary>\n".
void PrintRow(FILE* out, std::string_view field, size_t width, std::string_view summary) {
  std::string line(field);
  // The size test also guards the unsigned subtraction, which would wrap to a huge count for a
  // field longer than width; such a field is printed whole and pushes its summary right.
  if (line.size() < width) line.append(width - line.size(), ' ');
  line += "  ";
  line += summary;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), out);
}

// False when `args` is empty or a lone help word; otherwise true, with the
// words joined by single spaces in *joined for the refusal message.
bool RefuseArgs(const std::vector<std::string>& args, std::string* joined) {
  // Only a lone help word passes: "help" is accepted, while "help x" is refused and reported as
  // "help x". *joined is left untouched when nothing is refused.
  if (args.empty() || (args.size() == 1 && isHelpArg(args[0]))) return false;
  *joined = Join(args, " ");
  return true;
}

}  // namespace

std::span<const commandEntry> topLevelCommands() { return kTopLevelCommands; }

// The pointer refers to a static row, so callers may keep it and must not free it.
const commandEntry* findTopLevelCommand(std::string_view name) {
  for (const commandEntry& e : kTopLevelCommands) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

bool isHelpArg(std::string_view word) { return word == "-h" || word == "--help" || word == "help"; }

void printCommandTable(FILE* out, std::span<const commandEntry> table) {
  size_t width = 0;
  for (const commandEntry& e : table) width = std::max(width, e.name.size());
  // The measured width leaves out the indent, so 2 is added for it: with "commands" (8 bytes) as
  // the longest name, fields are padded to 10 and summaries start after 12 bytes.
  for (const commandEntry& e : table) PrintRow(out, fmt::format("  {}", e.name), width + 2, e.summary);
}

void printCommandTree(FILE* out, std::span<const commandEntry> table) {
  size_t width = 0;
  for (const commandEntry& e : table) {
    width = std::max(width, e.name.size() + 2);
    for (const commandEntry& s : e.sub) width = std::max(width, s.name.size() + 4);
  }
  for (const commandEntry& e : table) {
    PrintRow(out, fmt::format("  {}", e.name), width, e.summary);
    for (const commandEntry& s : e.sub) PrintRow(out, fmt::format("    {}", s.name), width, s.summary);
  }
}

int runVersionCommand(const std::vector<std::string>&) {
  printTo(stdout, "{}\n", kVersion);
  return 0;
}

int runCommandsCommand(const std::vector<std::string>& args) {
  if (std::string joined; RefuseArgs(args, &joined)) {
    printTo(stderr, "tolvenar: 'commands' takes no arguments (got {})\n", Quote(joined));
    return 2;
  }
  std::fputs("Commands:\n", stdout);
  printCommandTree(stdout, kTopLevelCommands);
  std::fputs("\nRun 'tolvenar <command> --help' for command-specific flags.\n", stdout);
  return 0;
}

Status executeGroupCommands(std::string_view group, const std::vector<std::string>& args, FILE* out) {
  // Both checks come before the first write, so a failure leaves the output untouched. Surplus
  // words are refused first, even when the group is unknown.
  if (std::string joined; RefuseArgs(args, &joined)) {
    return Fail(Errorf("'tolvenar {} commands' takes no arguments (got {})", group, Quote(joined)));
  }
  const commandEntry* row = findTopLevelCommand(group);
  // A top-level command without subcommands, such as "download", gets the same error as an unknown
  // name.
  if (row == nullptr || row->sub.empty()) return Fail(Errorf("no subcommand table for {}", Quote(group)));
  printTo(out, "Subcommands of 'tolvenar {}' ({}):\n", row->name, row->summary);
  printCommandTable(out, row->sub);
  printTo(out, "\nRun 'tolvenar {} <subcommand> --help' for details.\n", row->name);
  return Ok();
}

int runGroupCommands(std::string_view group, const std::vector<std::string>& args) {
  if (Status st = executeGroupCommands(group, args, stdout); !st) {
    printTo(stderr, "error: {}\n", st.error().Message());
    // Refused words give status 1 here, whereas the top-level listing returns 2 for them.
    return 1;
  }
  return 0;
}

}  // namespace tv::cli
