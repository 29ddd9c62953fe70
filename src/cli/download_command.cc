// `tolvenar download`: every file of an asset's latest available content
// version into a local directory, in the foreground; complete files are
// skipped and partial ones resumed. The server transfer is then told the
// content's size and completed. SIGINT, SIGTERM and SIGHUP stop the command
// wherever it waits (the credentials' locks, a platform call, the bytes):
// what arrived is kept with its record for the next run to continue, nothing
// more is asked of the platform, and the command ends by that signal.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/assets.h"
#include "api/transfers.h"
#include "auth/credentials.h"
#include "cli/command_support.h"
#include "cli/frontends.h"
#include "cli/print.h"
#include "core/context.h"
#include "core/text.h"
#include "download/download.h"

namespace tv::cli {

namespace {

// The command under `ctx`, which only a signal ends; the exit status. Once
// `ctx` has ended, it returns at the first step that sees it, without a
// word of its own and without another platform call.
int downloadUnder(const Context& ctx, const std::vector<std::string>& args) {
  constexpr int kStopped = 1;  // the caller ends the process by the signal instead
  auto loaded = auth::LoadAndRefreshCredentials(ctx);
  if (ctx.Done()) return kStopped;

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
    printTo(stderr,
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

  printTo(stdout, "Fetching content for asset {}\u2026\n", asset_id);
  std::fflush(stdout);
  auto content = api::GetLatestAssetContent(ctx, server, token, asset_id);
  if (ctx.Done()) return kStopped;
  if (!content) return failWith(content.error());
  printTo(stdout, "Found {} file(s)  ({} total).\n", content->files.size(), download::HumanSize(content->size_bytes));
  std::fputs("Requesting download credentials\u2026\n", stdout);
  std::fflush(stdout);
  auto session = api::InitiateDownload(ctx, server, token, content->id);
  if (ctx.Done()) return kStopped;
  if (!session) return failWith(session.error());

  download::Options options{*session, output, stdout};
  download::Outcome run = download::Run(ctx, options);
  std::fflush(stdout);
  if (ctx.Done()) return kStopped;
  if (!run.status) {
    (void)api::UpdateProgress(ctx, server, token, session->transfer_id, run.bytes);
    return failWith(run.status.error());
  }
  (void)api::UpdateProgress(ctx, server, token, session->transfer_id, content->size_bytes);
  if (ctx.Done()) return kStopped;
  if (Status st = api::CompleteTransfer(ctx, server, token, session->transfer_id); !st) {
    if (ctx.Done()) return kStopped;
    printTo(stderr, "warning: could not complete transfer record: {}\n", EscapeControls(st.error().Message()));
  }
  printTo(stdout, "Done. {} file(s) written to {}\n", session->files.size(), output);
  return 0;
}

}  // namespace

int runDownloadCommand(const std::vector<std::string>& args) {
  // First, before any thread starts: one scope for the whole command, which
  // the signals end.
  SignalScope signals{Context(), SignalScope::Hangup::kEnds};
  int status = 1;
  try {
    status = downloadUnder(signals.ctx(), args);
  } catch (...) {
    // Once a signal has ended the run, what it kept stays kept, and the
    // command still ends by that signal; anything else is the dispatch's.
    if (signals.Caught() == 0) throw;
  }
  if (signals.Caught() == 0) return status;
  // Plain stdio, which never throws: the terminal may be gone.
  std::fputs("download stopped: run the same command again to continue\n", stderr);
  return signals.EndAsInterrupted();
}

}  // namespace tv::cli
