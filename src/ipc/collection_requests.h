// Request and reply records of the collection requests ("collection.create",
// "collection.download", "collection.assets.list", "collection.statistics",
// "collection.sync", "collection.manifest", "collection.environment",
// "collection.local_jupyter_access"), the asset row shared with the search
// replies, and the checks the handler runs on each request and, for local
// notebook access, on the executor's answer.
//
// Incoming records are read leniently (absent keys take their empty value,
// unknown keys are ignored); replies are written with their keys in the order
// declared here, optional keys left out when empty. The sync events are
// declared with the other events in messages.h.

#ifndef TOLVENAR_IPC_COLLECTION_REQUESTS_H_
#define TOLVENAR_IPC_COLLECTION_REQUESTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/notebooks.h"
#include "core/json.h"
#include "ipc/asset_requests.h"
#include "ipc/request_check.h"

namespace tv::ipc {

// "collection.create".
struct CollectionCreatePayload {
  std::string title;
  std::string owner_type;  // "user" or "project"
  std::string owner_id;
  std::string parent_id;  // empty: a top-level collection
};
TV_JSON_RECORD(CollectionCreatePayload, TV_FIELD(title), TV_FIELD(owner_type), TV_FIELD(owner_id),
               TV_FIELD_OMITEMPTY(parent_id));

// "collection.create_response".
struct CollectionCreateResponsePayload {
  std::string collection_id;
  std::string title;
  std::string parent_id;
  std::string owner_user_id;
  std::string owner_project_id;
};
TV_JSON_RECORD(CollectionCreateResponsePayload, TV_FIELD(collection_id), TV_FIELD(title), TV_FIELD_OMITEMPTY(parent_id),
               TV_FIELD_OMITEMPTY(owner_user_id), TV_FIELD_OMITEMPTY(owner_project_id));

// "collection.download": the assets of the collection and, recursively, of
// its child collections, each child into a directory of its own below
// `dest_dir`.
struct CollectionDownloadPayload {
  std::string collection_id;
  std::string dest_dir;
  int64_t chunk_size_mb = 0;  // 0: the executor's default
  // Not a key: as AssetDownloadPayload::reply_room, for the whole reply.
  size_t reply_room = 0;
};
TV_JSON_RECORD(CollectionDownloadPayload, TV_FIELD(collection_id), TV_FIELD(dest_dir),
               TV_FIELD_OMITEMPTY(chunk_size_mb));

// "collection.download_queued": one accepted record per started download;
// `asset_count` is the number of entries in `transfers`, which is null when
// the walk started none.
struct CollectionDownloadQueuedPayload {
  std::string collection_id;
  int64_t asset_count = 0;
  std::vector<AssetDownloadAcceptedPayload> transfers;
  std::vector<std::string> failed_assets;  // assets whose download could not be started
};
TV_JSON_RECORD(CollectionDownloadQueuedPayload, TV_FIELD(collection_id), TV_FIELD(asset_count),
               TV_FIELD_NULLABLE(transfers), TV_FIELD_OMITEMPTY(failed_assets));

// "collection.assets.list".
struct CollectionAssetsListPayload {
  std::string collection_id;
  std::string cursor;  // continuation token of a previous page
  int64_t limit = 0;   // 0: the executor's default page size
  std::string ordering;
  std::string q;  // a filter text
};
TV_JSON_RECORD(CollectionAssetsListPayload, TV_FIELD(collection_id), TV_FIELD_OMITEMPTY(cursor),
               TV_FIELD_OMITEMPTY(limit), TV_FIELD_OMITEMPTY(ordering), TV_FIELD_OMITEMPTY(q));

// An asset row of the listing and search replies.
struct CollectionAssetSummary {
  std::string id;
  std::string title;
  std::string alias;
  std::string record_type;
  int64_t size_bytes = 0;
  bool has_content = false;
  std::string creator_name;
  std::string created_at;
  std::string updated_at;
  bool is_starred = false;
};
TV_JSON_RECORD(CollectionAssetSummary, TV_FIELD(id), TV_FIELD_OMITEMPTY(title), TV_FIELD_OMITEMPTY(alias),
               TV_FIELD_OMITEMPTY(record_type), TV_FIELD_OMITEMPTY(size_bytes), TV_FIELD_OMITEMPTY(has_content),
               TV_FIELD_OMITEMPTY(creator_name), TV_FIELD_OMITEMPTY(created_at), TV_FIELD_OMITEMPTY(updated_at),
               TV_FIELD_OMITEMPTY(is_starred));

// "collection.assets.list_response".
struct CollectionAssetsListResponsePayload {
  std::string collection_id;
  std::vector<CollectionAssetSummary> assets;
  bool has_more = false;
  std::string next_cursor;
};
TV_JSON_RECORD(CollectionAssetsListResponsePayload, TV_FIELD(collection_id), TV_FIELD(assets), TV_FIELD(has_more),
               TV_FIELD_OMITEMPTY(next_cursor));

// "collection.statistics".
struct CollectionStatisticsPayload {
  std::string collection_id;
  bool force = false;  // compute anew
  bool include_descendants = false;
};
TV_JSON_RECORD(CollectionStatisticsPayload, TV_FIELD(collection_id), TV_FIELD_OMITEMPTY(force),
               TV_FIELD_OMITEMPTY(include_descendants));

// "collection.statistics_response": the platform's answer and its status
// (200 finished, 202 accepted for computation).
struct CollectionStatisticsResponsePayload {
  int64_t status = 0;
  json::Raw data;
};
TV_JSON_RECORD(CollectionStatisticsResponsePayload, TV_FIELD(status), TV_FIELD(data));

// "collection.sync": mirrors the collection into `dest_dir`. No
// `selected_entry_ids` (absent or null) means the whole collection; a list,
// even an empty one, limits the sync to those manifest entries.
struct CollectionSyncPayload {
  std::string collection_id;
  std::string dest_dir;
  bool prune = false;
  bool dry_run = false;
  std::optional<std::vector<std::string>> selected_entry_ids;
};
TV_JSON_RECORD(CollectionSyncPayload, TV_FIELD(collection_id), TV_FIELD(dest_dir), TV_FIELD_OMITEMPTY(prune),
               TV_FIELD_OMITEMPTY(dry_run), TV_FIELD_OMITEMPTY(selected_entry_ids));

// "collection.sync_queued": the planned sync's counts; its events carry
// `sync_id`.
struct CollectionSyncQueuedPayload {
  std::string sync_id;
  int64_t to_download = 0;
  int64_t to_relocate = 0;
  int64_t unchanged = 0;
  int64_t conflict = 0;
  int64_t skipped = 0;
  int64_t skipped_external = 0;
  int64_t skipped_unverified = 0;
  int64_t prune_candidates = 0;
  int64_t bytes = 0;  // bytes to download
};
TV_JSON_RECORD(CollectionSyncQueuedPayload, TV_FIELD(sync_id), TV_FIELD(to_download), TV_FIELD(to_relocate),
               TV_FIELD(unchanged), TV_FIELD(conflict), TV_FIELD(skipped), TV_FIELD(skipped_external),
               TV_FIELD(skipped_unverified), TV_FIELD(prune_candidates), TV_FIELD(bytes));

// "collection.manifest".
struct CollectionManifestPayload {
  std::string collection_id;
};
TV_JSON_RECORD(CollectionManifestPayload, TV_FIELD(collection_id));

struct CollectionManifestEntryPayload {
  std::string entry_id;
  std::string asset_id;
  std::string filename;
  std::string relative_path;
  int64_t size_bytes = 0;
  bool downloadable = false;
  bool external = false;
};
TV_JSON_RECORD(CollectionManifestEntryPayload, TV_FIELD(entry_id), TV_FIELD(asset_id), TV_FIELD(filename),
               TV_FIELD(relative_path), TV_FIELD(size_bytes), TV_FIELD(downloadable), TV_FIELD(external));

// "collection.manifest_result".
struct CollectionManifestResultPayload {
  std::string collection_id;
  std::vector<CollectionManifestEntryPayload> files;
  int64_t total_files = 0;
  int64_t total_bytes = 0;
};
TV_JSON_RECORD(CollectionManifestResultPayload, TV_FIELD(collection_id), TV_FIELD(files), TV_FIELD(total_files),
               TV_FIELD(total_bytes));

// "collection.environment": no `download_layers` (absent or null) means
// true; the executor receives the field as it came.
struct CollectionEnvironmentPayload {
  std::string collection_id;
  std::string dest_dir;  // where the layers are written
  std::optional<bool> download_layers;
};
TV_JSON_RECORD(CollectionEnvironmentPayload, TV_FIELD(collection_id), TV_FIELD(dest_dir),
               TV_FIELD_OMITEMPTY(download_layers));

// "collection.environment_result".
struct CollectionEnvironmentResultPayload {
  json::Raw resolution;  // the platform's description of the environment
  // Null when the layers were not asked for; a list (maybe empty) otherwise.
  std::optional<std::vector<std::string>> layer_paths;
};
TV_JSON_RECORD(CollectionEnvironmentResultPayload, TV_FIELD(resolution), TV_FIELD(layer_paths));

// "collection.local_jupyter_access".
struct CollectionLocalJupyterAccessPayload {
  std::string collection_id;
};
TV_JSON_RECORD(CollectionLocalJupyterAccessPayload, TV_FIELD(collection_id));

// "collection.local_jupyter_access_result": the platform's decision;
// `organization_id` is always written, null when none is named.
using CollectionLocalJupyterAccessResultPayload = api::LocalJupyterAccessDecision;

// Request checks, run by the handler after decoding and before the executor
// call: the refusal of the first check that fails ("ERR_INVALID_INPUT"), or
// "" when the request passes. Only the statistics check trims (for itself).
// A destination directory is held, after the required fields, to the rules
// of every local path (core/local_path.h): "dest_dir holds a NUL byte".
std::string_view CheckRequest(const CollectionCreatePayload& req);
std::string CheckRequest(const CollectionDownloadPayload& req);
std::string_view CheckRequest(const CollectionAssetsListPayload& req);
std::string_view CheckRequest(const CollectionStatisticsPayload& req);
std::string CheckRequest(const CollectionSyncPayload& req);
std::string_view CheckRequest(const CollectionManifestPayload& req);
std::string CheckRequest(const CollectionEnvironmentPayload& req);
std::string_view CheckRequest(const CollectionLocalJupyterAccessPayload& req);

// The executor's answer is a grant only when access is enabled, for feature
// exactly "local_jupyter", and for exactly the requested collection; any
// other answer is refused with "ERR_PERMISSION_DENIED".
Refusal CheckReply(const CollectionLocalJupyterAccessPayload& req,
                   const CollectionLocalJupyterAccessResultPayload& reply);

}  // namespace tv::ipc

#endif  // TOLVENAR_IPC_COLLECTION_REQUESTS_H_
