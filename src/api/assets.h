// Assets and their content versions: create, read, update and trash assets;
// create, list, read and promote content versions. File bytes never pass
// through these calls: a content version is declared with its file names and
// sizes, and the bytes travel through a transfer session (transfers.h).
//
// Every call takes a cancellation scope, the server's base URL and the
// user's access token, and follows the request recipe of request.h. Ids in
// paths are escaped as one segment; an empty id, "." and ".." are refused
// before any request. Every refusal but a call's special statuses passes
// the policy gates.

#ifndef TOLVENAR_API_ASSETS_H_
#define TOLVENAR_API_ASSETS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace tv::api {

// A free-form JSON object (keys written sorted).
using JSONObject = std::map<std::string, nlohmann::json>;

// The body of an asset creation.
struct AssetMetadata {
  std::string title;
  std::string description;
  std::string alias;
  std::optional<std::string> record_type;  // written when present, even ""
  std::vector<std::string> tags;
  JSONObject metadata;
  std::string owner_type;
  std::string owner_id;
  std::string collection_id;  // the collection to place the asset in
};
TV_JSON_RECORD(AssetMetadata, TV_FIELD(title), TV_FIELD_OMITEMPTY(description), TV_FIELD_OMITEMPTY(alias),
               TV_FIELD_OMITEMPTY(record_type), TV_FIELD_OMITEMPTY(tags), TV_FIELD_OMITEMPTY(metadata),
               TV_FIELD(owner_type), TV_FIELD(owner_id), TV_FIELD_OMITEMPTY(collection_id));

// The answer of an asset creation; only the id is read.
struct Asset {
  std::string id;
};
TV_JSON_RECORD(Asset, TV_FIELD(id));

struct AssetAuthorPerson {
  std::string id;
  std::string full_name;
};
TV_JSON_RECORD(AssetAuthorPerson, TV_FIELD_OMITEMPTY(id), TV_FIELD_OMITEMPTY(full_name));

struct AssetAuthor {
  int64_t position = 0;
  bool is_corresponding_author = false;
  std::optional<AssetAuthorPerson> person;
};
TV_JSON_RECORD(AssetAuthor, TV_FIELD(position), TV_FIELD(is_corresponding_author), TV_FIELD_OMITEMPTY(person));

// One file of an asset's current content. Servers name the file and its
// media type under several keys; the record holds each of them.
struct AssetCurrentContentFile {
  std::string filename;
  std::string path;
  std::string key;
  std::string name;
  int64_t size = 0;
  std::string content_type;
  std::string contentType;
  std::string mime_type;
  std::string mimeType;
  std::string mimetype;

  // The first of filename, path, key, name that is not blank, trimmed; "" when all are.
  std::string FilenameOrAlias() const;
  // The first of content_type, contentType, mime_type, mimeType, mimetype that is not blank, trimmed.
  std::string ContentTypeOrAlias() const;
};
TV_JSON_RECORD(AssetCurrentContentFile, TV_FIELD(filename), TV_FIELD_OMITEMPTY(path), TV_FIELD_OMITEMPTY(key),
               TV_FIELD_OMITEMPTY(name), TV_FIELD(size), TV_FIELD_OMITEMPTY(content_type),
               TV_FIELD_OMITEMPTY(contentType), TV_FIELD_OMITEMPTY(mime_type), TV_FIELD_OMITEMPTY(mimeType),
               TV_FIELD_OMITEMPTY(mimetype));

// The asset's current content version as embedded in AssetDetail.
struct AssetCurrentContent {
  std::string id;
  std::string status;
  int64_t size_bytes = 0;
  std::string scan_status;
  JSONObject scan_summary;
  std::string scan_override;
  std::string extraction_status;
  std::string extraction_error;
  JSONObject extracted_metadata;
  std::vector<AssetCurrentContentFile> files;
};
TV_JSON_RECORD(AssetCurrentContent, TV_FIELD_OMITEMPTY(id), TV_FIELD_OMITEMPTY(status), TV_FIELD(size_bytes),
               TV_FIELD_OMITEMPTY(scan_status), TV_FIELD_OMITEMPTY(scan_summary), TV_FIELD_OMITEMPTY(scan_override),
               TV_FIELD_OMITEMPTY(extraction_status), TV_FIELD_OMITEMPTY(extraction_error),
               TV_FIELD_OMITEMPTY(extracted_metadata), TV_FIELD_OMITEMPTY(files));

// The full asset record of the read and the update, keys in print order.
// Decode it with DecodeAssetDetail, which tolerates malformed file elements.
struct AssetDetail {
  std::string id;
  std::string title;
  std::string description;
  std::string alias;
  std::string record_type;
  std::vector<std::string> tags;
  JSONObject metadata;
  std::string owner_organization_id;
  std::optional<int64_t> effective_flags;  // written when present, even 0
  std::map<std::string, bool> interaction_policy;
  std::string created_at;
  std::string updated_at;
  std::string did;
  std::string license_spdx;
  std::optional<bool> is_locked;  // written when present, even false
  std::string embargo_until;
  std::string embargo_mode;
  std::string owner_type;
  std::string owner_id;
  std::string owner_name;
  std::string creator_id;
  std::string creator_name;
  std::vector<AssetAuthor> authors;
  std::optional<AssetCurrentContent> current_content;
  // Not a key: the fields that reading the answer left out because their
  // values nest deeper than json::kMaxDepth, by their keys ("metadata").
  std::vector<std::string> left_out;
};
TV_JSON_RECORD(AssetDetail, TV_FIELD(id), TV_FIELD(title), TV_FIELD_OMITEMPTY(description), TV_FIELD_OMITEMPTY(alias),
               TV_FIELD_OMITEMPTY(record_type), TV_FIELD_OMITEMPTY(tags), TV_FIELD_OMITEMPTY(metadata),
               TV_FIELD_OMITEMPTY(owner_organization_id), TV_FIELD_OMITEMPTY(effective_flags),
               TV_FIELD_OMITEMPTY(interaction_policy), TV_FIELD_OMITEMPTY(created_at), TV_FIELD_OMITEMPTY(updated_at),
               TV_FIELD_OMITEMPTY(did), TV_FIELD_OMITEMPTY(license_spdx), TV_FIELD_OMITEMPTY(is_locked),
               TV_FIELD_OMITEMPTY(embargo_until), TV_FIELD_OMITEMPTY(embargo_mode), TV_FIELD_OMITEMPTY(owner_type),
               TV_FIELD_OMITEMPTY(owner_id), TV_FIELD_OMITEMPTY(owner_name), TV_FIELD_OMITEMPTY(creator_id),
               TV_FIELD_OMITEMPTY(creator_name), TV_FIELD_OMITEMPTY(authors), TV_FIELD_OMITEMPTY(current_content));

