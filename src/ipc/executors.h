// The operation sets through which the IPC handler carries out platform
// requests. The daemon's service layer, the envelope, collection-sync and
// agent areas implement them; every method may be called from several tasks
// at once, and returns a CodedError (anywhere in its chain) to choose the
// wire code of a failure.

#ifndef TOLVENAR_IPC_EXECUTORS_H_
#define TOLVENAR_IPC_EXECUTORS_H_

#include <functional>
#include <string>
#include <utility>

#include "api/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "ipc/agent_requests.h"
#include "ipc/asset_requests.h"
#include "ipc/catalogue_requests.h"
#include "ipc/collection_requests.h"
#include "ipc/messages.h"
#include "ipc/search_requests.h"
#include "ipc/summary_stream.h"

namespace tv::ipc {

// Sign-in records.

// "auth.login": both fields may be empty; the executor then picks defaults.
struct AuthLoginPayload {
  std::string server_url;
  std::string client_id;
};
TV_JSON_RECORD(AuthLoginPayload, TV_FIELD_OMITEMPTY(server_url), TV_FIELD_OMITEMPTY(client_id));

// "auth.login_response".
struct AuthLoginResponsePayload {
  std::string user_email;
  Time expires_at;  // expiry of the new access token
};
TV_JSON_RECORD(AuthLoginResponsePayload, TV_FIELD(user_email), TV_FIELD(expires_at));

// "auth.logout_response": an empty object.
struct AuthLogoutResponsePayload {};
TV_JSON_RECORD(AuthLogoutResponsePayload);

// "auth.check_response".
struct AuthCheckResponsePayload {
  std::string user_id;
  std::string user_email;
  Time expires_at;
  std::string server_url;
};
TV_JSON_RECORD(AuthCheckResponsePayload, TV_FIELD(user_id), TV_FIELD(user_email), TV_FIELD(expires_at),
               TV_FIELD(server_url));

// Registration of an asset transfer with the event broker, made through a
// hook before the transfer manager's Start. Destroying the registration
// removes the entry again, unless Keep() was called once the start
// succeeded, so that a failed start leaves no entry behind.
class AssetRegistration {
 public:
  AssetRegistration() = default;
  explicit AssetRegistration(std::function<void()> undo) : undo_(std::move(undo)) {}
  AssetRegistration(AssetRegistration&& o) noexcept : undo_(std::exchange(o.undo_, nullptr)) {}
  AssetRegistration& operator=(AssetRegistration&& o) noexcept {
    if (this != &o) {
      Undo();
      undo_ = std::exchange(o.undo_, nullptr);
    }
    return *this;
  }
  AssetRegistration(const AssetRegistration&) = delete;
  AssetRegistration& operator=(const AssetRegistration&) = delete;
  ~AssetRegistration() { Undo(); }

  // The transfer was started: the entry stays until its first terminal event.
  void Keep() { undo_ = nullptr; }

