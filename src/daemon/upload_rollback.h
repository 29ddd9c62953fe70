// Before any byte of an upload moves, the platform must hold the asset and a
// content version declaring the coming files. prepareAssetContent makes both
// and hands back the rollback of the upload (api::discardAssetAfterFailedUpload
// with the values it needs).
//
// Neither is cut short by the request that began it: both keep the
// request's values but not its end, so that an asset or content version the
// platform makes always comes back to be started or judged by the rollback,
// never left behind unseen because its answer arrived after the request
// ended. The preparation's calls run to the HTTP layer's own limits;
// kRollbackLimit bounds the rollback.

#ifndef TOLVENAR_DAEMON_UPLOAD_ROLLBACK_H_
#define TOLVENAR_DAEMON_UPLOAD_ROLLBACK_H_

#include <chrono>
#include <string>
#include <string_view>

#include "api/upload_rollback.h"
#include "core/context.h"
#include "core/error.h"
#include "ipc/asset_requests.h"

namespace tv::daemon {

// The bound of one rollback.
inline constexpr std::chrono::seconds kRollbackLimit{30};

// The rollback of one upload: the values discardAssetAfterFailedUpload needs.
// The content id is filled in once the content version exists.
class UploadRollback {
 public:
  UploadRollback() = default;
  UploadRollback(const Context& ctx, std::string server_url, std::string token, std::string asset_id, bool created)
      : ctx_(Context::WithoutCancel(ctx)),
        server_url_(std::move(server_url)),
        token_(std::move(token)),
        asset_id_(std::move(asset_id)),
        created_(created) {}

  void set_content_id(std::string id) { content_id_ = std::move(id); }
  // The upload session opened for the content version, once it exists.
  void set_transfer_id(std::string id) { transfer_id_ = std::move(id); }
  bool created() const { return created_; }

  // Within kRollbackLimit: cancels the upload session when one was opened
  // (on a reused asset as on a new one), then runs
  // discardAssetAfterFailedUpload with the values held now. Every outcome is
  // logged; nothing is reported.
  void operator()(const Error& cause) const;

 private:
  Context ctx_;
  std::string server_url_;
  std::string token_;
  std::string asset_id_;
  bool created_ = false;
  std::string content_id_;
  std::string transfer_id_;
};

// What prepareAssetContent made.
struct PreparedContent {
  std::string asset_id;
  std::string content_id;
  UploadRollback rollback;
};

// Reuses `req.asset_id`, or creates the asset from the request's descriptive
// fields ("upsert asset: ..." on failure), then creates a content version
// declaring the request's files (names, sizes, media types; no local paths)
// under `req.allocation_id`. When the content version cannot be made, the
// rollback runs first; a quota refusal then becomes CodedError
// "ERR_QUOTA_EXCEEDED" with the server's text, anything else
// "create asset content: ...". Once called it runs to its end whatever
// becomes of `ctx`'s scope; only `ctx`'s values are used.
Result<PreparedContent> prepareAssetContent(const Context& ctx, std::string_view server_url, std::string_view token,
                                            const ipc::AssetUploadPayload& req);

}  // namespace tv::daemon

#endif  // TOLVENAR_DAEMON_UPLOAD_ROLLBACK_H_
