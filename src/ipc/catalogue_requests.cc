/*
 * Refuses malformed catalogue and client-transfer requests, and reads the transfer list's filters.
 * A check leaves the request unchanged and returns the reason to refuse it, or an empty result
 * when it passes. The filter reader has no refusal to give: it keeps what fits.
 */
#include "ipc/catalogue_requests.h"

#include "core/codes.h"
#include "core/text.h"

namespace tv::ipc {

std::string_view CheckRequest(const TrashListPayload& req) {
  return req.limit < 0 ? "limit must not be negative" : std::string_view();
}

std::string_view CheckRequest(const TrashRestorePayload& req) {
  // Trimming serves the test only: an id of blanks is refused, but " a " passes with its spaces
  // still in the request.
  return TrimSpace(req.entry_id).empty() ? "entry_id is required" : std::string_view();
}

std::string_view CheckRequest(const AllocationsListPayload& req) {
  if (req.owner_type.empty() || req.owner_id.empty()) return "owner_type and owner_id are required";
  return {};
}

std::string_view CheckRequest(const ProjectCreatePayload& req) {
  return req.name.empty() ? "name is required" : std::string_view();
}

Refusal CheckRequest(const ClientTransferUploadPayload& req) {
  if (req.endpoint_id.empty() || req.source_path.empty() || req.folder_grant_id.empty()) {
    return {codes::kParseError, "endpoint_id, source_path and folder_grant_id are required"};
  }
  // Equal sides mean both or neither were given: with both, false == false refuses; with
  // content_id alone, false == true passes.
  if (req.content_id.empty() == !req.asset.has_value()) {
    return {codes::kParseError, "supply exactly one of content_id or asset"};
  }
  return {};
}

Refusal CheckRequest(const ClientTransferControlPayload& req) {
  if (req.transfer_id.empty()) return {codes::kParseError, "transfer_id is required"};
  return {};
}

void DecodeLeniently(std::string_view text, TransferServerListPayload& out) {
  // The early returns leave `out` as the caller passed it, not cleared.
  if (text.empty()) return;
  auto doc = json::Parse(text);
  if (!doc || !doc->is_object()) return;
  // One key at a time, each into a copy that is kept only when it read
  // cleanly, so that a bad value leaves nothing of itself behind.
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    nlohmann::json one = nlohmann::json::object();
    one[it.key()] = it.value();
    // Starts from `out`, not from an empty record, so filters accepted from earlier keys carry
    // over.
    TransferServerListPayload next = out;
    if (json::DecodeValueInto(one, next)) out = std::move(next);
  }
}

}  // namespace tv::ipc
