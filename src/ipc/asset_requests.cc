/*
 * Refuses asset requests that lack a required field or name an unacceptable local path. The upload
 * and download checks return an owned string because their message may be built at run time; the
 * others return views of literals.
 */
#include "ipc/asset_requests.h"

#include "ipc/request_check.h"

namespace tv::ipc {

namespace {
constexpr std::string_view kAssetIDRequired = "asset_id is required";
}  // namespace

std::string CheckRequest(const AssetUploadPayload& req) {
  if (req.files.empty()) return "at least one file is required";
  // With asset_id set, the title and owner fields are not looked at.
  if (req.asset_id.empty() && (req.title.empty() || req.owner_type.empty() || req.owner_id.empty())) {
    return "title, owner_type and owner_id are required unless asset_id is set";
  }
  // Files are tried in order and the first refusal wins. Names and declared sizes are not checked
  // here.
  for (size_t k = 0; k < req.files.size(); ++k) {
    std::string refused = LocalPathRefusal("files[" + std::to_string(k) + "].local_path", req.files[k].local_path);
    if (!refused.empty()) return refused;
  }
  return {};
}

std::string CheckRequest(const AssetDownloadPayload& req) {
  if (req.asset_id.empty() || req.dest_dir.empty()) return "asset_id and dest_dir are required";
  return LocalPathRefusal("dest_dir", req.dest_dir);
}

std::string_view CheckRequest(const AssetContentListPayload& req) {
  return req.asset_id.empty() ? kAssetIDRequired : std::string_view();
}

std::string_view CheckRequest(const AssetContentPromotePayload& req) {
  if (req.asset_id.empty()) return kAssetIDRequired;
  if (req.content_id.empty()) return "content_id is required";
  return {};
}

std::string_view CheckRequest(const AssetMetadataGetPayload& req) {
  return req.asset_id.empty() ? kAssetIDRequired : std::string_view();
}

std::string_view CheckRequest(const AssetMetadataSetPayload& req) {
  // A request that sets no field besides the id passes.
  return req.asset_id.empty() ? kAssetIDRequired : std::string_view();
}

std::string_view CheckRequest(const AssetRelationshipCreatePayload& req) {
  // The two ids are not compared, so a relationship from an asset to itself passes this check.
  if (req.from_asset_id.empty() || req.to_asset_id.empty() || req.type.empty()) {
    return "from_asset_id, to_asset_id, and type are required";
  }
  return {};
}

std::string_view CheckRequest(const AssetRelationshipDeletePayload& req) {
  if (req.from_asset_id.empty() || req.relationship_id.empty()) {
    return "from_asset_id and relationship_id are required";
  }
  return {};
}

}  // namespace tv::ipc
