/*
 * Screens decoded collection requests before the executor sees them, with one CheckRequest
 * overload per record type, and screens the executor's notebook-access answer with CheckReply. The
 * overloads returning string_view hand out only string constants, so their text outlives the call.
 * Those that can end in LocalPathRefusal return an owned std::string instead.
 */
#include "ipc/collection_requests.h"

#include "core/codes.h"
#include "core/encoding.h"
#include "core/text.h"
#include "ipc/request_check.h"

namespace tv::ipc {

namespace {
constexpr std::string_view kCollectionIDRequired = "collection_id is required";
constexpr std::string_view kNotCanonical = "collection_id must be a canonical UUID";
}  // namespace

std::string_view CheckRequest(const CollectionCreatePayload& req) {
  if (req.title.empty()) return "title is required";
  if (req.owner_type != "user" && req.owner_type != "project") return "owner_type must be \"user\" or \"project\"";
  if (req.owner_id.empty()) return "owner_id is required";
  return {};
}

std::string CheckRequest(const CollectionDownloadPayload& req) {
  if (req.collection_id.empty()) return std::string(kCollectionIDRequired);
  if (req.dest_dir.empty()) return "dest_dir is required";
  // Reached only with a non-empty path, so a missing dest_dir gets the plainer message above.
  return LocalPathRefusal("dest_dir", req.dest_dir);
}

std::string_view CheckRequest(const CollectionAssetsListPayload& req) {
  if (req.collection_id.empty()) return kCollectionIDRequired;
  if (!IsUUID(req.collection_id)) return kNotCanonical;
  // Zero passes, since an absent limit decodes to 0; -1 is refused.
  if (req.limit < 0) return "limit must not be negative";
  return {};
}

std::string_view CheckRequest(const CollectionStatisticsPayload& req) {
  // Trimming serves this test alone: "  " is refused, while " a " passes and keeps its spaces in
  // the request.
  return TrimSpace(req.collection_id).empty() ? kCollectionIDRequired : std::string_view();
}

std::string CheckRequest(const CollectionSyncPayload& req) {
  if (req.collection_id.empty() || req.dest_dir.empty()) return "collection_id and dest_dir are required";
  return LocalPathRefusal("dest_dir", req.dest_dir);
}

std::string_view CheckRequest(const CollectionManifestPayload& req) {
  return IsUUID(req.collection_id) ? std::string_view() : kNotCanonical;
}

std::string CheckRequest(const CollectionEnvironmentPayload& req) {
  // With an explicit false, dest_dir may be empty and its path is not checked; an absent field
  // requires it.
  const bool download_layers = req.download_layers.value_or(true);
  if (req.collection_id.empty() || (download_layers && req.dest_dir.empty())) {
    return "collection_id and dest_dir are required when downloading layers";
  }
  return download_layers ? LocalPathRefusal("dest_dir", req.dest_dir) : std::string();
}

std::string_view CheckRequest(const CollectionLocalJupyterAccessPayload& req) {
  return IsUUID(req.collection_id) ? std::string_view() : kNotCanonical;
}

Refusal CheckReply(const CollectionLocalJupyterAccessPayload& req,
                   const CollectionLocalJupyterAccessResultPayload& reply) {
  // Comparing the ids keeps a grant for one collection from opening another.
  if (reply.enabled && reply.feature == "local_jupyter" && reply.collection_id == req.collection_id) return {};
  return {codes::kPermissionDenied, "local Jupyter access was not affirmatively granted"};
}

}  // namespace tv::ipc