 private:
  void Undo() {
    if (auto f = std::exchange(undo_, nullptr)) f();
  }
  std::function<void()> undo_;
};

// Registers an asset upload (transfer id, asset id, content id).
using AssetUploadHook = std::function<AssetRegistration(const std::string& transfer_id, const std::string& asset_id,
                                                        const std::string& content_id)>;
// Registers an asset download (transfer id, asset id, content id, the
// directory that receives the asset's files).
using AssetDownloadHook = std::function<AssetRegistration(const std::string& transfer_id, const std::string& asset_id,
                                                          const std::string& content_id, const std::string& dest_dir)>;
// The hook of a collection download: one call per asset download it starts.
using CollectionDownloadHook = AssetDownloadHook;
// Hands one event to every connected client (never blocks).
using EmitFunc = std::function<void(Event)>;
// Receives one summary frame; a failure tells the executor to stop.
using SummaryFrameFunc = std::function<Status(const SearchSummaryFramePayload&)>;

// Asset, listing, search, console-read, trash, allocation and
// collection-download requests.
class AssetExecutor {
 public:
  virtual ~AssetExecutor() = default;
  // Calls `hook` once per asset download it starts, before that start.
  virtual Result<CollectionDownloadQueuedPayload> CollectionDownload(const Context& ctx,
                                                                     const CollectionDownloadPayload& req,
                                                                     const CollectionDownloadHook& hook) = 0;
  virtual Result<ConsoleReadResponsePayload> ConsoleRead(const Context& ctx, const ConsoleReadPayload& req) = 0;
  virtual Result<AssetRelationshipCreateResponsePayload> CreateRelationship(
      const Context& ctx, const AssetRelationshipCreatePayload& req) = 0;
  virtual Result<AssetRelationshipDeleteResponsePayload> DeleteRelationship(
      const Context& ctx, const AssetRelationshipDeletePayload& req) = 0;
  // Calls `hook` once, after the download session is opened and before the
  // transfer manager starts the transfer.
  virtual Result<AssetDownloadAcceptedPayload> Download(const Context& ctx, const AssetDownloadPayload& req,
                                                        const AssetDownloadHook& hook) = 0;
  virtual Result<AssetMetadataPayload> GetMetadata(const Context& ctx, const AssetMetadataGetPayload& req) = 0;
  virtual Result<CollectionAssetsListResponsePayload> ListCollectionAssets(const Context& ctx,
                                                                           const CollectionAssetsListPayload& req) = 0;
  virtual Result<AssetContentListResponsePayload> ListContentVersions(const Context& ctx,
                                                                      const AssetContentListPayload& req) = 0;
  virtual Result<AllocationsListResponsePayload> ListProjectAllocations(const Context& ctx,
                                                                        const AllocationsListPayload& req) = 0;
  virtual Result<TrashListResponsePayload> ListTrash(const Context& ctx, const TrashListPayload& req) = 0;
  virtual Result<AssetContentPromoteResponsePayload> PromoteContentVersion(const Context& ctx,
                                                                           const AssetContentPromotePayload& req) = 0;
  virtual Result<TrashRestoreResponsePayload> RestoreTrash(const Context& ctx, const TrashRestorePayload& req) = 0;
  virtual Result<SearchAssetsResponsePayload> SearchAssets(const Context& ctx, const SearchAssetsPayload& req) = 0;
  virtual Result<AssetMetadataPayload> SetMetadata(const Context& ctx, const AssetMetadataSetPayload& req) = 0;
  // Calls `hook` once, after the upload session is opened and before the
  // transfer manager starts the transfer.
  virtual Result<AssetUploadAcceptedPayload> Upload(const Context& ctx, const AssetUploadPayload& req,
                                                    const AssetUploadHook& hook) = 0;
};

// Optional capabilities of the asset executor, looked for on the same object
// at each request.

class AssetPreviewExecutor {
 public:
  virtual ~AssetPreviewExecutor() = default;
  virtual Result<AssetPreviewBytesResponsePayload> ReadAssetPreviewBytes(const Context& ctx,
                                                                         const AssetPreviewBytesPayload& req) = 0;
};

class AssetSidebarExecutor {
 public:
  virtual ~AssetSidebarExecutor() = default;
  virtual Result<AssetSidebarReadResponsePayload> ReadAssetSidebar(const Context& ctx,
                                                                   const AssetSidebarReadPayload& req) = 0;
  virtual Result<AssetSidebarWriteResponsePayload> WriteAssetSidebar(const Context& ctx,
                                                                     const AssetSidebarWritePayload& req) = 0;
};

class CollectionStatisticsExecutor {
 public:
  virtual ~CollectionStatisticsExecutor() = default;
  virtual Result<CollectionStatisticsResponsePayload> CollectionStatistics(const Context& ctx,
                                                                           const CollectionStatisticsPayload& req) = 0;
};

class ConsoleChatExecutor {
 public:
  virtual ~ConsoleChatExecutor() = default;
  virtual Result<ConsoleChatResponsePayload> ConsoleChat(const Context& ctx, const ConsoleChatPayload& req) = 0;
};

class ConsoleWriteExecutor {
 public:
  virtual ~ConsoleWriteExecutor() = default;
  virtual Result<ConsoleWriteResponsePayload> ConsoleWrite(const Context& ctx, const ConsoleWritePayload& req) = 0;
};

class SearchQueryExecutor {
 public:
  virtual ~SearchQueryExecutor() = default;
  virtual Result<SearchQueryResponsePayload> SearchQuery(const Context& ctx, const SearchQueryPayload& req) = 0;
};

class SearchSummaryExecutor {
 public:
  virtual ~SearchSummaryExecutor() = default;
  // Calls `frame` once per frame, in order; stops as soon as it fails.
  virtual Status SearchSummary(const Context& ctx, const SearchSummaryPayload& req, const SummaryFrameFunc& frame) = 0;
};

// Collection sync, manifest, environment and local Jupyter access.
class CollectionExecutor {
 public:
  virtual ~CollectionExecutor() = default;
  virtual Result<CollectionEnvironmentResultPayload> Environment(const Context& ctx,
                                                                 const CollectionEnvironmentPayload& req) = 0;
  virtual Result<CollectionLocalJupyterAccessResultPayload> LocalJupyterAccess(
      const Context& ctx, const CollectionLocalJupyterAccessPayload& req) = 0;
  virtual Result<CollectionManifestResultPayload> Manifest(const Context& ctx,
                                                           const CollectionManifestPayload& req) = 0;
  // Plans the sync and runs it on a task of its own, passing its
  // "collection.sync_progress" and "collection.sync_complete" events to `emit`.
  virtual Result<CollectionSyncQueuedPayload> Sync(const Context& ctx, const CollectionSyncPayload& req,
                                                   const EmitFunc& emit) = 0;
};

class CollectionCreateExecutor {
 public:
  virtual ~CollectionCreateExecutor() = default;
  virtual Result<CollectionCreateResponsePayload> CreateCollection(const Context& ctx,
                                                                   const CollectionCreatePayload& req) = 0;
};

class TreeExecutor {
 public:
  virtual ~TreeExecutor() = default;
  virtual Result<TreeListResponsePayload> ListTree(const Context& ctx) = 0;
};

class TransferListExecutor {
 public:
  virtual ~TransferListExecutor() = default;
  virtual Result<TransferServerListResponsePayload> ListServerTransfers(const Context& ctx,
                                                                        const TransferServerListPayload& req) = 0;
};

class ClientTransferExecutor {
 public:
  virtual ~ClientTransferExecutor() = default;
  virtual Result<ClientTransferUploadResponsePayload> CreateClientUpload(const Context& ctx,
                                                                         const ClientTransferUploadPayload& req) = 0;
  virtual Result<ClientTransferControlResponsePayload> PauseClientTransfer(const Context& ctx,
                                                                           const ClientTransferControlPayload& req) = 0;
  virtual Result<ClientTransferControlResponsePayload> RestartClientTransfer(
      const Context& ctx, const ClientTransferControlPayload& req) = 0;
};

class ProjectExecutor {
 public:
  virtual ~ProjectExecutor() = default;
  virtual Result<ProjectCreateResponsePayload> CreateProject(const Context& ctx, const ProjectCreatePayload& req) = 0;
};

class AgentExecutor {
 public:
  virtual ~AgentExecutor() = default;
  virtual Result<AgentFolderGrantPayload> CreateFolderGrant(const Context& ctx,
                                                            const AgentFolderGrantCreatePayload& req) = 0;
  // Succeeds without a record; the handler's reply echoes the request's ids.
  virtual Status DeleteFolderGrant(const Context& ctx, const AgentFolderGrantDeletePayload& req) = 0;
  virtual Result<AgentFolderGrantsResponsePayload> ListFolderGrants(const Context& ctx,
                                                                    const AgentFolderGrantsListPayload& req) = 0;
  virtual Result<AgentEndpointPayload> RegisterEndpoint(const Context& ctx, const AgentRegisterPayload& req) = 0;
  virtual Result<AgentFolderGrantPayload> UpdateFolderGrant(const Context& ctx,
                                                            const AgentFolderGrantUpdatePayload& req) = 0;
};

// Sign-in and sign-out.
class AuthExecutor {
 public:
  virtual ~AuthExecutor() = default;
  // Signs in, stores the new credentials and says who is signed in. Empty
  // arguments select the defaults.
  virtual Result<AuthLoginResponsePayload> Login(const Context& ctx, const std::string& server_url,
                                                 const std::string& client_id) = 0;
  // Removes the stored credentials.
  virtual Status Logout(const Context& ctx) = 0;
};

// Reports the signed-in user ("auth.check"), refreshing stored credentials
// when needed.
using AuthLoader = std::function<Result<AuthCheckResponsePayload>(const Context&)>;

class EnvelopeExecutor {
 public:
  virtual ~EnvelopeExecutor() = default;
  virtual Result<EnvelopeKeyResponsePayload> ReleaseKey(const Context& ctx, const EnvelopeKeyPayload& req) = 0;
};

class NotebookTraceExecutor {
 public:
  virtual ~NotebookTraceExecutor() = default;
  virtual Result<NotebookTraceAccessResponsePayload> Access(const Context& ctx,
                                                            const NotebookTraceAccessPayload& req) = 0;
};

class FeatureAccessExecutor {
 public:
  virtual ~FeatureAccessExecutor() = default;
  virtual Result<FeatureAccessGetResultPayload> FeatureAccess(const Context& ctx) = 0;
};

class RunnerRegistryExecutor {
 public:
  virtual ~RunnerRegistryExecutor() = default;
  virtual Result<RunnerJobTypesGetResultPayload> JobTypeCatalogue(const Context& ctx) = 0;
  virtual Result<RunnerListResultPayload> ListRunners(const Context& ctx) = 0;
  virtual Result<RunnerUpdateScopesResultPayload> UpdateScopes(const Context& ctx,
                                                               const RunnerUpdateScopesPayload& req) = 0;
};

}  // namespace tv::ipc

#endif  // TOLVENAR_IPC_EXECUTORS_H_
