// The calls of the endpoint agent and of the daemon's agent requests: the
// endpoint's registration and liveness, its folder grants, the server's
// filesystem browse requests, and the claim, heartbeat, progress and
// completion of server-assigned transfers.
//
// Every call goes through authedJSON (authed.h): the agent's 30 s client,
// the bearer token and the policy gates, whose errors come back unchanged.
// Ids in paths are escaped as one segment ("." and ".." are refused before
// any request); an endpoint id in a query is form-encoded. Refusals are
// "<what>: HTTP <status>: <body cut after 512 bytes>".
//
// A claim is checked against the wire contract before the agent acts on it:
// one that breaks it fails with a ClaimContractError in the chain, and the
// agent must never claim that transfer again (a credential was minted).

#ifndef TOLVENAR_API_AGENT_CALLS_H_
#define TOLVENAR_API_AGENT_CALLS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/assets.h"
#include "api/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace tv::api {

// A registered client endpoint (also the IPC reply of a registration).
struct ClientEndpoint {
  std::string id;
  std::string name;
  std::string agent_version;
  std::string platform;
  std::string status;
  bool online = false;
  int64_t folder_grants_count = 0;
};
TV_JSON_RECORD(ClientEndpoint, TV_FIELD(id), TV_FIELD(name), TV_FIELD(agent_version), TV_FIELD(platform),
               TV_FIELD(status), TV_FIELD(online), TV_FIELD(folder_grants_count));

// A local folder the endpoint lets the platform read or write (also the IPC
// grant record). The times are kept as the server wrote them.
struct ClientEndpointFolderGrant {
  std::string id;
  std::string endpoint_id;
  std::string path;
  std::string display_name;
  bool can_read = false;
  bool can_write = false;
  std::string created_at;
  std::string updated_at;
};
TV_JSON_RECORD(ClientEndpointFolderGrant, TV_FIELD(id), TV_FIELD(endpoint_id), TV_FIELD(path), TV_FIELD(display_name),
               TV_FIELD(can_read), TV_FIELD(can_write), TV_FIELD(created_at), TV_FIELD(updated_at));

// The changes of a folder grant update; only the given fields are sent.
struct FolderGrantPatch {
  std::optional<bool> can_read;
  std::optional<bool> can_write;
  std::optional<std::string> display_name;
  std::optional<std::string> path;
};
TV_JSON_RECORD(FolderGrantPatch, TV_FIELD_OMITEMPTY(can_read), TV_FIELD_OMITEMPTY(can_write),
               TV_FIELD_OMITEMPTY(display_name), TV_FIELD_OMITEMPTY(path));

// One entry of a listed folder, as the agent reports it.
struct FilesystemBrowseEntry {
  std::string name;
  std::string path;
  std::string type;
  int64_t size = 0;
  std::string modified_at;
};
TV_JSON_RECORD(FilesystemBrowseEntry, TV_FIELD(name), TV_FIELD(path), TV_FIELD(type), TV_FIELD_OMITEMPTY(size),
               TV_FIELD_OMITEMPTY(modified_at));

// The server's request to list a folder under a grant.
struct FilesystemBrowseRequest {
  std::string id;
  std::string endpoint_id;
  std::string folder_grant_id;
  std::string path;  // the folder to list
  std::string status;
  std::vector<FilesystemBrowseEntry> entries;
  std::string error_message;
  Time expires_at;
  std::optional<Time> completed_at;
  Time created_at;
  Time updated_at;
};
TV_JSON_RECORD(FilesystemBrowseRequest, TV_FIELD(id), TV_FIELD(endpoint_id), TV_FIELD(folder_grant_id), TV_FIELD(path),
               TV_FIELD(status), TV_FIELD(entries), TV_FIELD(error_message), TV_FIELD(expires_at),
               TV_FIELD(completed_at), TV_FIELD(created_at), TV_FIELD(updated_at));

// A transfer the endpoint may claim.
struct AssignableTransfer {
  std::string id;
  std::string type;
  std::optional<JSONObject> delivery_target;
  std::string asset_content_title;
  int64_t total_bytes = 0;
};
TV_JSON_RECORD(AssignableTransfer, TV_FIELD(id), TV_FIELD(type), TV_FIELD(delivery_target),
               TV_FIELD(asset_content_title), TV_FIELD(total_bytes));

// One side of a claimed transfer: where the bytes come from or go to.
struct ClaimSide {
  S3Credentials credentials;
  std::string endpoint;
  std::string prefix;
  std::optional<std::vector<FileEntry>> files;  // none when absent or null
  Time expires_at;

  // True when a work list arrived, empty or not.
  bool HasWorkList() const { return files.has_value(); }
};
TV_JSON_RECORD(ClaimSide, TV_FIELD(credentials), TV_FIELD(endpoint), TV_FIELD(prefix), TV_FIELD(files),
               TV_FIELD(expires_at));
using ClaimSource = ClaimSide;
using ClaimDestination = ClaimSide;

// A granted claim.
struct ClaimResponse {
  std::string transfer_id;
  std::string type;         // "upload" or "download"
  std::string claim_token;  // sent back with every heartbeat, report and completion
  ClaimSource source;
  ClaimDestination destination;
  std::optional<JSONObject> source_target;
  std::optional<JSONObject> delivery_target;
  Time lease_expires_at;

  bool IsUpload() const { return type == "upload"; }
};
TV_JSON_RECORD(ClaimResponse, TV_FIELD(transfer_id), TV_FIELD(type), TV_FIELD(claim_token), TV_FIELD(source),
               TV_FIELD(destination), TV_FIELD(source_target), TV_FIELD(delivery_target), TV_FIELD(lease_expires_at));

