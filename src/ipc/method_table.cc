// The method table: every request type of the protocol, how the reader runs
// it, the bound on its executor call, its reply type and its handler.

#include <algorithm>

#include "core/codes.h"
#include "ipc/handler_impl.h"

namespace tv::ipc {

namespace {

constexpr std::string_view kNoExec = codes::kNoExecutor;
constexpr std::string_view kNoAsset = "no asset executor configured";
constexpr std::string_view kNoCollection = "no collection executor configured";
constexpr std::string_view kNoAgent = "no agent executor configured";
constexpr std::string_view kNoRunner = "no runner registry executor configured";
constexpr std::string_view kNoClientTransfer = "no client transfer executor configured";

}  // namespace

std::span<const Method> Handler::Methods() {
  using W = Way;
  using T = CallTimeout;
  using E = OnHangUp;
  using H = Handler;
  static const Method kTable[] = {
      // Daemon, local transfer and sign-in requests.
      {"daemon.ping", W::kInline, E::kEnd, T::kNone, "daemon.pong", &H::HandlePing, {}, {}},
      {"daemon.shutdown", W::kInline, E::kRunOn, T::kNone, {}, &H::HandleShutdown, {}, {}},
      {"transfer.start", W::kInline, E::kRunOn, T::kNone, "transfer.accepted", &H::HandleTransferStart, {}, {}},
      {"transfer.pause", W::kInline, E::kRunOn, T::kNone, {}, &H::HandleTransferPause, {}, {}},
      {"transfer.resume", W::kInline, E::kRunOn, T::kNone, {}, &H::HandleTransferResume, {}, {}},
      {"transfer.cancel",
       W::kInline,
       E::kRunOn,
       T::kNone,
       "transfer.cancel_response",
       &H::HandleTransferCancel,
       {},
       {}},
      {"transfer.list", W::kInline, E::kEnd, T::kNone, "transfer.list_response", &H::HandleTransferList, {}, {}},
      {"auth.login", W::kInline, E::kEnd, T::kNone, "auth.login_response", &H::HandleAuthLogin, {}, {}},
      {"auth.logout", W::kInline, E::kRunOn, T::kNone, "auth.logout_response", &H::HandleAuthLogout, {}, {}},
      {"auth.check", W::kInline, E::kRunOn, T::kNone, "auth.check_response", &H::HandleAuthCheck, {}, {}},

      // Asset and collection requests.
      {"asset.upload", W::kInline, E::kRunOn, T::kNone, "asset.upload_accepted", &H::HandleCall<&AssetExecutor::Upload>,
       kNoExec, kNoAsset},
      {"asset.download", W::kInline, E::kRunOn, T::kNone, "asset.download_accepted",
       &H::HandleCall<&AssetExecutor::Download>, kNoExec, kNoAsset},
      {"asset.metadata.get", W::kMetadataLane, E::kEnd, T::kStandard, "asset.metadata",
       &H::HandleCall<&AssetExecutor::GetMetadata>, kNoExec, kNoAsset},
      {"asset.metadata.set", W::kMetadataLane, E::kRunOn, T::kStandard, "asset.metadata_updated",
       &H::HandleCall<&AssetExecutor::SetMetadata>, kNoExec, kNoAsset},
      {"asset.content.list", W::kInline, E::kEnd, T::kStandard, "asset.content.list_response",
       &H::HandleCall<&AssetExecutor::ListContentVersions>, kNoExec, kNoAsset},
      {"asset.content.promote", W::kInline, E::kRunOn, T::kStandard, "asset.content.promote_response",
       &H::HandleCall<&AssetExecutor::PromoteContentVersion>, kNoExec, kNoAsset},
      {"asset.relationship.create", W::kInline, E::kRunOn, T::kNone, "asset.relationship.create_response",
       &H::HandleCall<&AssetExecutor::CreateRelationship>, kNoExec, kNoAsset},
      {"asset.relationship.delete", W::kInline, E::kRunOn, T::kNone, "asset.relationship.delete_response",
       &H::HandleCall<&AssetExecutor::DeleteRelationship>, kNoExec, kNoAsset},
      {"asset.sidebar.read", W::kInline, E::kEnd, T::kStandard, "asset.sidebar.read_response",
       &H::HandleCall<&AssetSidebarExecutor::ReadAssetSidebar>, kNoExec, kNoAsset},
      {"asset.sidebar.write", W::kInline, E::kRunOn, T::kStandard, "asset.sidebar.write_response",
       &H::HandleCall<&AssetSidebarExecutor::WriteAssetSidebar>, kNoExec, kNoAsset},
      {"asset.preview.bytes", W::kInline, E::kEnd, T::kStandard, "asset.preview.bytes_response",
       &H::HandleCall<&AssetPreviewExecutor::ReadAssetPreviewBytes>, kNoExec, kNoAsset},
      {"collection.assets.list", W::kListingLane, E::kEnd, T::kStandard, "collection.assets.list_response",
       &H::HandleCall<&AssetExecutor::ListCollectionAssets>, kNoExec, kNoAsset},
      {"collection.create", W::kInline, E::kRunOn, T::kNone, "collection.create_response",
       &H::HandleCall<&CollectionCreateExecutor::CreateCollection>, kNoExec,
       "no collection-create executor configured"},
      {"collection.download", W::kInline, E::kRunOn, T::kNone, "collection.download_queued",
       &H::HandleCall<&AssetExecutor::CollectionDownload>, kNoExec, kNoAsset},
      {"collection.statistics", W::kInline, E::kEnd, T::kStandard, "collection.statistics_response",
       &H::HandleCall<&CollectionStatisticsExecutor::CollectionStatistics>, kNoExec,
       "no collection statistics executor configured"},
      {"collection.sync", W::kInline, E::kRunOn, T::kNone, "collection.sync_queued",
       &H::HandleCall<&CollectionExecutor::Sync>, kNoExec, kNoCollection},
      {"collection.manifest", W::kInline, E::kEnd, T::kNone, "collection.manifest_result",
       &H::HandleCall<&CollectionExecutor::Manifest>, kNoExec, kNoCollection},
      {"collection.environment", W::kInline, E::kRunOn, T::kNone, "collection.environment_result",
       &H::HandleCall<&CollectionExecutor::Environment>, kNoExec, kNoCollection},
      {"collection.local_jupyter_access", W::kInline, E::kEnd, T::kNone, "collection.local_jupyter_access_result",
       &H::HandleCall<&CollectionExecutor::LocalJupyterAccess>, kNoExec, kNoCollection},

      // Search, console and other requests.
      {"search.assets", W::kListingLane, E::kEnd, T::kStandard, "search.assets_response",
       &H::HandleCall<&AssetExecutor::SearchAssets>, kNoExec, kNoAsset},
      {"search.query", W::kListingLane, E::kEnd, T::kStandard, "search.query_response",
       &H::HandleCall<&SearchQueryExecutor::SearchQuery>, kNoExec, "no structured search executor configured"},
      {"search.summary", W::kSummaryStream, E::kEnd, T::kNone, "search.summary.response", &H::HandleSearchSummary,
       kNoExec, "summary transport is unavailable"},
      {"search.summary.cancel", W::kReader, E::kEnd, T::kNone, "search.summary.cancelled", nullptr, {}, {}},
      {"console.read", W::kInline, E::kEnd, T::kStandard, "console.read_response",
       &H::HandleCall<&AssetExecutor::ConsoleRead>, kNoExec, kNoAsset},
      {"console.write", W::kInline, E::kRunOn, T::kConsoleWrite, "console.write_response",
       &H::HandleCall<&ConsoleWriteExecutor::ConsoleWrite>, kNoExec, "no console write executor configured"},
      {"console.chat", W::kInline, E::kEnd, T::kChat, "console.chat_response",
       &H::HandleCall<&ConsoleChatExecutor::ConsoleChat>, kNoExec, "no console chat executor configured"},
      {"agent.register", W::kInline, E::kRunOn, T::kNone, "agent.endpoint_registered",
       &H::HandleCall<&AgentExecutor::RegisterEndpoint>, kNoExec, kNoAgent},
      {"agent.folder_grants.list", W::kInline, E::kEnd, T::kNone, "agent.folder_grants_response",
       &H::HandleCall<&AgentExecutor::ListFolderGrants>, kNoExec, kNoAgent},
      {"agent.folder_grants.create", W::kInline, E::kRunOn, T::kNone, "agent.folder_grant_response",
       &H::HandleCall<&AgentExecutor::CreateFolderGrant>, kNoExec, kNoAgent},
      {"agent.folder_grants.update", W::kInline, E::kRunOn, T::kNone, "agent.folder_grant_response",
       &H::HandleCall<&AgentExecutor::UpdateFolderGrant>, kNoExec, kNoAgent},
      {"agent.folder_grants.delete", W::kInline, E::kRunOn, T::kNone, "agent.folder_grant_deleted",
       &H::HandleCall<&AgentExecutor::DeleteFolderGrant>, kNoExec, kNoAgent},
      {"envelope.key", W::kInline, E::kEnd, T::kNone, "envelope.key_response",
       &H::HandleCall<&EnvelopeExecutor::ReleaseKey>, kNoExec, "no envelope executor configured"},
      {"notebook.trace.access", W::kInline, E::kEnd, T::kNone, "notebook.trace.access_response",
       &H::HandleCall<&NotebookTraceExecutor::Access>, kNoExec, "no notebook trace executor configured"},
      {"feature.access.get", W::kInline, E::kEnd, T::kNone, "feature.access.get_result",
       &H::HandleCall<&FeatureAccessExecutor::FeatureAccess>, kNoExec, "no feature access executor configured"},
      {"trash.list", W::kInline, E::kEnd, T::kStandard, "trash.list_response",
       &H::HandleCall<&AssetExecutor::ListTrash>, kNoExec, kNoAsset},
      {"trash.restore", W::kInline, E::kRunOn, T::kStandard, "trash.restore_response",
       &H::HandleCall<&AssetExecutor::RestoreTrash>, kNoExec, kNoAsset},
      {"allocations.list", W::kInline, E::kEnd, T::kNone, "allocations.list_response",
       &H::HandleCall<&AssetExecutor::ListProjectAllocations>, kNoExec, kNoAsset},
      {"project.create", W::kInline, E::kRunOn, T::kNone, "project.create_response",
       &H::HandleCall<&ProjectExecutor::CreateProject>, kNoExec, "no project executor configured"},
      {"tree.list", W::kInline, E::kEnd, T::kNone, "tree.list_response", &H::HandleCall<&TreeExecutor::ListTree>,
       codes::kNoTreeExecutor, "no tree executor configured"},
      {"transfer.server_list", W::kInline, E::kEnd, T::kNone, "transfer.server_list_response",
       &H::HandleCall<&TransferListExecutor::ListServerTransfers>, kNoExec, "no transfer list executor configured"},
      {"runner.list", W::kInline, E::kEnd, T::kNone, "runner.list_result",
       &H::HandleCall<&RunnerRegistryExecutor::ListRunners>, kNoExec, kNoRunner},
      {"runner.update_scopes", W::kInline, E::kRunOn, T::kNone, "runner.update_scopes_result",
       &H::HandleCall<&RunnerRegistryExecutor::UpdateScopes>, kNoExec, kNoRunner},
      {"runner.job_types.get", W::kInline, E::kEnd, T::kNone, "runner.job_types.get_result",
       &H::HandleCall<&RunnerRegistryExecutor::JobTypeCatalogue>, kNoExec, kNoRunner},
      {"client_transfer.upload", W::kInline, E::kRunOn, T::kNone, "client_transfer.upload_response",
       &H::HandleCall<&ClientTransferExecutor::CreateClientUpload>, kNoExec, kNoClientTransfer},
      {"client_transfer.pause", W::kInline, E::kRunOn, T::kNone, "client_transfer.pause_response",
       &H::HandleCall<&ClientTransferExecutor::PauseClientTransfer>, kNoExec, kNoClientTransfer},
      {"client_transfer.restart", W::kInline, E::kRunOn, T::kNone, "client_transfer.restart_response",
       &H::HandleCall<&ClientTransferExecutor::RestartClientTransfer>, kNoExec, kNoClientTransfer},
  };
  return kTable;
}

const Method* Handler::FindMethod(std::string_view type) {
  auto table = Methods();
  auto it = std::find_if(table.begin(), table.end(), [&](const Method& m) { return m.type == type; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace tv::ipc
