// The daemon's asset executor: carries out the console's asset requests with
// the signed-in user's credentials (loaded anew for every request), the
// platform API and the transfer manager. Uploads run end to end here: the
// asset and its content version are prepared, an upload session is opened,
// the managed transfer is started, and once every file is stored the
// completion callback reports the files to the platform and completes its
// transfer.

#ifndef TOLVENAR_DAEMON_ASSET_EXECUTOR_H_
#define TOLVENAR_DAEMON_ASSET_EXECUTOR_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/assets.h"
#include "api/listings.h"
#include "api/records.h"
#include "core/error.h"
#include "daemon/credentials.h"
#include "ipc/executors.h"
#include "ipc/messages.h"
#include "preview/asset_preview.h"

namespace tv::daemon {

// The completion kind stored with console uploads.
inline constexpr std::string_view kConsoleUploadKind = "console_upload";

// The part size of managed transfers whose request names none.
inline constexpr int64_t kDefaultChunkSizeMB = 64;

// The start of a managed transfer over a session's storage: its transfer
// id, endpoint, bucket, region, prefix and credentials, backend "s3", and
// direction "upload" or "download" by the session's kind. The files, the
// chunk size and any completion are the caller's to add.
ipc::TransferStartPayload sessionTransferStart(const api::UploadSession& session);
ipc::TransferStartPayload sessionTransferStart(const api::DownloadSession& session);

// The completion of a console upload once the credentials are at hand:
// reports the byte total and every completed file with its checksum to the
// server transfer (also when there are none), then completes it. A failure
// is a CodedError whose message is the failure's full text, coded
// "ERR_QUOTA_EXCEEDED", "ERR_TRANSFER_FAILED" (the server closed the transfer
// in another state), a policy code, "ERR_AUTH_REAUTH_REQUIRED" (401),
// "ERR_PERMISSION_DENIED" (403) or else "ERR_SERVER_ERROR". Repeating it for
// a transfer the server already completed succeeds.
Status completeConsoleTransferWithCredentials(std::string_view server_url, std::string_view token,
                                              const std::string& transfer_id,
                                              const std::vector<ipc::FileCompletePayload>& files);

// The completion callback of every console upload: loads the credentials
// with `load` (failing with "ERR_AUTH_REAUTH_REQUIRED" when it cannot), then
// completes. It runs on a transfer worker, outside any request, and its
// platform calls have no scope beyond the HTTP layer's.
Status completeConsoleTransfer(const CredentialLoader& load, const std::string& transfer_id,
                               const std::vector<ipc::FileCompletePayload>& files);

// The reply record of an asset's whole platform record: every field under
// the same name (`id` as asset_id), authors rebuilt (each with its person
// when it has one) and the current content by assetCurrentContentOf.
ipc::AssetMetadataPayload assetMetadataPayloadOf(const api::AssetDetail& detail);

// The reply record of an asset's current content, none without one: files
// (only when there are any) by their first filename and media type keys,
// without checksums; scan_status is written even when empty.
std::optional<ipc::AssetMetadataContent> assetCurrentContentOf(const std::optional<api::AssetCurrentContent>& current);

// The reply of a collection listing page. A row carries size_bytes and
// has_content only when its current content's status is exactly
// "available".
ipc::CollectionAssetsListResponsePayload collectionAssetsResponse(std::string collection_id,
                                                                  const std::vector<api::CollectionAssetEntry>& entries,
                                                                  bool has_more, std::string next_cursor);

// The reply of a preview: every fact copied, the bytes in standard Base64
// (no `data` when there are none).
ipc::AssetPreviewBytesResponsePayload previewPayloadFrom(const preview::PreviewBytes& p);

class APIAssetExecutor : public ipc::AssetExecutor,
                         public ipc::SearchQueryExecutor,
                         public ipc::ConsoleWriteExecutor,
                         public ipc::AssetSidebarExecutor,
                         public ipc::ConsoleChatExecutor,
                         public ipc::AssetPreviewExecutor,
                         public ipc::CollectionStatisticsExecutor,
                         public ipc::SearchSummaryExecutor {
 public:
  APIAssetExecutor(std::shared_ptr<ipc::ManagerIface> manager, CredentialLoader load)
      : manager_(std::move(manager)), load_(std::move(load)) {}

  // Prepares the asset and content version, opens the upload session
  // ("initiate upload: ..."), registers the transfer through `hook` (when
  // given), and starts it ("start transfer: ..."), with 64 MiB chunks unless
  // the request names a size. Only the credential load and the start run
  // within `ctx`: once the preparation has begun, it and the session run to
  // their end (upload_rollback.h), so that whatever the platform made ends
  // started or rolled back. A failure after the session opened cancels the
  // session, on a reused asset as on a new one; a failure after the
  // preparation trashes an asset that this request created and that holds
  // only its own version. The reply's total_bytes is the sum of the declared
  // file sizes; a negative size, sizes whose sum does not fit in 64 bits, and
  // a start that the manager would refuse by any of its bounds
  // (transfer::CheckStart: the texts of a start, each name as an object key,
  // the object store's bounds, the chunks of one transfer) are refused
  // ("ERR_INVALID_INPUT", the refusal's text alone) before anything is asked
  // of the platform; a name that fits alone but not under the session's
  // prefix is refused so once the session has told the prefix, before the
  // start, and rolled back.
  Result<ipc::AssetUploadAcceptedPayload> Upload(const Context& ctx, const ipc::AssetUploadPayload& req,
                                                 const ipc::AssetUploadHook& hook) override;

  // Downloads the content of one asset under req.dest_dir (see
  // asset_download.h): the version named by content_id, or the first
  // "available" one; the download session; every remote file name judged
  // against this system's rules and confined to the destination; then the
  // managed transfer ("start transfer: ..."), with 64 MiB chunks unless the
  // request names a size and no completion callback. `hook` (when given)
  // registers the transfer with req.dest_dir before the start and is taken
  // back when the start fails. A refused name starts nothing. Every file is
  // started with the destination as its root (transfer::FileSpec::root).
  Result<ipc::AssetDownloadAcceptedPayload> Download(const Context& ctx, const ipc::AssetDownloadPayload& req,
                                                     const ipc::AssetDownloadHook& hook) override;

  // Downloads every asset of a collection and, depth first, of the
  // collections below it: the assets of one collection into one directory,
  // each child collection into the sub-directory named by sanitizeDirName of
  // its title. Every file is started with req.dest_dir (absolute) as its
  // root, so that the title directories too are reached beneath the
  // destination's handle. An asset whose download cannot be started is
  // listed in failed_assets and the walk goes on; a listing that fails, or a child
  // whose directory would leave its parent's, ends the walk with that error
  // (transfers already started keep running). A collection reached a second
  // time is not walked again, and an asset whose file would land on a local
  // path that an earlier download of this walk writes is not started. A
  // tree of more than kMaxWalkCollections collections ends the walk ("the
  // collection tree of <id> holds more than 10000 collections"), and so
  // does a child whose directory would be longer than a local path ("the
  // directory of collection <id> has <n> bytes, more than …").
  Result<ipc::CollectionDownloadQueuedPayload> CollectionDownload(const Context& ctx,
                                                                  const ipc::CollectionDownloadPayload& req,
                                                                  const ipc::CollectionDownloadHook& hook) override;

  // The console pass-through (asset_console_methods.cc). A console read with
  // a body is a post-read. Failures get the wire codes of their status
  // table (asset_errors.h) behind the policy refusals, else keep their text
  // inside "console read <resource>: ", "console write <action>: ",
  // "asset sidebar read <resource>: " or "asset sidebar write <action>: ".
  // A console write refused by the allowlist is "ERR_INVALID_INPUT", after
  // pending terms and before the status codes.
  Result<ipc::ConsoleReadResponsePayload> ConsoleRead(const Context& ctx, const ipc::ConsoleReadPayload& req) override;
  Result<ipc::ConsoleWriteResponsePayload> ConsoleWrite(const Context& ctx,
                                                        const ipc::ConsoleWritePayload& req) override;
  Result<ipc::AssetSidebarReadResponsePayload> ReadAssetSidebar(const Context& ctx,
                                                                const ipc::AssetSidebarReadPayload& req) override;
  Result<ipc::AssetSidebarWriteResponsePayload> WriteAssetSidebar(const Context& ctx,
                                                                  const ipc::AssetSidebarWritePayload& req) override;

  // The catalogue requests (asset_catalogue_methods.cc). Each loads the
  // credentials within `ctx` (a failure comes back unchanged) and makes one
  // platform call. The metadata calls, the listings, the searches and the
  // trash calls run within `ctx`; the content-version, relationship and
  // allocation calls run to the HTTP layer's own limits. Failures come back
  // classified by asset_errors.h: the relationship calls by their own tables
  // (unchanged without a code); the listings, searches and trash calls by
  // theirs, else in context ("list collection assets", "search assets",
  // "search query", "list trash", "restore trash entry"); the others in
  // context only ("list asset content", "promote asset content", "get
  // asset", "patch asset", "list allocations"). The reply lists are never
  // null. The allocation listing asks for the allocations of the project
  // `owner_id`, whatever `owner_type` says.
  Result<ipc::AssetRelationshipCreateResponsePayload> CreateRelationship(
      const Context& ctx, const ipc::AssetRelationshipCreatePayload& req) override;
  Result<ipc::AssetRelationshipDeleteResponsePayload> DeleteRelationship(
      const Context& ctx, const ipc::AssetRelationshipDeletePayload& req) override;
  Result<ipc::AssetMetadataPayload> GetMetadata(const Context& ctx, const ipc::AssetMetadataGetPayload& req) override;
  Result<ipc::CollectionAssetsListResponsePayload> ListCollectionAssets(
      const Context& ctx, const ipc::CollectionAssetsListPayload& req) override;
  Result<ipc::AssetContentListResponsePayload> ListContentVersions(const Context& ctx,
                                                                   const ipc::AssetContentListPayload& req) override;
  Result<ipc::AllocationsListResponsePayload> ListProjectAllocations(const Context& ctx,
                                                                     const ipc::AllocationsListPayload& req) override;
  Result<ipc::TrashListResponsePayload> ListTrash(const Context& ctx, const ipc::TrashListPayload& req) override;
  Result<ipc::AssetContentPromoteResponsePayload> PromoteContentVersion(
      const Context& ctx, const ipc::AssetContentPromotePayload& req) override;
  Result<ipc::TrashRestoreResponsePayload> RestoreTrash(const Context& ctx,
                                                        const ipc::TrashRestorePayload& req) override;
  Result<ipc::SearchAssetsResponsePayload> SearchAssets(const Context& ctx,
                                                        const ipc::SearchAssetsPayload& req) override;
  Result<ipc::AssetMetadataPayload> SetMetadata(const Context& ctx, const ipc::AssetMetadataSetPayload& req) override;
  Result<ipc::SearchQueryResponsePayload> SearchQuery(const Context& ctx, const ipc::SearchQueryPayload& req) override;

  // The streamed and byte-reading requests (asset_stream_methods.cc). Each
  // loads the credentials within `ctx` (a failure comes back unchanged) and
  // makes one call within `ctx`. A chat turn that the platform ended as
  // failed or incomplete is a reply with that status; a failed turn is
  // coded by trashRestoreErrCode, else "console chat: ...". A failed
  // preview carries a policy code or "asset preview bytes <kind>: ...".
  // Statistics send both flags always ("collection statistics: ..." on
  // failure). The summary hands every frame to `frame` as it arrives and
  // stops at the first frame it refuses; its failures are coded by
  // searchAssetsErrCode, else returned unchanged.
  Result<ipc::ConsoleChatResponsePayload> ConsoleChat(const Context& ctx, const ipc::ConsoleChatPayload& req) override;
  Result<ipc::AssetPreviewBytesResponsePayload> ReadAssetPreviewBytes(
      const Context& ctx, const ipc::AssetPreviewBytesPayload& req) override;
  Result<ipc::CollectionStatisticsResponsePayload> CollectionStatistics(
      const Context& ctx, const ipc::CollectionStatisticsPayload& req) override;
  Status SearchSummary(const Context& ctx, const ipc::SearchSummaryPayload& req,
                       const ipc::SummaryFrameFunc& frame) override;

 private:
  struct DownloadWalk;
  // Download; with a walk, a file whose local path the walk already writes
  // refuses the asset, and the started transfer's paths join the walk.
  Result<ipc::AssetDownloadAcceptedPayload> downloadAsset(const Context& ctx, const ipc::AssetDownloadPayload& req,
                                                          const ipc::AssetDownloadHook& hook, DownloadWalk* walk);
  // The walk of CollectionDownload from `collection_id` into `dir`: every
  // asset of the tree joins the walk's plan, in the order they are to
  // start, with its collection's directory. It starts nothing; a tree whose
  // asset ids alone would pass the reply's room ends it (DownloadWalk::plan).
  Status collectDownloads(const Context& ctx, std::string_view server_url, std::string_view token,
                          const std::string& collection_id, const std::string& dir, DownloadWalk& walk);

  const std::shared_ptr<ipc::ManagerIface> manager_;
  const CredentialLoader load_;
};

}  // namespace tv::daemon

#endif  // TOLVENAR_DAEMON_ASSET_EXECUTOR_H_
