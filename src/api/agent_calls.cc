/*
 * Turns the agent's platform calls into authenticated HTTP requests and their replies into typed
 * results. Ids that go into a path pass through PathSegment first, and an id it refuses ends the
 * call before anything is sent; ids in a query are escaped instead. The reply's status is then
 * judged per call: a refusal becomes an error, while a 409 on a claim, a lease heartbeat or a
 * progress report is an ordinary answer with its own result. No state is kept here, so the caller
 * supplies the base URL and a current token each time.
 */
#include "api/agent_calls.h"

#include <fmt/format.h>

#include "api/authed.h"
#include "api/request.h"
#include "core/encoding.h"
#include "core/text.h"
#include "safepath/safepath.h"

namespace tv::api {

namespace {

struct RegisterBody {
  std::string agent_version;
  std::string name;
  std::string platform;
};
TV_JSON_RECORD(RegisterBody, TV_FIELD(agent_version), TV_FIELD(name), TV_FIELD(platform));

// The create request sends just these four values; anything else held by the caller's
// ClientEndpointFolderGrant is not passed on.
struct GrantBody {
  bool can_read = false;
  bool can_write = false;
  std::string display_name;
  std::string path;
};
TV_JSON_RECORD(GrantBody, TV_FIELD(can_read), TV_FIELD(can_write), TV_FIELD(display_name), TV_FIELD(path));

// No field is marked for omission, so a successful browse still sends its error_message and a
// failed one its entries.
struct BrowseCompletionBody {
  std::string endpoint_id;
  std::vector<FilesystemBrowseEntry> entries;  // [] when none
  std::string error_message;
  std::string status;
};
TV_JSON_RECORD(BrowseCompletionBody, TV_FIELD(endpoint_id), TV_FIELD(entries), TV_FIELD(error_message),
               TV_FIELD(status));

struct EndpointBody {
  std::string endpoint_id;
};
TV_JSON_RECORD(EndpointBody, TV_FIELD(endpoint_id));

struct ClaimTokenBody {
  std::string claim_token;
};
TV_JSON_RECORD(ClaimTokenBody, TV_FIELD(claim_token));

// Unlike the browse completion, an empty completed_files is left out of the JSON, so a report that
// carries only a byte total has no such key.
struct ClaimProgressBody {
  int64_t bytes_transferred = 0;
  std::string claim_token;
  std::vector<CompletedFile> completed_files;
};
TV_JSON_RECORD(ClaimProgressBody, TV_FIELD(bytes_transferred), TV_FIELD(claim_token),
               TV_FIELD_OMITEMPTY(completed_files));

// The segment must already have come through PathSegment, since it is inserted as it stands. The
// result ends in a slash, so callers append "heartbeat/" or "folder-grants/" without one in front.
std::string EndpointURL(std::string_view base_url, std::string_view endpoint_seg) {
  return fmt::format("{}/api/client-endpoints/{}/", base_url, endpoint_seg);
}

// Both ids are checked before the URL is put together, and the first refusal is returned. Ids "e1"
// and "g1" give a path ending in "client-endpoints/e1/folder-grants/g1/".
Result<std::string> GrantURL(std::string_view base_url, std::string_view endpoint_id, std::string_view grant_id) {
  TV_ASSIGN_OR_RETURN(std::string eseg, PathSegment("endpoint id", endpoint_id));
  TV_ASSIGN_OR_RETURN(std::string gseg, PathSegment("folder grant id", grant_id));
  return fmt::format("{}folder-grants/{}/", EndpointURL(base_url, eseg), gseg);
}

// The action is appended unchanged and has to bring its own trailing slash: "claim/" for transfer
// "t1" ends in "transfers/t1/claim/". An empty action addresses the transfer itself, ending in
// "transfers/t1/".
Result<std::string> TransferURL(std::string_view base_url, std::string_view transfer_id, std::string_view action) {
  TV_ASSIGN_OR_RETURN(std::string seg, PathSegment("transfer id", transfer_id));
  return fmt::format("{}/api/transfers/{}/{}", base_url, seg, action);
}

}  // namespace

std::string_view String(ClaimProgressOutcome outcome) {
  // There is no default label, so a compiler can warn when a new outcome is not handled. A value
  // outside the enumeration also reaches the final return.
  switch (outcome) {
    case ClaimProgressOutcome::kAccepted:
      return "accepted";
    case ClaimProgressOutcome::kClaimLost:
      return "claim-lost";
    case ClaimProgressOutcome::kPaused:
      return "paused";
    case ClaimProgressOutcome::kTerminal:
      return "terminal";
    case ClaimProgressOutcome::kAlreadyCompleted:
      return "already-completed";
    case ClaimProgressOutcome::kUnknown:
      break;
  }
  return "unknown";
}

Result<ClientEndpoint> RegisterEndpoint(const Context& ctx, std::string_view base_url, std::string_view token,
                                        std::string_view name, std::string_view agent_version,
                                        std::string_view platform) {
  // The values are matched by position and all three are strings, so a changed field order in
  // RegisterBody would still compile but send them under the wrong keys.
  RegisterBody body{std::string(agent_version), std::string(name), std::string(platform)};
  TV_ASSIGN_OR_RETURN(Reply reply,
                      authedJSONWith(ctx, "POST", fmt::format("{}/api/client-endpoints/", base_url), token, body));
  // Both 200 and 201 count as success, so the caller cannot tell from the result which of the two
  // was answered.
  return DecodeAgentAnswer<ClientEndpoint>(reply, {200, 201}, "register endpoint", "endpoint");
}

Status HeartbeatEndpoint(const Context& ctx, std::string_view base_url, std::string_view token,
                         std::string_view endpoint_id) {
  TV_ASSIGN_OR_RETURN(std::string seg, PathSegment("endpoint id", endpoint_id));
  TV_ASSIGN_OR_RETURN(Reply reply,
                      authedJSON(ctx, "POST", EndpointURL(base_url, seg) + "heartbeat/", token, std::string("{}")));
  // Success is judged by the status alone; the body of a 200 is not decoded.
  if (reply.status != 200) return Fail(AgentRefusal("heartbeat endpoint", reply));
  return Ok();
}

Result<std::vector<ClientEndpointFolderGrant>> ListEndpointFolderGrants(const Context& ctx, std::string_view base_url,
                                                                        std::string_view token,
                                                                        std::string_view endpoint_id) {
  TV_ASSIGN_OR_RETURN(std::string seg, PathSegment("endpoint id", endpoint_id));
  TV_ASSIGN_OR_RETURN(Reply reply,
                      authedJSON(ctx, "GET", EndpointURL(base_url, seg) + "folder-grants/", token, std::nullopt));
  return DecodeAgentAnswer<std::vector<ClientEndpointFolderGrant>>(reply, {200}, "list folder grants", "folder grants");
}

Result<ClientEndpointFolderGrant> CreateEndpointFolderGrant(const Context& ctx, std::string_view base_url,
                                                            std::string_view token, std::string_view endpoint_id,
                                                            const ClientEndpointFolderGrant& grant) {
  TV_ASSIGN_OR_RETURN(std::string seg, PathSegment("endpoint id", endpoint_id));
  // Filled by position: swapping the two leading flags would compile and exchange read and write
  // access in the grant.
  GrantBody body{grant.can_read, grant.can_write, grant.display_name, grant.path};
  TV_ASSIGN_OR_RETURN(Reply reply,
                      authedJSONWith(ctx, "POST", EndpointURL(base_url, seg) + "folder-grants/", token, body));
  return DecodeAgentAnswer<ClientEndpointFolderGrant>(reply, {201}, "create folder grant", "folder grant");
}

Result<ClientEndpointFolderGrant> UpdateEndpointFolderGrant(const Context& ctx, std::string_view base_url,
                                                            std::string_view token, std::string_view endpoint_id,
                                                            std::string_view grant_id, const FolderGrantPatch& patch) {
  TV_ASSIGN_OR_RETURN(std::string url, GrantURL(base_url, endpoint_id, grant_id));
  // The patch is encoded as its own record and not copied into a GrantBody, so FolderGrantPatch
  // decides which fields are sent.
  TV_ASSIGN_OR_RETURN(Reply reply, authedJSONWith(ctx, "PATCH", std::move(url), token, patch));
  return DecodeAgentAnswer<ClientEndpointFolderGrant>(reply, {200}, "update folder grant", "folder grant");
}

Status DeleteEndpointFolderGrant(const Context& ctx, std::string_view base_url, std::string_view token,
                                 std::string_view endpoint_id, std::string_view grant_id) {
  TV_ASSIGN_OR_RETURN(std::string url, GrantURL(base_url, endpoint_id, grant_id));
  TV_ASSIGN_OR_RETURN(Reply reply, authedJSON(ctx, "DELETE", std::move(url), token, std::nullopt));
  // Only 204 is success; any other answer, including one for a grant that no longer exists, is
  // returned as a failure.
  if (reply.status != 204) return Fail(AgentRefusal("delete folder grant", reply));
  return Ok();
}

Result<std::vector<FilesystemBrowseRequest>> PollFilesystemBrowseRequests(const Context& ctx, std::string_view base_url,
                                                                          std::string_view token,
                                                                          std::string_view endpoint_id) {
  // The id is a query value here, so it is escaped and not checked as a path segment; an "&" in it
  // cannot start another parameter.
  TV_ASSIGN_OR_RETURN(Reply reply,
                      authedJSON(ctx, "GET",
                                 fmt::format("{}/api/client-filesystem-browse-requests/assignable/?endpoint_id={}",
                                             base_url, QueryEscape(endpoint_id)),
                                 token, std::nullopt));
  return DecodeAgentAnswer<std::vector<FilesystemBrowseRequest>>(reply, {200}, "poll filesystem browse",
                                                                 "filesystem browse requests");
}

Result<FilesystemBrowseRequest> CompleteFilesystemBrowseRequest(const Context& ctx, std::string_view base_url,
                                                                std::string_view token, std::string_view request_id,
                                                                std::string_view endpoint_id, std::string_view status,
                                                                const std::vector<FilesystemBrowseEntry>& entries,
                                                                std::string_view error_message) {
  TV_ASSIGN_OR_RETURN(std::string seg, PathSegment("browse request id", request_id));
  // The field order of BrowseCompletionBody differs from the order of the parameters: the error
  // message comes before the status. Both are strings, so exchanging them would go unnoticed by
  // the compiler.
  BrowseCompletionBody body{std::string(endpoint_id), entries, std::string(error_message), std::string(status)};
  TV_ASSIGN_OR_RETURN(
      Reply reply,
      authedJSONWith(ctx, "POST", fmt::format("{}/api/client-filesystem-browse-requests/{}/complete/", base_url, seg),
                     token, body));
  return DecodeAgentAnswer<FilesystemBrowseRequest>(reply, {200}, "complete filesystem browse",
                                                    "filesystem browse completion");
}

Result<std::vector<AssignableTransfer>> PollAssignable(const Context& ctx, std::string_view base_url,
                                                       std::string_view token, std::string_view endpoint_id) {
  TV_ASSIGN_OR_RETURN(Reply reply, authedJSON(ctx, "GET",
                                              fmt::format("{}/api/client-transfers/assignable/?endpoint_id={}",
                                                          base_url, QueryEscape(endpoint_id)),
                                              token, std::nullopt));
  return DecodeAgentAnswer<std::vector<AssignableTransfer>>(reply, {200}, "poll assignable", "assignable");
}

// Has three results: a claim that passed validateClaim, an empty optional when the server answers
// 409, and an error for everything else. Callers must test the error first and the optional
// second, as both tests are needed before the claim can be read.
Result<std::optional<ClaimResponse>> ClaimTransfer(const Context& ctx, std::string_view base_url,
                                                   std::string_view token, std::string_view transfer_id,
                                                   std::string_view endpoint_id) {
  TV_ASSIGN_OR_RETURN(std::string url, TransferURL(base_url, transfer_id, "claim/"));
  TV_ASSIGN_OR_RETURN(Reply reply,
                      authedJSONWith(ctx, "POST", std::move(url), token, EndpointBody{std::string(endpoint_id)}));
  // Has to come before the decoding, which accepts 200 only and would turn this ordinary answer
  // into an error.
  if (reply.status == 409) return std::optional<ClaimResponse>();  // another endpoint has it
  TV_ASSIGN_OR_RETURN(ClaimResponse claim, DecodeAgentAnswer<ClaimResponse>(reply, {200}, "claim", "claim"));
  // The wrapped error keeps its ClaimContractError type, by which the poll loop tells a broken
  // claim, which it does not claim again, from a failed call, which it does.
  if (auto breach = validateClaim(claim)) return Fail(Wrap(*breach, "decode claim"));
  return std::optional<ClaimResponse>(std::move(claim));
}

// False means that the server answered 409 and is not an error. A caller can thus tell a lost
// claim from a heartbeat that failed for another reason, such as a refused token or a broken
// connection.
Result<bool> HeartbeatClaim(const Context& ctx, std::string_view base_url, std::string_view token,
                            std::string_view transfer_id, std::string_view claim_token) {
  TV_ASSIGN_OR_RETURN(std::string url, TransferURL(base_url, transfer_id, "heartbeat/"));
  TV_ASSIGN_OR_RETURN(Reply reply,
                      authedJSONWith(ctx, "POST", std::move(url), token, ClaimTokenBody{std::string(claim_token)}));
  if (reply.status == 200) return true;
  if (reply.status == 409) return false;
  return Fail(AgentRefusal("heartbeat", reply));
}

Result<ClaimProgressOutcome> ReportClaimProgress(const Context& ctx, std::string_view base_url, std::string_view token,
                                                 std::string_view transfer_id, int64_t bytes_transferred,
                                                 std::string_view claim_token,
                                                 const std::vector<CompletedFile>& completed_files) {
  // The empty action sends the PATCH to the transfer itself.
  TV_ASSIGN_OR_RETURN(std::string url, TransferURL(base_url, transfer_id, ""));
  ClaimProgressBody body{bytes_transferred, std::string(claim_token), completed_files};
  // A 200 is closed unread: the report was taken, however its body ends.
  TV_ASSIGN_OR_RETURN(Reply reply, authedJSONWith(ctx, "PATCH", std::move(url), token, body, /*unread_status=*/200));
  if (reply.status == 200) return ClaimProgressOutcome::kAccepted;
  // The 409 status alone does not say why the report was turned down, so the outcome is read from
  // the text of the body.
  if (reply.status == 409) return classifyProgressConflict(reply.body);
  return Fail(AgentRefusal("progress", reply));
}

Status CompleteClaim(const Context& ctx, std::string_view base_url, std::string_view token,
                     std::string_view transfer_id, std::string_view claim_token) {
  TV_ASSIGN_OR_RETURN(std::string url, TransferURL(base_url, transfer_id, "complete/"));
  TV_ASSIGN_OR_RETURN(Reply reply,
                      authedJSONWith(ctx, "POST", std::move(url), token, ClaimTokenBody{std::string(claim_token)}));
  // Any status from 200 to 299 will do, unlike the lease heartbeat, which takes 200 alone.
  if (reply.status < 200 || reply.status > 299) return Fail(AgentRefusal("complete", reply));
  return Ok();
}

// Returns the first breach found, or nothing for a claim that keeps the contract. The checks run
// from the type through the destination to the single files, and each message names the transfer,
// so one log line is enough to find it.
std::optional<Error> validateClaim(const ClaimResponse& claim) {
  auto breach = [&](std::string text) { return Error::Make<ClaimContractError>(std::move(text)); };
  const std::string id = Quote(claim.transfer_id);
  if (claim.type != "upload" && claim.type != "download") {
    return breach(fmt::format("claim {}: unrecognised transfer type {}", id, Quote(claim.type)));
  }
  // For a download the type is all that is checked here; its source file names are left to the
  // claim runner.
  if (!claim.IsUpload()) return std::nullopt;
  const ClaimDestination& dst = claim.destination;
  if (dst.endpoint.empty()) return breach(fmt::format("upload claim {}: destination.endpoint is empty", id));
  if (dst.prefix.empty()) return breach(fmt::format("upload claim {}: destination.prefix is empty", id));
  if (dst.credentials.access_key_id.empty()) {
    return breach(fmt::format("upload claim {}: destination.credentials are empty", id));
  }
  // Also guards the loop below, which dereferences the optional list. An explicit empty list
  // passes and leaves the loop with nothing to do.
  if (!dst.HasWorkList()) {
    return breach(fmt::format(
        "upload claim {}: destination.files is absent or null; a work list with nothing left in it must arrive "
        "as an explicit [] so it cannot be confused with a failed decode",
        id));
  }
  for (size_t i = 0; i < dst.files->size(); ++i) {
    const std::string& name = (*dst.files)[i].filename;
    // The index in the message counts from 0, so the first entry is reported as
    // destination.files[0].
    if (name.empty()) return breach(fmt::format("upload claim {}: destination.files[{}] has no filename", id, i));
    if (safepath::Unsafe(name)) {
      return breach(
          fmt::format("upload claim {}: destination.files[{}] has an unsafe filename {}", id, i, Quote(name)));
    }
  }
  return std::nullopt;
}

// Maps the error text of a 409 to an outcome, ignoring ASCII case and surrounding blanks. "Cannot
// update a cancelled transfer." matches neither full sentence but has the common beginning, so it
// gives kTerminal; an empty or unrelated text gives kClaimLost.
ClaimProgressOutcome classifyProgressConflict(std::string_view body) {
  const std::string detail(TrimSpace(DecodeErrorDetail(body).detail));
  // The two full sentences must be compared before the prefix, because both begin with it and
  // would otherwise end up as kTerminal.
  if (EqualFoldASCII(detail, "Cannot update a completed transfer.")) return ClaimProgressOutcome::kAlreadyCompleted;
  if (EqualFoldASCII(detail, "Cannot update a paused transfer.")) return ClaimProgressOutcome::kPaused;
  if (ToLowerASCII(detail).starts_with("cannot update a")) return ClaimProgressOutcome::kTerminal;
  return ClaimProgressOutcome::kClaimLost;
}

}  // namespace tv::api
