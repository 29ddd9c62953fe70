#include "api/upload_rollback.h"

#include <string>

#include "api/assets.h"
#include "core/context.h"
#include "core/http.h"
#include "core/log.h"

namespace tv::api {

void discardAssetAfterFailedUpload(const Context& ctx, std::string_view server_url, std::string_view token,
                                   std::string_view asset_id, bool created, std::string_view content_id,
                                   const Error& cause) {
  if (!created) return;
  auto logger = log::Default();
  const std::string id(asset_id);
  if (http::AnswerMissing(cause)) {
    // The call that failed was sent and never answered: the platform may
    // have carried it out (a transfer session for this asset, say), so the
    // asset is not the empty leftover it looks like.
    logger->Warn("upload rollback: the platform did not answer the failed call; leaving the asset",
                 {{"asset_id", id}, {"cause", cause}});
    return;
  }
  auto ids = ListAssetContentIDs(ctx, server_url, token, asset_id);
  if (!ids) {
    logger->Warn("upload rollback: could not confirm the asset is empty; leaving it",
                 {{"asset_id", id}, {"err", ids.error()}, {"cause", cause}});
    return;
  }
  for (const std::string& version : *ids) {
    if (content_id.empty() || version != content_id) {
      logger->Info("upload rollback: asset carries content this upload did not create; leaving it",
                   {{"asset_id", id}, {"content_id", version}});
      return;
    }
  }
  if (auto trashed = TrashAsset(ctx, server_url, token, asset_id); !trashed) {
    logger->Warn("upload rollback: could not discard the asset this upload created",
                 {{"asset_id", id}, {"err", trashed.error()}, {"cause", cause}});
    return;
  }
  logger->Info("upload rollback: discarded the empty asset created by a failed upload",
               {{"asset_id", id}, {"cause", cause}});
}

}  // namespace tv::api
