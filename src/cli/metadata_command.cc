// The `metadata` group: print an asset's record, or change some of its
// descriptive fields from a JSON patch file; both print the asset record as
// indented JSON.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/assets.h"
#include "auth/credentials.h"
#include "cli/command_support.h"
#include "cli/commands.h"
#include "cli/frontends.h"
#include "cli/list_output.h"
#include "cli/print.h"
#include "core/context.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace tv::cli {
namespace {

// The patch file. A missing key and a null both leave a field absent; any
// other value, "", [] and {} included, makes it present and is sent as read.
struct metadataPatchFile {
  // Presence is carried by the optional and not by the value: {"title": ""} holds an empty string
  // and is sent, while {"title": null} holds nothing.
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> alias;
  std::optional<std::string> record_type;
  std::optional<std::vector<std::string>> tags;
  std::optional<api::JSONObject> metadata;
};
TV_JSON_RECORD(metadataPatchFile, TV_FIELD(title), TV_FIELD(description), TV_FIELD(alias), TV_FIELD(record_type),
               TV_FIELD(tags), TV_FIELD(metadata));

// The table is taken from the group's registered entry, and the lookup is dereferenced untested,
// so the top-level commands must keep an entry named "metadata".
void metadataUsage() {
  std::fputs("Usage: tolvenar metadata <subcommand> [flags]\n\nSubcommands:\n", stderr);
  printCommandTable(stderr, findTopLevelCommand("metadata")->sub);
  std::fputs(
      "\nExamples:\n  tolvenar metadata get --asset <uuid>\n"
      "  tolvenar metadata set --asset <uuid> /path/to/fields.json\n",
      stderr);
}

// What both subcommands work with: the credential load and the two flags.
struct Invocation {
  // Kept as a Result so that a failed load can wait until the flags are parsed: usage, flag errors
  // and a missing --asset are dealt with without a sign-in.
  Result<auth::Credentials> loaded;
  std::string asset_id;
  std::string server;
};

// Loads the credentials, then parses the flags. Returns the exit status when
// the command ends here.
std::optional<int> Prepare(Invocation& inv, FlagSet& flags, const char* usage_text,
                           const std::vector<std::string>& args) {
  // This has to come first, since the default of --server is worked out from the loaded
  // credentials. A failure is only stored here, and the callers report it.
  inv.loaded = auth::LoadAndRefreshCredentials(Context());
  flags.String(&inv.asset_id, "asset", "", "Asset UUID (required)");
  flags.String(&inv.server, "server", defaultDataServer(inv.loaded), "Base URL of the Tolvenar backend");
  flags.SetUsage([&flags, usage_text] {
    std::fputs(usage_text, stderr);
    flags.PrintDefaults();
  });
  if (auto exit = parseCommandFlags(flags, args)) return exit;
  // Parsing has written the flag or its default into inv.server. It is resolved once here, and the
  // requests of both subcommands use the result.
  inv.server = dataServerURL(inv.server, inv.loaded);
  if (inv.asset_id.empty()) {
    std::fputs("error: --asset is required\n", stderr);
    flags.Usage();
    return 1;
  }
  return std::nullopt;
}

int PrintAsset(const api::AssetDetail& asset) {
  // The notes go to standard error, so standard output carries the JSON record alone and can be
  // piped into a parser.
  for (const std::string& field : asset.left_out) {
    printTo(stderr, "note: the asset's {} is left out: it nests deeper than {} levels\n", field, json::kMaxDepth);
  }
  if (Status st = printJSON(stdout, asset); !st) return failWith(st.error());
  return 0;
}

int runMetadataGet(const std::vector<std::string>& args) {
  // The error is a placeholder, since a Result must hold a value or an error; Prepare overwrites
  // it before anything reads it.
  Invocation inv{Fail(Error("not loaded")), "", ""};
  FlagSet flags("metadata get", ErrorHandling::kContinue);
  if (auto exit = Prepare(inv, flags,
                          "Usage: tolvenar metadata get [flags]\n\nPrint current metadata of an asset as JSON.\n\n"
                          "Flags:\n",
                          args)) {
    return *exit;
  }
  // Nothing may dereference inv.loaded before this test, because Prepare returns nullopt even when
  // the load failed.
  if (!inv.loaded) {
    printAuthError(inv.loaded.error());
    return 1;
  }
  auto asset = api::GetAsset(platformCall(), inv.server, inv.loaded->access_token, inv.asset_id);
  if (!asset) return failWith(asset.error());
  return PrintAsset(*asset);
}

// The checks run in a fixed order: flags, path argument, credentials, reading, decoding, then at
// least one field. The PATCH request is sent only when all have passed, so a bad file changes
// nothing on the server.
int runMetadataSet(const std::vector<std::string>& args) {
  Invocation inv{Fail(Error("not loaded")), "", ""};
  FlagSet flags("metadata set", ErrorHandling::kContinue);
  if (auto exit = Prepare(inv, flags,
                          "Usage: tolvenar metadata set [flags] <path.json>\n\n"
                          "Update an asset's metadata fields from a JSON file.  Only fields present in\n"
                          "the file are sent; omitted fields are left unchanged.\n\n"
                          "Accepted fields: title, description, alias, record_type, tags, metadata\n\nFlags:\n",
                          args)) {
    return *exit;
  }
  if (flags.NArg() == 0) {
    std::fputs("error: path to JSON patch file is required\n", stderr);
    flags.Usage();
    return 1;
  }
  if (!inv.loaded) {
    printAuthError(inv.loaded.error());
    return 1;
  }
  auto text = ReadFile(flags.Args()[0]);
  if (!text) {
    printTo(stderr, "error: read patch file: {}\n", text.error().Message());
    return 1;
  }
  auto file = json::Decode<metadataPatchFile>(*text);
  if (!file) {
    printTo(stderr, "error: parse patch file: {}\n", file.error().Message());
    return 1;
  }
  // Tests presence, not content: {"tags": []} passes and sends an empty list, whereas {} or
  // {"alias": null} stops here with no request made. A field added to metadataPatchFile must be
  // added to this test too, or a file holding it alone is refused.
  if (!file->title && !file->description && !file->alias && !file->record_type && !file->tags && !file->metadata) {
    std::fputs(
        "error: patch file contains no recognised fields (title, description, alias, record_type, tags, "
        "metadata)\n",
        stderr);
    return 1;
  }
  // The members are filled by position, so this order must follow the declaration of
  // api::AssetPatch. The first four share one type, and swapping two of them would still compile.
  // The last member has no key in the patch file and stays unset.
  api::AssetPatch patch{file->title, file->description, file->alias, file->record_type,
                        file->tags,  file->metadata,    std::nullopt};
  auto asset = api::PatchAsset(platformCall(), inv.server, inv.loaded->access_token, inv.asset_id, patch);
  if (!asset) return failWith(asset.error());
  return PrintAsset(*asset);
}

}  // namespace

// Help is recognised here only as the first word. In "metadata get --help" the first word is
// "get", so the flag reaches that subcommand's own parser and usage text.
int runMetadataCommand(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    metadataUsage();
    return helpShown();
  }
  const std::string& word = args[0];
  // Drops the subcommand word, so the flag parser starts at the first flag or path.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "get") return runMetadataGet(rest);
  if (word == "set") return runMetadataSet(rest);
  if (word == "commands") return runGroupCommands("metadata", rest);
  printTo(stderr, "error: unknown metadata subcommand {}\n", Quote(word));
  metadataUsage();
  return 1;
}

}  // namespace tv::cli
