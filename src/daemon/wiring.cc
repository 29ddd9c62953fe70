#include "daemon/wiring.h"

#include <cstdio>
#include <filesystem>
#include <utility>

#include "core/env.h"
#include "core/text.h"
#include "daemon/asset_executor.h"
#include "daemon/transfer_edge.h"
#include "storage/region.h"
#include "storage/s3_client.h"

namespace tv::daemon {

std::string defaultDBPath() {
  std::string home = EnvOrDefault("HOME", "");
  std::filesystem::path base =
      home.empty() ? std::filesystem::path(".tolvenar") : std::filesystem::path(home) / ".tolvenar";
  return (base / "transfers.db").string();
}

Result<std::shared_ptr<storage::Backend>> storageBackendFactory(const Context& ctx, std::string_view kind,
                                                                std::string_view endpoint, std::string_view region,
                                                                const storage::Credentials& credentials) {
  if (kind != "s3") return Fail(Errorf("unsupported backend type: {}", Quote(kind)));
  if (auto err = ctx.Err()) return Fail(Wrap(*err, "load AWS config"));
  storage::S3ClientConfig config;
  config.credentials = {credentials.access_key, credentials.secret_key, credentials.session_token};
  // A session without a region leaves it to the default configuration
  // chain; when that names none either, every operation fails with the
  // missing-region error.
  config.region = region.empty() ? storage::DefaultChainRegion() : std::string(region);
  config.endpoint = std::string(endpoint);
  config.path_style = true;
  // The daemon notes the kind of a refused multipart start on its standard
  // output, one line each.
  return storage::NewS3Backend(std::make_shared<const storage::S3Client>(std::move(config)), [](std::string_view what) {
    std::fprintf(stdout, "%.*s\n", static_cast<int>(what.size()), what.data());
    std::fflush(stdout);
  });
}

transfer::CompletionFactory consoleCompletionFactory(CredentialLoader load) {
  return [load = std::move(load)](const std::string& kind,
                                  const std::string& transfer_id) -> transfer::CompletionCallback {
    if (kind != kConsoleUploadKind) return nullptr;
    return CompletionFromWire([load, transfer_id](const std::vector<ipc::FileCompletePayload>& files) {
      return completeConsoleTransfer(load, transfer_id, files);
    });
  };
}

}  // namespace tv::daemon
