// `tolvenar upload`: creates (or finds) an asset from a metadata file, places
// it in a collection and, when a file is named, uploads that file in the
// foreground as the asset's new content version, then reports the final
// progress and completes the server transfer.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/assets.h"
#include "api/transfers.h"
#include "api/upload_rollback.h"
#include "auth/credentials.h"
#include "cli/command_support.h"
#include "cli/frontends.h"
#include "cli/print.h"
#include "cli/progress.h"
#include "core/context.h"
#include "core/files.h"
#include "core/http.h"
#include "core/json.h"
#include "core/text.h"
#include "download/download.h"
#include "upload/upload.h"

namespace tv::cli {
namespace {

constexpr const char* kUploadUsage =
    "Usage: tolvenar upload [flags]\n"
    "\n"
    "Upsert an Asset with the supplied metadata, optionally upload a file.\n"
    "\n"
    "When --file is omitted the asset is created as a metadata-only placeholder:\n"
    "no AssetContent is created and no upload is performed.\n"
    "\n"
    "Flags:\n";

// The --metadata file; other keys are ignored.
struct metadataFile {
  std::string title;
  std::string description;
  std::string alias;
  std::optional<std::string> record_type;  // absent and null both leave it out
  std::vector<std::string> tags;
  api::JSONObject metadata;
  std::string owner_type;
  std::string owner_id;
};
TV_JSON_RECORD(metadataFile, TV_FIELD(title), TV_FIELD(description), TV_FIELD(alias), TV_FIELD(record_type),
               TV_FIELD(tags), TV_FIELD(metadata), TV_FIELD(owner_type), TV_FIELD(owner_id));

// The last element of a path ("." for an empty one), as the object name.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// How the last two calls of an upload ended.
struct Finalized {
  Status status;
  // The completion was sent (its outcome is `status`).
  bool completion_sent = false;
};

// The last two calls of an upload, with a record loaded afresh so that a
// token that expired during a long upload does not fail them. The server URL
// is the one the command resolved.
Finalized finalizeUploadTransfer(const std::string& server, const std::string& transfer_id,
                                 const api::CompletedFile& file) {
  auto fresh = auth::LoadAndRefreshCredentials(Context());
  if (!fresh) return {Fail(Wrap(fresh.error(), "refresh credentials for upload completion"))};
  if (Status st =
          api::UpdateUploadProgress(platformCall(), server, fresh->access_token, transfer_id, file.size, {file});
      !st) {
    return {Fail(Wrap(st.error(), "report final upload progress"))};
  }
  return {api::CompleteTransfer(platformCall(), server, fresh->access_token, transfer_id), true};
}

void usageError(const char* line, FlagSet& flags) {
  printTo(stderr, "error: {}\n", line);
  flags.Usage();
}

}  // namespace

int runUploadCommand(const std::vector<std::string>& args) {
  auto loaded = auth::LoadAndRefreshCredentials(Context());

  FlagSet flags("upload", ErrorHandling::kContinue);
  std::string project, collection, file, metadata_path, server, allocation;
  flags.String(&project, "project", "", "Project UUID (required if --metadata does not supply owner_id)");
  flags.String(&collection, "collection", "", "Collection UUID to place the asset in (required)");
  flags.String(&file, "file", "", "Local file to upload (optional; omit for metadata-only placeholder)");
  flags.String(&metadata_path, "metadata", "", "Path to a JSON file with asset metadata (required)");
  flags.String(&server, "server", defaultDataServer(loaded), "Base URL of the tolvenar backend");
  flags.String(&allocation, "allocation-id", "",
               "Allocation UUID to use for storage (defaults to project's default allocation)");
  flags.SetUsage([&flags] {
    std::fputs(kUploadUsage, stderr);
    flags.PrintDefaults();
  });
  if (auto exit = parseCommandFlags(flags, args)) return *exit;
  server = dataServerURL(server, loaded);
  if (flags.NArg() > 0) {
    printTo(stderr,
            "error: unexpected argument {}: upload has no subcommands; run 'tolvenar upload --help' for flags\n",
            Quote(flags.Args()[0]));
    return 2;
  }
  if (collection.empty()) {
    usageError("--collection is required", flags);
    return 1;
  }
  if (metadata_path.empty()) {
    usageError("--metadata is required", flags);
    return 1;
  }
  if (!loaded) {
    printAuthError(loaded.error());
    return 1;
  }
  const std::string token = loaded->access_token;

  auto text = ReadFile(metadata_path);
  if (!text) {
    printTo(stderr, "error: read metadata file: {}\n", EscapeControls(text.error().Message()));
    return 1;
  }
  auto meta = json::Decode<metadataFile>(*text);
  if (!meta) {
    printTo(stderr, "error: parse metadata file: {}\n", EscapeControls(meta.error().Message()));
    return 1;
  }
  if (!project.empty()) {
    meta->owner_type = "project";
    meta->owner_id = project;
  }
  if (meta->owner_type.empty() || meta->owner_id.empty()) {
    std::fputs("error: owner_type and owner_id must be set in the metadata file or via --project\n", stderr);
    return 1;
  }
  if (meta->title.empty()) {
    std::fputs("error: metadata file must include a non-empty 'title' field\n", stderr);
    return 1;
  }

  // A file that one upload cannot hold is refused before the platform makes
  // anything for it.
  if (struct stat early; !file.empty() && ::stat(file.c_str(), &early) == 0) {
    if (Status st = upload::CheckFileSize(BaseName(file), early.st_size); !st) {
      printTo(stderr, "error: {}\n", EscapeControls(st.error().Message()));
      return 1;
    }
  }

  printTo(stdout, "Creating asset {}\u2026\n", Quote(meta->title));
  api::AssetMetadata request{meta->title,    meta->description, meta->alias,    meta->record_type, meta->tags,
                             meta->metadata, meta->owner_type,  meta->owner_id, collection};
  auto asset = api::UpsertAsset(platformCall(), server, token, request);
  if (!asset) {
    printTo(stderr, "error: create asset: {}\n", EscapeControls(asset.error().Message()));
    return 1;
  }
  printTo(stdout, "{}: {}\n", asset->created ? "Asset created" : "Asset already exists", EscapeControls(asset->id));
  if (file.empty()) {
    std::fputs("No --file provided; metadata-only placeholder created.\n", stdout);
    return 0;
  }

  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    Error err = Error::Make<PathError>("stat", file, errno);
    printTo(stderr, "error: stat file: {}\n", EscapeControls(err.Message()));
    return 1;
  }
  const std::string name = BaseName(file);
  const int64_t size = st.st_size;

