/*
 * Creates what an upload needs on the server and undoes it on failure. prepareAssetContent settles
 * the asset first, then arms an UploadRollback with its id, then creates the content version,
 * running the rollback itself if that last call fails. On success the rollback travels back in the
 * result; it has no destructor that fires it, so a later failure is undone only if the holder
 * calls it.
 */
#include "daemon/upload_rollback.h"

#include <vector>

#include "api/assets.h"
#include "api/errors.h"
#include "api/transfers.h"
#include "core/codes.h"
#include "core/context.h"
#include "core/log.h"

namespace tv::daemon {

void UploadRollback::operator()(const Error& cause) const {
  // One deadline covers both calls below: a cancel that takes 10 s leaves the discard 20 of the
  // 30.
  auto [bounded, cancel] = Context::WithTimeout(ctx_, kRollbackLimit);
  if (!transfer_id_.empty()) {
    // A failed cancel is only logged, and the discard still runs.
    if (Status st = api::CancelTransfer(bounded, server_url_, token_, transfer_id_); !st) {
      log::Default()->Warn(
          "upload rollback: could not cancel the upload session",
          {{"asset_id", asset_id_}, {"transfer_id", transfer_id_}, {"err", st.error()}, {"cause", cause}});
    } else {
      log::Default()->Info("upload rollback: cancelled the upload session",
                           {{"asset_id", asset_id_}, {"transfer_id", transfer_id_}, {"cause", cause}});
    }
  }
  api::discardAssetAfterFailedUpload(bounded, server_url_, token_, asset_id_, created_, content_id_, cause);
  cancel();
}

Result<PreparedContent> prepareAssetContent(const Context& ctx, std::string_view server_url, std::string_view token,
                                            const ipc::AssetUploadPayload& req) {
  const Context calls = Context::WithoutCancel(ctx);
  PreparedContent out;
  bool created = false;
  if (!req.asset_id.empty()) {
    out.asset_id = req.asset_id;
  } else {
    api::AssetMetadata meta{req.title,    req.description, req.alias,    req.record_type,  req.tags,
                            req.metadata, req.owner_type,  req.owner_id, req.collection_id};
    auto upserted = api::UpsertAsset(calls, server_url, token, meta);
    // No rollback here: without an answer there is no asset id to give it.
    if (!upserted) return Fail(Wrap(upserted.error(), "upsert asset"));
    out.asset_id = upserted->id;
    // The server's answer decides this, not the branch taken; a reused asset keeps false.
    created = upserted->created;
  }
  out.rollback = UploadRollback(ctx, std::string(server_url), std::string(token), out.asset_id, created);

  std::vector<api::ContentFile> declared;
  declared.reserve(req.files.size());
  for (const ipc::UploadFile& f : req.files) declared.push_back({f.filename, f.size, f.content_type});
  auto content = api::CreateAssetContent(calls, server_url, token, out.asset_id, declared, req.allocation_id);
  if (!content) {
    const Error& err = content.error();
    // The content id is still empty at this point, as no content version came back.
    out.rollback(err);
    if (const auto* quota = As<api::QuotaExceededError>(err))
      return Fail(Coded(codes::kQuotaExceeded, quota->message()));
    return Fail(Wrap(err, "create asset content"));
  }
  out.content_id = content->id;
  out.rollback.set_content_id(out.content_id);
  return out;
}

}  // namespace tv::daemon
