#include "daemon/upload_rollback.h"

#include <vector>

#include "api/assets.h"
#include "api/errors.h"
#include "core/codes.h"
#include "core/context.h"
#include "core/log.h"

namespace tv::daemon {

void discardAssetAfterFailedUpload(const Context& ctx, std::string_view server_url, std::string_view token,
                                   std::string_view asset_id, bool created, std::string_view content_id,
                                   const Error& cause) {
  if (!created) return;
  auto logger = log::Default();
  const std::string id(asset_id);
  auto ids = api::ListAssetContentIDs(ctx, server_url, token, asset_id);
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
  if (auto trashed = api::TrashAsset(ctx, server_url, token, asset_id); !trashed) {
    logger->Warn("upload rollback: could not discard the asset this upload created",
                 {{"asset_id", id}, {"err", trashed.error()}, {"cause", cause}});
    return;
  }
  logger->Info("upload rollback: discarded the empty asset created by a failed upload",
               {{"asset_id", id}, {"cause", cause}});
}

Result<PreparedContent> prepareAssetContent(const Context& ctx, std::string_view server_url, std::string_view token,
                                            const ipc::AssetUploadPayload& req) {
  PreparedContent out;
  bool created = false;
  if (!req.asset_id.empty()) {
    out.asset_id = req.asset_id;
  } else {
    api::AssetMetadata meta{req.title,    req.description, req.alias,    req.record_type,  req.tags,
                            req.metadata, req.owner_type,  req.owner_id, req.collection_id};
    auto upserted = api::UpsertAsset(ctx, server_url, token, meta);
    if (!upserted) return Fail(Wrap(upserted.error(), "upsert asset"));
    out.asset_id = upserted->id;
    created = upserted->created;
  }
  out.rollback = UploadRollback(ctx, std::string(server_url), std::string(token), out.asset_id, created);

  std::vector<api::ContentFile> declared;
  declared.reserve(req.files.size());
  for (const ipc::UploadFile& f : req.files) declared.push_back({f.filename, f.size, f.content_type});
  auto content = api::CreateAssetContent(ctx, server_url, token, out.asset_id, declared, req.allocation_id);
  if (!content) {
    const Error& err = content.error();
    out.rollback(err);
    if (const auto* quota = As<api::QuotaExceededError>(err)) return Fail(Coded(codes::kQuotaExceeded, quota->message()));
    return Fail(Wrap(err, "create asset content"));
  }
  out.content_id = content->id;
  out.rollback.set_content_id(out.content_id);
  return out;
}

}  // namespace tv::daemon
