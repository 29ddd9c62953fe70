/*
 * Checks agent, envelope-key and notebook-trace requests for missing required fields, and clears
 * the secrets of a key reply. The request's type picks the CheckRequest overload, and the returned
 * views refer to string literals or nothing, so they stay valid after the request is gone.
 */
#include "ipc/agent_requests.h"

#include "core/crypto.h"

namespace tv::ipc {

namespace {

constexpr std::string_view kGrantIDs = "endpoint_id and grant_id are required";

}  // namespace

// Only the key and the nonce prefix are wiped; the cipher, chunk size, envelope id and header hash
// keep their values.
void WipeSecrets(EnvelopeKeyResponsePayload& reply) {
  crypto::WipeString(reply.dek_b64);
  crypto::WipeString(reply.nonce_prefix_b64);
}

std::string_view CheckRequest(const AgentFolderGrantsListPayload& req) {
  return req.endpoint_id.empty() ? "endpoint_id is required" : std::string_view();
}

std::string_view CheckRequest(const AgentFolderGrantCreatePayload& req) {
  // Write access without read access is accepted.
  if (req.endpoint_id.empty() || req.path.empty() || !(req.can_read || req.can_write)) {
    return "endpoint_id, path, and at least one access mode are required";
  }
  return {};
}

std::string_view CheckRequest(const AgentFolderGrantUpdatePayload& req) {
  // Only the ids are checked, so an update that changes no field passes.
  return req.endpoint_id.empty() || req.grant_id.empty() ? kGrantIDs : std::string_view();
}

std::string_view CheckRequest(const AgentFolderGrantDeletePayload& req) {
  return req.endpoint_id.empty() || req.grant_id.empty() ? kGrantIDs : std::string_view();
}

std::string_view CheckRequest(const EnvelopeKeyPayload& req) {
  return req.path.empty() ? "path is required" : std::string_view();
}

std::string_view CheckRequest(const NotebookTraceAccessPayload& req) {
  if (req.collection_id.empty() || req.run_id.empty() || req.operation.empty()) {
    return "collection_id, run_id, and operation are required";
  }
  return {};
}

}  // namespace tv::ipc
