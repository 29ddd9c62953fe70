// Request and reply records of the agent requests ("agent.register" and the
// four "agent.folder_grants" requests), "envelope.key",
// "notebook.trace.access" and "feature.access.get", and the checks the
// handler runs on each request. Texts are tested for emptiness as they came:
// nothing is trimmed.

#ifndef TOLVENAR_IPC_AGENT_REQUESTS_H_
#define TOLVENAR_IPC_AGENT_REQUESTS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/agent_calls.h"
#include "api/features.h"
#include "api/notebooks.h"
#include "core/json.h"

namespace tv::ipc {

// "agent.register": no `name` lets the executor choose one.
struct AgentRegisterPayload {
  std::string name;
};
TV_JSON_RECORD(AgentRegisterPayload, TV_FIELD_OMITEMPTY(name));

// "agent.endpoint_registered".
using AgentEndpointPayload = api::ClientEndpoint;

// "agent.folder_grants.list".
struct AgentFolderGrantsListPayload {
  std::string endpoint_id;
};
TV_JSON_RECORD(AgentFolderGrantsListPayload, TV_FIELD(endpoint_id));

// "agent.folder_grant_response" and an element of the grants list; every key
// is always written.
using AgentFolderGrantPayload = api::ClientEndpointFolderGrant;

// "agent.folder_grants_response".
struct AgentFolderGrantsResponsePayload {
  std::vector<AgentFolderGrantPayload> grants;
};
TV_JSON_RECORD(AgentFolderGrantsResponsePayload, TV_FIELD(grants));

// "agent.folder_grants.create".
struct AgentFolderGrantCreatePayload {
  std::string endpoint_id;
  std::string path;  // the local folder
  std::string display_name;
  bool can_read = false;
  bool can_write = false;
};
TV_JSON_RECORD(AgentFolderGrantCreatePayload, TV_FIELD(endpoint_id), TV_FIELD(path), TV_FIELD_OMITEMPTY(display_name),
               TV_FIELD(can_read), TV_FIELD(can_write));

// "agent.folder_grants.update": a field without a value (key absent or null)
// stays unchanged; a value, even "" or false, is set.
struct AgentFolderGrantUpdatePayload {
  std::string endpoint_id;
  std::string grant_id;
  std::optional<std::string> path;
  std::optional<std::string> display_name;
  std::optional<bool> can_read;
  std::optional<bool> can_write;
};
TV_JSON_RECORD(AgentFolderGrantUpdatePayload, TV_FIELD(endpoint_id), TV_FIELD(grant_id), TV_FIELD_OMITEMPTY(path),
               TV_FIELD_OMITEMPTY(display_name), TV_FIELD_OMITEMPTY(can_read), TV_FIELD_OMITEMPTY(can_write));

// "agent.folder_grants.delete", and its reply "agent.folder_grant_deleted",
// which echoes the request's ids once the delete succeeded.
struct AgentFolderGrantDeletePayload {
  std::string endpoint_id;
  std::string grant_id;
};
TV_JSON_RECORD(AgentFolderGrantDeletePayload, TV_FIELD(endpoint_id), TV_FIELD(grant_id));
using AgentFolderGrantDeleteAckPayload = AgentFolderGrantDeletePayload;

// "envelope.key": the local path of a sealed envelope file.
struct EnvelopeKeyPayload {
  std::string path;
};
TV_JSON_RECORD(EnvelopeKeyPayload, TV_FIELD(path));

// "envelope.key_response": the released content key. Key material: sent to
// the requester only, never logged, and wiped once written (WipeSecrets).
struct EnvelopeKeyResponsePayload {
  std::string dek_b64;
  std::string cipher;
  uint32_t chunk_size = 0;
  std::string nonce_prefix_b64;
  std::string envelope_id;
  std::string header_sha256;
};
TV_JSON_RECORD(EnvelopeKeyResponsePayload, TV_FIELD(dek_b64), TV_FIELD(cipher), TV_FIELD(chunk_size),
               TV_FIELD(nonce_prefix_b64), TV_FIELD(envelope_id), TV_FIELD(header_sha256));

// Overwrites the key material of `reply` with zeros and empties it.
void WipeSecrets(EnvelopeKeyResponsePayload& reply);

// "notebook.trace.access".
struct NotebookTraceAccessPayload {
  std::string collection_id;
  std::string run_id;
  std::string operation;
};
TV_JSON_RECORD(NotebookTraceAccessPayload, TV_FIELD(collection_id), TV_FIELD(run_id), TV_FIELD(operation));

// "notebook.trace.access_response": the platform's grant; every key is
// always written.
using NotebookTraceAccessResponsePayload = api::NotebookTraceAccess;

// "feature.access.get_result": both maps are always written, {} when empty.
struct FeatureAccessGetResultPayload {
  api::FeatureMap features;
  std::map<std::string, api::FeatureMap> organization_features;  // by organization id
  bool is_system_admin = false;
  bool supported = false;
};
TV_JSON_RECORD(FeatureAccessGetResultPayload, TV_FIELD(features), TV_FIELD(organization_features),
               TV_FIELD(is_system_admin), TV_FIELD(supported));

// Request checks ("ERR_INVALID_INPUT" with the returned message; "" passes).
std::string_view CheckRequest(const AgentFolderGrantsListPayload& req);
std::string_view CheckRequest(const AgentFolderGrantCreatePayload& req);
std::string_view CheckRequest(const AgentFolderGrantUpdatePayload& req);
std::string_view CheckRequest(const AgentFolderGrantDeletePayload& req);
std::string_view CheckRequest(const EnvelopeKeyPayload& req);
std::string_view CheckRequest(const NotebookTraceAccessPayload& req);

}  // namespace tv::ipc

#endif  // TOLVENAR_IPC_AGENT_REQUESTS_H_
