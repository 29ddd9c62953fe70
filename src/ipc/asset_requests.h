// Request and reply records of the single-asset requests ("asset.upload",
// "asset.download", "asset.content.list", "asset.content.promote",
// "asset.metadata.get", "asset.metadata.set", "asset.relationship.create",
// "asset.relationship.delete") and the checks the handler runs on each
// request before its executor is called.
//
// Incoming records are read leniently (absent keys take their empty value,
// unknown keys are ignored); replies are written with their keys in the order
// declared here, optional keys left out when empty.

#ifndef TOLVENAR_IPC_ASSET_REQUESTS_H_
#define TOLVENAR_IPC_ASSET_REQUESTS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/assets.h"
#include "api/listings.h"
#include "core/json.h"

namespace tv::ipc {

// A JSON object with any values.
using JSONObject = api::JSONObject;

// One local file of an upload.
struct UploadFile {
  std::string local_path;  // the file to read
  std::string filename;    // its name in the content version and under the session prefix
  int64_t size = 0;        // declared size in bytes
  std::string content_type;
};
TV_JSON_RECORD(UploadFile, TV_FIELD(local_path), TV_FIELD(filename), TV_FIELD(size), TV_FIELD_OMITEMPTY(content_type));

// "asset.upload": files for a new content version of `asset_id`, or of a new
// asset described by the other fields when `asset_id` is empty.
struct AssetUploadPayload {
  std::string asset_id;
  std::string title;
  std::string description;
  std::string alias;
  std::optional<std::string> record_type;  // absent/null differs from ""
  std::vector<std::string> tags;
  JSONObject metadata;
  std::string owner_type;
  std::string owner_id;
  std::string collection_id;
  std::vector<UploadFile> files;
  std::string allocation_id;
  int64_t chunk_size_mb = 0;  // 0: the executor's default
};
TV_JSON_RECORD(AssetUploadPayload, TV_FIELD_OMITEMPTY(asset_id), TV_FIELD(title), TV_FIELD_OMITEMPTY(description),
               TV_FIELD_OMITEMPTY(alias), TV_FIELD_OMITEMPTY(record_type), TV_FIELD_OMITEMPTY(tags),
               TV_FIELD_OMITEMPTY(metadata), TV_FIELD(owner_type), TV_FIELD(owner_id),
               TV_FIELD_OMITEMPTY(collection_id), TV_FIELD(files), TV_FIELD_OMITEMPTY(allocation_id),
               TV_FIELD_OMITEMPTY(chunk_size_mb));

// "asset.upload_accepted".
struct AssetUploadAcceptedPayload {
  std::string transfer_id;
  std::string asset_id;
  std::string content_id;
  int64_t total_bytes = 0;  // the sum of the declared file sizes
  int64_t chunk_count = 0;  // as the transfer manager planned
};
TV_JSON_RECORD(AssetUploadAcceptedPayload, TV_FIELD(transfer_id), TV_FIELD(asset_id), TV_FIELD(content_id),
               TV_FIELD(total_bytes), TV_FIELD(chunk_count));

// "asset.download".
struct AssetDownloadPayload {
  std::string asset_id;
  std::string dest_dir;
  std::string content_id;  // empty: the executor chooses
  int64_t chunk_size_mb = 0;
  // Not a key: the most bytes the reply's payload may take to fit its frame,
  // set by the handler (0: no bound). A download whose acceptance would not
  // fit is refused before it starts.
  size_t reply_room = 0;
};
TV_JSON_RECORD(AssetDownloadPayload, TV_FIELD(asset_id), TV_FIELD(dest_dir), TV_FIELD_OMITEMPTY(content_id),
               TV_FIELD_OMITEMPTY(chunk_size_mb));

// One file of a download and where it will be written.
struct DownloadedFile {
  std::string filename;
  int64_t size = 0;
  std::string local_path;
};
TV_JSON_RECORD(DownloadedFile, TV_FIELD(filename), TV_FIELD(size), TV_FIELD(local_path));

// "asset.download_accepted".
struct AssetDownloadAcceptedPayload {
  std::string transfer_id;
  std::string asset_id;
  std::string content_id;
  int64_t total_bytes = 0;
  int64_t chunk_count = 0;
  std::vector<DownloadedFile> files;
};
TV_JSON_RECORD(AssetDownloadAcceptedPayload, TV_FIELD(transfer_id), TV_FIELD(asset_id), TV_FIELD(content_id),
               TV_FIELD(total_bytes), TV_FIELD(chunk_count), TV_FIELD(files));

// "asset.content.list".
struct AssetContentListPayload {
  std::string asset_id;
};
TV_JSON_RECORD(AssetContentListPayload, TV_FIELD(asset_id));

struct AssetContentFile {
  std::string filename;
  int64_t size = 0;
  std::string content_type;
  std::string checksum;
};
TV_JSON_RECORD(AssetContentFile, TV_FIELD(filename), TV_FIELD(size), TV_FIELD_OMITEMPTY(content_type),
               TV_FIELD_OMITEMPTY(checksum));

struct AssetContentVersion {
  std::string content_id;
  std::string status;
  int64_t size_bytes = 0;
  std::string created_at;
  std::string promoted_at;
  std::vector<AssetContentFile> files;
};
TV_JSON_RECORD(AssetContentVersion, TV_FIELD(content_id), TV_FIELD(status), TV_FIELD(size_bytes),
               TV_FIELD_OMITEMPTY(created_at), TV_FIELD_OMITEMPTY(promoted_at), TV_FIELD_OMITEMPTY(files));

// "asset.content.list_response".
struct AssetContentListResponsePayload {
  std::string asset_id;
  std::vector<AssetContentVersion> versions;
};
TV_JSON_RECORD(AssetContentListResponsePayload, TV_FIELD(asset_id), TV_FIELD(versions));

// "asset.content.promote".
struct AssetContentPromotePayload {
  std::string asset_id;
  std::string content_id;
};
TV_JSON_RECORD(AssetContentPromotePayload, TV_FIELD(asset_id), TV_FIELD(content_id));

// "asset.content.promote_response".
struct AssetContentPromoteResponsePayload {
  std::string asset_id;
  AssetContentVersion version;  // the promoted version
};
TV_JSON_RECORD(AssetContentPromoteResponsePayload, TV_FIELD(asset_id), TV_FIELD(version));

// "asset.metadata.get".
struct AssetMetadataGetPayload {
  std::string asset_id;
};
TV_JSON_RECORD(AssetMetadataGetPayload, TV_FIELD(asset_id));

// "asset.metadata.set": a field without a value (key absent or null) stays
// unchanged; a value, even "", [] or {}, is set.
struct AssetMetadataSetPayload {
  std::string asset_id;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> alias;
  std::optional<std::string> record_type;
  std::optional<std::vector<std::string>> tags;
  std::optional<JSONObject> metadata;
  std::optional<std::string> version_message;
};
TV_JSON_RECORD(AssetMetadataSetPayload, TV_FIELD(asset_id), TV_FIELD_OMITEMPTY(title), TV_FIELD_OMITEMPTY(description),
               TV_FIELD_OMITEMPTY(alias), TV_FIELD_OMITEMPTY(record_type), TV_FIELD_OMITEMPTY(tags),
               TV_FIELD_OMITEMPTY(metadata), TV_FIELD_OMITEMPTY(version_message));

struct AssetMetadataPerson {
  std::string id;
  std::string full_name;
};
TV_JSON_RECORD(AssetMetadataPerson, TV_FIELD_OMITEMPTY(id), TV_FIELD_OMITEMPTY(full_name));

struct AssetMetadataAuthor {
  int64_t position = 0;
  bool is_corresponding_author = false;
  std::optional<AssetMetadataPerson> person;
};
TV_JSON_RECORD(AssetMetadataAuthor, TV_FIELD(position), TV_FIELD(is_corresponding_author), TV_FIELD_OMITEMPTY(person));

struct AssetMetadataContent {
  std::string content_id;
  std::string status;
  int64_t size_bytes = 0;
  std::string scan_status;
  JSONObject scan_summary;
  std::string scan_override;
  std::string extraction_status;
  std::string extraction_error;
  JSONObject extracted_metadata;
  std::vector<AssetContentFile> files;
};
TV_JSON_RECORD(AssetMetadataContent, TV_FIELD(content_id), TV_FIELD_OMITEMPTY(status), TV_FIELD(size_bytes),
               TV_FIELD(scan_status), TV_FIELD_OMITEMPTY(scan_summary), TV_FIELD_OMITEMPTY(scan_override),
               TV_FIELD_OMITEMPTY(extraction_status), TV_FIELD_OMITEMPTY(extraction_error),
               TV_FIELD_OMITEMPTY(extracted_metadata), TV_FIELD_OMITEMPTY(files));

// "asset.metadata" and "asset.metadata_updated": the asset's whole record.
struct AssetMetadataPayload {
  std::string asset_id;
  std::string title;
  std::string description;
  std::string alias;
  std::string record_type;
  std::vector<std::string> tags;
  JSONObject metadata;
  std::string owner_organization_id;
  std::optional<int64_t> effective_flags;
  std::map<std::string, bool> interaction_policy;
  std::string created_at;
  std::string updated_at;
  std::string did;
  std::string license_spdx;
  std::optional<bool> is_locked;
  std::string embargo_until;
  std::string embargo_mode;
  std::string owner_type;
  std::string owner_id;
  std::string owner_name;
  std::string creator_id;
  std::string creator_name;
  std::vector<AssetMetadataAuthor> authors;
  std::optional<AssetMetadataContent> current_content;
};
TV_JSON_RECORD(AssetMetadataPayload, TV_FIELD(asset_id), TV_FIELD(title), TV_FIELD_OMITEMPTY(description),
               TV_FIELD_OMITEMPTY(alias), TV_FIELD_OMITEMPTY(record_type), TV_FIELD_OMITEMPTY(tags),
               TV_FIELD_OMITEMPTY(metadata), TV_FIELD_OMITEMPTY(owner_organization_id),
               TV_FIELD_OMITEMPTY(effective_flags), TV_FIELD_OMITEMPTY(interaction_policy),
               TV_FIELD_OMITEMPTY(created_at), TV_FIELD_OMITEMPTY(updated_at), TV_FIELD_OMITEMPTY(did),
               TV_FIELD_OMITEMPTY(license_spdx), TV_FIELD_OMITEMPTY(is_locked), TV_FIELD_OMITEMPTY(embargo_until),
               TV_FIELD_OMITEMPTY(embargo_mode), TV_FIELD_OMITEMPTY(owner_type), TV_FIELD_OMITEMPTY(owner_id),
               TV_FIELD_OMITEMPTY(owner_name), TV_FIELD_OMITEMPTY(creator_id), TV_FIELD_OMITEMPTY(creator_name),
               TV_FIELD_OMITEMPTY(authors), TV_FIELD_OMITEMPTY(current_content));

// "asset.relationship.create".
struct AssetRelationshipCreatePayload {
  std::string from_asset_id;
  std::string to_asset_id;
  std::string type;
  std::string analysis_mode;
  std::string qualifier_time;
  std::string qualifier_note;
  JSONObject qualifiers;
};
TV_JSON_RECORD(AssetRelationshipCreatePayload, TV_FIELD(from_asset_id), TV_FIELD(to_asset_id), TV_FIELD(type),
               TV_FIELD_OMITEMPTY(analysis_mode), TV_FIELD_OMITEMPTY(qualifier_time),
               TV_FIELD_OMITEMPTY(qualifier_note), TV_FIELD_OMITEMPTY(qualifiers));

using RelatedAssetSummary = api::RelatedAssetSummary;

// "asset.relationship.create_response".
struct AssetRelationshipCreateResponsePayload {
  std::string id;
  std::string type;
  std::string direction;
  std::string from_asset_id;
  std::string to_asset_id;
  std::string analysis_mode;
  std::string qualifier_note;
  std::optional<RelatedAssetSummary> related_asset;
};
TV_JSON_RECORD(AssetRelationshipCreateResponsePayload, TV_FIELD(id), TV_FIELD(type), TV_FIELD_OMITEMPTY(direction),
               TV_FIELD(from_asset_id), TV_FIELD(to_asset_id), TV_FIELD_OMITEMPTY(analysis_mode),
               TV_FIELD_OMITEMPTY(qualifier_note), TV_FIELD_OMITEMPTY(related_asset));

// "asset.relationship.delete".
struct AssetRelationshipDeletePayload {
  std::string from_asset_id;
  std::string relationship_id;
};
TV_JSON_RECORD(AssetRelationshipDeletePayload, TV_FIELD(from_asset_id), TV_FIELD(relationship_id));

// "asset.relationship.delete_response".
struct AssetRelationshipDeleteResponsePayload {
  std::string from_asset_id;
  std::string relationship_id;
};
TV_JSON_RECORD(AssetRelationshipDeleteResponsePayload, TV_FIELD(from_asset_id), TV_FIELD(relationship_id));

// Request checks, run by the handler after decoding and before the executor
// call. Each returns the refusal message of the first check that fails
// (answered "ERR_INVALID_INPUT"), or "" when the request passes. Texts are
// tested for emptiness as they came: nothing is trimmed. The local paths of
// an upload's files and a download's destination are held, after the
// required fields, to the rules of every local path (core/local_path.h):
// "files[1].local_path holds a NUL byte", "dest_dir has 5000 bytes, ...".
std::string CheckRequest(const AssetUploadPayload& req);
std::string CheckRequest(const AssetDownloadPayload& req);
std::string_view CheckRequest(const AssetContentListPayload& req);
std::string_view CheckRequest(const AssetContentPromotePayload& req);
std::string_view CheckRequest(const AssetMetadataGetPayload& req);
std::string_view CheckRequest(const AssetMetadataSetPayload& req);
std::string_view CheckRequest(const AssetRelationshipCreatePayload& req);
std::string_view CheckRequest(const AssetRelationshipDeletePayload& req);

}  // namespace tv::ipc

#endif  // TOLVENAR_IPC_ASSET_REQUESTS_H_