// Decodes an AssetDetail. Each element of current_content.files is decoded
// on its own: one that does not fit (not an object, a value of the wrong
// type) becomes an empty element instead of failing the record. A field
// whose value nests deeper than json::kMaxDepth (metadata that another
// client stored that deep) is left out and named in `left_out`. Malformed
// JSON as a whole still fails.
Result<AssetDetail> DecodeAssetDetail(std::string_view text);

// The body of an asset update: a field is written only when given, and then
// even when empty.
struct AssetPatch {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> alias;
  std::optional<std::string> record_type;
  std::optional<std::vector<std::string>> tags;
  std::optional<JSONObject> metadata;
  std::optional<std::string> version_message;
};
TV_JSON_RECORD(AssetPatch, TV_FIELD_OMITEMPTY(title), TV_FIELD_OMITEMPTY(description), TV_FIELD_OMITEMPTY(alias),
               TV_FIELD_OMITEMPTY(record_type), TV_FIELD_OMITEMPTY(tags), TV_FIELD_OMITEMPTY(metadata),
               TV_FIELD_OMITEMPTY(version_message));

// One content version of an asset; status "available" marks one whose files
// can be downloaded.
struct AssetContent {
  std::string id;
  std::vector<FileEntry> files;
  std::string status;
  int64_t size_bytes = 0;
  std::string created_at;
  std::string promoted_at;
};
TV_JSON_RECORD(AssetContent, TV_FIELD(id), TV_FIELD(files), TV_FIELD(status), TV_FIELD(size_bytes),
               TV_FIELD_OMITEMPTY(created_at), TV_FIELD_OMITEMPTY(promoted_at));

// The result of UpsertAsset.
struct UpsertedAsset {
  std::string id;
  // True only when the server answered 201; a 200 names an asset that
  // already existed, which an upload's rollback must never discard.
  bool created = false;
};

// POST /api/assets/ with `meta`; 200 and 201 succeed.
Result<UpsertedAsset> UpsertAsset(const Context& ctx, std::string_view base_url, std::string_view token,
                                  const AssetMetadata& meta);

// GET /api/assets/{asset}/, retried on 502-504 (retry.h). 404: "asset <id> not found".
Result<AssetDetail> GetAsset(const Context& ctx, std::string_view base_url, std::string_view token,
                             std::string_view asset_id);

// PATCH /api/assets/{asset}/ with `patch`. 404: "asset <id> not found".
Result<AssetDetail> PatchAsset(const Context& ctx, std::string_view base_url, std::string_view token,
                               std::string_view asset_id, const AssetPatch& patch);

// DELETE /api/assets/{asset}/; 204 and 404 (already gone) succeed.
Status TrashAsset(const Context& ctx, std::string_view base_url, std::string_view token, std::string_view asset_id);

// POST /api/assets/{asset}/content/ declaring `files` (and `allocation_id`
// when not empty); 201 succeeds. A 409 with code "ERR_QUOTA_EXCEEDED" fails
// with QuotaExceededError; other refusals carry the server's detail text.
Result<AssetContent> CreateAssetContent(const Context& ctx, std::string_view base_url, std::string_view token,
                                        std::string_view asset_id, const std::vector<ContentFile>& files,
                                        std::string_view allocation_id);

// The first version, in the server's order, whose status is exactly
// "available". 404: "asset <id> not found"; none: "no available content for asset <id>".
Result<AssetContent> GetLatestAssetContent(const Context& ctx, std::string_view base_url, std::string_view token,
                                           std::string_view asset_id);

// GET /api/assets/{asset}/content/{content}/. 404: "content <c> not found for asset <a>".
Result<AssetContent> GetAssetContentByID(const Context& ctx, std::string_view base_url, std::string_view token,
                                         std::string_view asset_id, std::string_view content_id);

// Every content version, in the server's order.
Result<std::vector<AssetContent>> ListAssetContentVersions(const Context& ctx, std::string_view base_url,
                                                           std::string_view token, std::string_view asset_id);

// The ids of every content version, in the server's order.
Result<std::vector<std::string>> ListAssetContentIDs(const Context& ctx, std::string_view base_url,
                                                     std::string_view token, std::string_view asset_id);

// POST /api/assets/{asset}/content/{content}/promote/ without a body; the promoted version.
Result<AssetContent> PromoteAssetContent(const Context& ctx, std::string_view base_url, std::string_view token,
                                         std::string_view asset_id, std::string_view content_id);

}  // namespace tv::api

#endif  // TOLVENAR_API_ASSETS_H_