// A claim that breaks the wire contract. Text: the message.
class ClaimContractError : public ErrorNode {
 public:
  explicit ClaimContractError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

// What the server made of a progress report.
enum class ClaimProgressOutcome : int {
  kUnknown = 0,  // beside an error
  kAccepted = 1,
  kClaimLost = 2,
  kPaused = 3,
  kTerminal = 4,
  kAlreadyCompleted = 5,
};
// "accepted", "claim-lost", "paused", "terminal", "already-completed"; "unknown" otherwise.
std::string_view String(ClaimProgressOutcome outcome);
// True only for kAccepted: the claim is alive.
inline bool Alive(ClaimProgressOutcome outcome) { return outcome == ClaimProgressOutcome::kAccepted; }

// POST /api/client-endpoints/ with `agent_version`, `name`, `platform`; 200 or 201.
Result<ClientEndpoint> RegisterEndpoint(const Context& ctx, std::string_view base_url, std::string_view token,
                                        std::string_view name, std::string_view agent_version,
                                        std::string_view platform);

// POST /api/client-endpoints/{endpoint}/heartbeat/ with {}; only 200 is
// success ("heartbeat endpoint: HTTP <status>: <body cut>").
Status HeartbeatEndpoint(const Context& ctx, std::string_view base_url, std::string_view token,
                         std::string_view endpoint_id);

// GET /api/client-endpoints/{endpoint}/folder-grants/; 200.
Result<std::vector<ClientEndpointFolderGrant>> ListEndpointFolderGrants(const Context& ctx, std::string_view base_url,
                                                                        std::string_view token,
                                                                        std::string_view endpoint_id);

// POST to the folder grants of `endpoint_id` with the grant's `can_read`,
// `can_write`, `display_name` and `path`; 201.
Result<ClientEndpointFolderGrant> CreateEndpointFolderGrant(const Context& ctx, std::string_view base_url,
                                                            std::string_view token, std::string_view endpoint_id,
                                                            const ClientEndpointFolderGrant& grant);

// PATCH /api/client-endpoints/{endpoint}/folder-grants/{grant}/ with the
// given fields only ({} when none); 200.
Result<ClientEndpointFolderGrant> UpdateEndpointFolderGrant(const Context& ctx, std::string_view base_url,
                                                            std::string_view token, std::string_view endpoint_id,
                                                            std::string_view grant_id, const FolderGrantPatch& patch);

// DELETE of the grant; only 204 is success.
Status DeleteEndpointFolderGrant(const Context& ctx, std::string_view base_url, std::string_view token,
                                 std::string_view endpoint_id, std::string_view grant_id);

// GET /api/client-filesystem-browse-requests/assignable/?endpoint_id=<id>; 200.
Result<std::vector<FilesystemBrowseRequest>> PollFilesystemBrowseRequests(const Context& ctx, std::string_view base_url,
                                                                          std::string_view token,
                                                                          std::string_view endpoint_id);

// POST /api/client-filesystem-browse-requests/{request}/complete/ with
// `endpoint_id`, `entries` ([] when none), `error_message` and `status`;
// 200 gives the updated request.
Result<FilesystemBrowseRequest> CompleteFilesystemBrowseRequest(const Context& ctx, std::string_view base_url,
                                                                std::string_view token, std::string_view request_id,
                                                                std::string_view endpoint_id, std::string_view status,
                                                                const std::vector<FilesystemBrowseEntry>& entries,
                                                                std::string_view error_message);

// GET /api/client-transfers/assignable/?endpoint_id=<id>; 200.
Result<std::vector<AssignableTransfer>> PollAssignable(const Context& ctx, std::string_view base_url,
                                                       std::string_view token, std::string_view endpoint_id);

// POST /api/transfers/{transfer}/claim/ with `endpoint_id`. 200: the claim,
// checked against the contract (a breach: "decode claim: <ClaimContractError>"
// and not claimed); 409: not claimed (nothing), without an error.
Result<std::optional<ClaimResponse>> ClaimTransfer(const Context& ctx, std::string_view base_url,
                                                   std::string_view token, std::string_view transfer_id,
                                                   std::string_view endpoint_id);

// POST /api/transfers/{transfer}/heartbeat/ with `claim_token`: true on 200,
// false on 409 (the lease is gone), an error otherwise.
Result<bool> HeartbeatClaim(const Context& ctx, std::string_view base_url, std::string_view token,
                            std::string_view transfer_id, std::string_view claim_token);

// PATCH /api/transfers/{transfer}/ with `bytes_transferred`, `claim_token`
// and, when there are any, `completed_files`. 200: accepted, by its head
// alone (its body is closed unread); 409: the outcome the body's `detail`
// names (classifyProgressConflict).
Result<ClaimProgressOutcome> ReportClaimProgress(const Context& ctx, std::string_view base_url, std::string_view token,
                                                 std::string_view transfer_id, int64_t bytes_transferred,
                                                 std::string_view claim_token,
                                                 const std::vector<CompletedFile>& completed_files);

// POST /api/transfers/{transfer}/complete/ with `claim_token`; any 2xx.
Status CompleteClaim(const Context& ctx, std::string_view base_url, std::string_view token,
                     std::string_view transfer_id, std::string_view claim_token);

// The first breach of the wire contract in `claim`, as a ClaimContractError.
std::optional<Error> validateClaim(const ClaimResponse& claim);

// The outcome a 409 body to a progress report names: "Cannot update a
// completed transfer." (any case) already completed, "... paused transfer."
// paused, another text beginning "cannot update a" terminal, else claim lost.
ClaimProgressOutcome classifyProgressConflict(std::string_view body);

}  // namespace tv::api

#endif  // TOLVENAR_API_AGENT_CALLS_H_
