// `tolvenar download`: every file of an asset's latest available content
// version into a local directory, in the foreground; complete files are
// skipped and partial ones resumed, also those that SIGINT or SIGTERM
// interrupted. The server transfer is then told the content's size and
// completed.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/assets.h"
#include "api/transfers.h"
#include "auth/credentials.h"
#include "cli/command_support.h"
#include "cli/frontends.h"
#include "core/context.h"
#include "core/text.h"
#include "download/download.h"

namespace tv::cli {

int runDownloadCommand(const std::vector<std::string>& args) {
  // First, before any thread starts: an interrupt ends the transfer as a
  // broken one does, and what arrived is kept, with its record, for the next
  // run to continue. One that comes before the transfer ends it at its start.
  SignalScope signals{Context()};
  auto loaded = auth::LoadAndRefreshCredentials(Context());

  FlagSet flags("download", ErrorHandling::kContinue);
  std::string asset_id, output, server;
  flags.String(&asset_id, "asset", "", "Asset UUID to download (required)");
  flags.String(&output, "output", ".", "Directory to write files into");
  flags.String(&server, "server", defaultDataServer(loaded), "Base URL of the Tolvenar backend");
  flags.SetUsage([&flags] {
    std::fputs(
        "Usage: tolvenar download [flags]\n\n"
        "Download all files from an asset's latest available content into a local directory.\n"
        "Partial downloads are resumed automatically.\n\nFlags:\n",
        stderr);
    flags.PrintDefaults();
  });
  if (auto exit = parseCommandFlags(flags, args)) return *exit;
  server = dataServerURL(server, loaded);
  if (flags.NArg() > 0) {
    fmt::print(stderr,
               "error: unexpected argument {}: download has no subcommands; run 'tolvenar download --help' for "
               "flags\n",
               Quote(flags.Args()[0]));
    return 2;
  }
  if (asset_id.empty()) {
    std::fputs("error: --asset is required\n", stderr);
    flags.Usage();
    return 1;
  }
  if (!loaded) {
    printAuthError(loaded.error());
    return 1;
  }
  const std::string token = loaded->access_token;

  fmt::print(stdout, "Fetching content for asset {}\u2026\n", asset_id);
  std::fflush(stdout);
  auto content = api::GetLatestAssetContent(platformCall(), server, token, asset_id);
  if (!content) return failWith(content.error());
  fmt::print(stdout, "Found {} file(s)  ({} total).\n", content->files.size(),
             download::HumanSize(content->size_bytes));
  std::fputs("Requesting download credentials\u2026\n", stdout);
  std::fflush(stdout);
  auto session = api::InitiateDownload(platformCall(), server, token, content->id);
  if (!session) return failWith(session.error());

  download::Options options{*session, output, stdout};
  download::Outcome run = download::Run(signals.ctx(), options);
  std::fflush(stdout);
  if (!run.status) {
    (void)api::UpdateProgress(platformCall(), server, token, session->transfer_id, run.bytes);
    return failWith(run.status.error());
  }
  (void)api::UpdateProgress(platformCall(), server, token, session->transfer_id, content->size_bytes);
  if (Status st = api::CompleteTransfer(platformCall(), server, token, session->transfer_id); !st) {
    fmt::print(stderr, "warning: could not complete transfer record: {}\n", EscapeControls(st.error().Message()));
  }
  fmt::print(stdout, "Done. {} file(s) written to {}\n", session->files.size(), output);
  return 0;
}

}  // namespace tv::cli