  printTo(stdout, "Creating content record for {} ({})\u2026\n", Shown(name), download::HumanSize(size));
  auto content = api::CreateAssetContent(platformCall(), server, token, asset->id, {{name, size, ""}}, allocation);
  if (!content) {
    api::discardAssetAfterFailedUpload(platformCall(), server, token, asset->id, asset->created, "", content.error());
    printTo(stderr, "error: create asset content: {}\n", EscapeControls(content.error().Message()));
    return 1;
  }
  std::fputs("Requesting upload credentials\u2026\n", stdout);
  std::fflush(stdout);
  auto session = api::InitiateUpload(platformCall(), server, token, content->id, std::vector<std::string>{name});
  if (!session) {
    // The rollback leaves an asset whose session call went unanswered: the
    // platform may have made the session.
    api::discardAssetAfterFailedUpload(platformCall(), server, token, asset->id, asset->created, content->id,
                                       session.error());
    printTo(stderr, "error: initiate upload: {}\n", EscapeControls(session.error().Message()));
    if (asset->created && http::AnswerMissing(session.error())) {
      printTo(stderr, "warning: asset {} is kept: the platform may have opened its transfer session\n",
              EscapeControls(asset->id));
    }
    return 1;
  }
  printTo(stdout, "Uploading {}\u2026\n", Shown(name));
  std::fflush(stdout);

  const bool terminal = isTerminal();
  const auto start = std::chrono::steady_clock::now();
  upload::Options options;
  options.session = *session;
  options.file_path = file;
  // The content record declared `size`: a file that is another size by the
  // time it is opened is refused before any byte is sent.
  options.check_declared_size = true;
  options.declared_size = size;
  auto progress = [terminal](int64_t done, int64_t total, double rate) { reportProgress(done, total, terminal, rate); };
  auto sent = upload::Run(Context(), progress, options);
  if (sent && sent->bytes != size) {
    sent =
        Fail(Errorf("{} changed during the upload: {} bytes were read but {} were declared", file, sent->bytes, size));
  }
  if (!sent) {
    (void)api::UpdateProgress(platformCall(), server, token, session->transfer_id, 0);
    printTo(stderr, "\nerror: upload failed: {}\n", EscapeControls(sent.error().Message()));
    return 1;
  }
  // The bytes that were read and checksummed, which equal the declared size.
  const api::CompletedFile done{name, sent->bytes, sent->checksum};
  if (Finalized fin = finalizeUploadTransfer(server, session->transfer_id, done); !fin.status) {
    const Error& err = fin.status.error();
    if (fin.completion_sent && http::AnswerMissing(err)) {
      // Every byte is stored and the platform may well have completed the
      // transfer: the user looks before sending it all again.
      printTo(stderr,
              "\nerror: upload completion unconfirmed: every byte of {} is stored and the completion was sent, "
              "but {}\n  Asset ID    : {}\n  Transfer ID : {}\nLook at the asset before uploading it again.\n",
              Shown(name), EscapeControls(err.Message()), EscapeControls(asset->id),
              EscapeControls(session->transfer_id));
      return 1;
    }
    printTo(stderr, "\nerror: upload could not be completed: {}\n", EscapeControls(err.Message()));
    return 1;
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double avg = elapsed > 0 ? static_cast<double>(done.size) / elapsed : 0;
  if (terminal) std::fputs("\n", stdout);
  std::fputs("Upload complete\n", stdout);
  printTo(stdout, "  Asset ID    : {}\n", EscapeControls(asset->id));
  printTo(stdout, "  Transfer ID : {}\n", EscapeControls(session->transfer_id));
  printTo(stdout, "  File        : {}  ({})\n", Shown(name), download::HumanSize(done.size));
  printTo(stdout, "  Duration    : {:.3f} s\n", elapsed);
  printTo(stdout, "  Avg rate    : {}/s\n", download::HumanSize(static_cast<int64_t>(std::min(avg, 9e18))));
  return 0;
}

}  // namespace tv::cli
