// Request and reply records of the catalogue requests ("trash.list",
// "trash.restore", "tree.list", "project.create", "allocations.list"), the
// runner registry ("runner.list", "runner.update_scopes",
// "runner.job_types.get"), the server's transfer list
// ("transfer.server_list") and the client transfers
// ("client_transfer.upload", "client_transfer.pause",
// "client_transfer.restart"), and the checks the handler runs on them.

#ifndef TOLVENAR_IPC_CATALOGUE_REQUESTS_H_
#define TOLVENAR_IPC_CATALOGUE_REQUESTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/catalogue.h"
#include "api/listings.h"
#include "api/runners.h"
#include "core/json.h"
#include "ipc/asset_requests.h"
#include "ipc/request_check.h"

namespace tv::ipc {

// "trash.list".
struct TrashListPayload {
  std::string cursor;
  int64_t limit = 0;  // 0: the executor's default page size
};
TV_JSON_RECORD(TrashListPayload, TV_FIELD_OMITEMPTY(cursor), TV_FIELD_OMITEMPTY(limit));

using TrashEntry = api::TrashEntry;

// "trash.list_response".
struct TrashListResponsePayload {
  std::vector<TrashEntry> entries;
  bool has_more = false;
  std::string next_cursor;
};
TV_JSON_RECORD(TrashListResponsePayload, TV_FIELD(entries), TV_FIELD(has_more), TV_FIELD_OMITEMPTY(next_cursor));

// "trash.restore".
struct TrashRestorePayload {
  std::string entry_id;
};
TV_JSON_RECORD(TrashRestorePayload, TV_FIELD(entry_id));

// "trash.restore_response".
struct TrashRestoreResponsePayload {
  std::string entry_id;
  bool ok = false;
};
TV_JSON_RECORD(TrashRestoreResponsePayload, TV_FIELD(entry_id), TV_FIELD(ok));

// A collection of the user's tree.
struct CollectionInfo {
  std::string id;
  std::string title;
  std::string parent_id;
  std::vector<std::string> parent_ids;
  bool is_root = false;
  std::string owner_user_id;
  std::string owner_project_id;
  std::string owner_organization_id;
  std::string access_scope;
  std::string owner_user_name;
  std::string owner_project_name;
  std::string created_at;
  std::string updated_at;
};
TV_JSON_RECORD(CollectionInfo, TV_FIELD(id), TV_FIELD(title), TV_FIELD_OMITEMPTY(parent_id),
               TV_FIELD_OMITEMPTY(parent_ids), TV_FIELD(is_root), TV_FIELD_OMITEMPTY(owner_user_id),
               TV_FIELD_OMITEMPTY(owner_project_id), TV_FIELD_OMITEMPTY(owner_organization_id),
               TV_FIELD_OMITEMPTY(access_scope), TV_FIELD_OMITEMPTY(owner_user_name),
               TV_FIELD_OMITEMPTY(owner_project_name), TV_FIELD_OMITEMPTY(created_at), TV_FIELD_OMITEMPTY(updated_at));

// A user or project node of the tree with its collections.
struct TreeNode {
  std::string type;
  std::string id;
  std::string name;
  std::string root_collection_id;
  int64_t member_count = 0;
  std::string created_at;
  std::string updated_at;
  std::vector<CollectionInfo> collections;
};
TV_JSON_RECORD(TreeNode, TV_FIELD(type), TV_FIELD(id), TV_FIELD(name), TV_FIELD_OMITEMPTY(root_collection_id),
               TV_FIELD_OMITEMPTY(member_count), TV_FIELD_OMITEMPTY(created_at), TV_FIELD_OMITEMPTY(updated_at),
               TV_FIELD(collections));

// "tree.list_response".
struct TreeListResponsePayload {
  std::vector<TreeNode> nodes;
};
TV_JSON_RECORD(TreeListResponsePayload, TV_FIELD(nodes));

// "project.create".
struct ProjectCreatePayload {
  std::string name;
  std::string description;
};
TV_JSON_RECORD(ProjectCreatePayload, TV_FIELD(name), TV_FIELD_OMITEMPTY(description));

// "project.create_response".
struct ProjectCreateResponsePayload {
  std::string project_id;
  std::string name;
  std::string description;
  std::string owner_id;
  std::string organization_id;
  std::string root_collection_id;
  std::string created_at;
};
TV_JSON_RECORD(ProjectCreateResponsePayload, TV_FIELD(project_id), TV_FIELD(name), TV_FIELD_OMITEMPTY(description),
               TV_FIELD_OMITEMPTY(owner_id), TV_FIELD_OMITEMPTY(organization_id),
               TV_FIELD_OMITEMPTY(root_collection_id), TV_FIELD_OMITEMPTY(created_at));

// "allocations.list": the storage allocations of one owner.
struct AllocationsListPayload {
  std::string owner_type;
  std::string owner_id;
};
TV_JSON_RECORD(AllocationsListPayload, TV_FIELD(owner_type), TV_FIELD(owner_id));

// An allocation; every key is always written.
using AllocationItem = api::AllocationSummary;

// "allocations.list_response".
struct AllocationsListResponsePayload {
  std::vector<AllocationItem> allocations;
};
TV_JSON_RECORD(AllocationsListResponsePayload, TV_FIELD(allocations));

// A runner: `organization` and the two job-type lists are null when the
// platform gave none.
using RunnerSummaryPayload = api::RunnerSummary;
using RunnerJobTypeEntryPayload = api::RunnerJobTypeEntry;

// "runner.list_result": `runners` is [] when there are none, never null.
struct RunnerListResultPayload {
  std::vector<RunnerSummaryPayload> runners;
};
TV_JSON_RECORD(RunnerListResultPayload, TV_FIELD(runners));

// "runner.update_scopes": no check; the executor judges every value.
struct RunnerUpdateScopesPayload {
  std::string runner_id;
  std::vector<std::string> allowed_job_types;
  bool reset = false;
};
TV_JSON_RECORD(RunnerUpdateScopesPayload, TV_FIELD(runner_id), TV_FIELD(allowed_job_types), TV_FIELD(reset));

// "runner.update_scopes_result": the runner after the change.
struct RunnerUpdateScopesResultPayload {
  RunnerSummaryPayload runner;
};
TV_JSON_RECORD(RunnerUpdateScopesResultPayload, TV_FIELD(runner));

// "runner.job_types.get_result": `job_types` is [] when there are none.
struct RunnerJobTypesGetResultPayload {
  std::vector<RunnerJobTypeEntryPayload> job_types;
};
TV_JSON_RECORD(RunnerJobTypesGetResultPayload, TV_FIELD(job_types));

// "transfer.server_list": filters of the platform's transfer list. Read
// leniently (DecodeLeniently): a filter whose value does not fit is dropped
// and the others apply.
struct TransferServerListPayload {
  int64_t page = 0;
  int64_t page_size = 0;
  std::string q;
  std::vector<std::string> status;  // status words to include
  std::string origin;
  std::string executor;
  std::string client_endpoint;
  std::string project;
  std::string repository;
  std::string ordering;
  std::string type;
};
TV_JSON_RECORD(TransferServerListPayload, TV_FIELD_OMITEMPTY(page), TV_FIELD_OMITEMPTY(page_size),
               TV_FIELD_OMITEMPTY(q), TV_FIELD_OMITEMPTY(status), TV_FIELD_OMITEMPTY(origin),
               TV_FIELD_OMITEMPTY(executor), TV_FIELD_OMITEMPTY(client_endpoint), TV_FIELD_OMITEMPTY(project),
               TV_FIELD_OMITEMPTY(repository), TV_FIELD_OMITEMPTY(ordering), TV_FIELD_OMITEMPTY(type));

// A server-side transfer; every key is always written.
struct ServerTransferItem {
  std::string transfer_id;
  std::string title;
  std::string type;
  std::string status;
  int64_t bytes_transferred = 0;
  int64_t total_bytes = 0;
  std::string created_at;
  std::string updated_at;
  std::string origin;
  std::string project_id;
  std::string project_name;
  std::string repository_id;
  std::string repository_name;
  std::string executor;
  std::string claimed_endpoint_id;
  std::string claimed_endpoint_name;
  std::string target_endpoint_id;
  std::string target_endpoint_name;
  std::vector<std::string> available_actions;
};
TV_JSON_RECORD(ServerTransferItem, TV_FIELD(transfer_id), TV_FIELD(title), TV_FIELD(type), TV_FIELD(status),
               TV_FIELD(bytes_transferred), TV_FIELD(total_bytes), TV_FIELD(created_at), TV_FIELD(updated_at),
               TV_FIELD(origin), TV_FIELD(project_id), TV_FIELD(project_name), TV_FIELD(repository_id),
               TV_FIELD(repository_name), TV_FIELD(executor), TV_FIELD(claimed_endpoint_id),
               TV_FIELD(claimed_endpoint_name), TV_FIELD(target_endpoint_id), TV_FIELD(target_endpoint_name),
               TV_FIELD(available_actions));

// "transfer.server_list_response": `count` is the total the platform reports.
struct TransferServerListResponsePayload {
  std::vector<ServerTransferItem> transfers;
  int64_t count = 0;
};
TV_JSON_RECORD(TransferServerListResponsePayload, TV_FIELD(transfers), TV_FIELD(count));

// "client_transfer.upload": endpoint `endpoint_id` uploads the file at
// `source_path` under folder grant `folder_grant_id`, into content version
// `content_id` or into the asset and version the executor first prepares
// from `asset` (exactly one of the two).
struct ClientTransferUploadPayload {
  std::string content_id;
  std::string endpoint_id;
  std::string source_path;
  std::string folder_grant_id;
  std::optional<AssetUploadPayload> asset;
};
TV_JSON_RECORD(ClientTransferUploadPayload, TV_FIELD(content_id), TV_FIELD(endpoint_id), TV_FIELD(source_path),
               TV_FIELD(folder_grant_id), TV_FIELD_OMITEMPTY(asset));

// "client_transfer.upload_response", "client_transfer.pause_response" and
// "client_transfer.restart_response": the server transfer's status after the
// request.
struct ClientTransferUploadResponsePayload {
  std::string transfer_id;
  std::string status;
};
TV_JSON_RECORD(ClientTransferUploadResponsePayload, TV_FIELD(transfer_id), TV_FIELD(status));
using ClientTransferControlResponsePayload = ClientTransferUploadResponsePayload;

// "client_transfer.pause" and "client_transfer.restart".
struct ClientTransferControlPayload {
  std::string transfer_id;
};
TV_JSON_RECORD(ClientTransferControlPayload, TV_FIELD(transfer_id));

// Request checks. The trash, allocation and project checks refuse with
// "ERR_INVALID_INPUT" (the restore check trims for itself); the
// client-transfer checks refuse with "ERR_PARSE_ERROR".
std::string_view CheckRequest(const TrashListPayload& req);
std::string_view CheckRequest(const TrashRestorePayload& req);
std::string_view CheckRequest(const AllocationsListPayload& req);
std::string_view CheckRequest(const ProjectCreatePayload& req);
Refusal CheckRequest(const ClientTransferUploadPayload& req);
Refusal CheckRequest(const ClientTransferControlPayload& req);

// Reads the filters of "transfer.server_list" from `text` without ever
// failing: no payload or one that is not a JSON object gives no filters, and
// a key whose value does not fit its field is dropped.
void DecodeLeniently(std::string_view text, TransferServerListPayload& out);

}  // namespace tv::ipc

#endif  // TOLVENAR_IPC_CATALOGUE_REQUESTS_H_
