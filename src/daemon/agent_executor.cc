/*
 * Turns each agent request into a single platform call and hands back what that call returns,
 * value or error. A method starts with Creds, which runs load_ anew for the request and keeps
 * nothing, so no state passes from one request to the next. Requests that carry a grant path have
 * it checked ahead of that, so a bad path is reported as invalid input even when no credentials
 * can be loaded.
 */
#include "daemon/agent_executor.h"

#include "api/agent_calls.h"
#include "api/endpoint_identity.h"
#include "core/codes.h"
#include "core/env.h"

namespace tv::daemon {
namespace {

// A grant folder must be absolute: the agent would otherwise resolve it
// against its own working directory.
Status CheckGrantPath(const std::string& path) {
  // The emptiness test has to come first: front() on an empty string is undefined. "/data" passes,
  // while "data" and "" are refused.
  if (!path.empty() && path.front() == '/') return Ok();
  return Fail(Coded(codes::kInvalidInput, "folder grant path must be absolute"));
}

}  // namespace

Result<DaemonCreds> APIAgentExecutor::Creds(const Context& ctx) const {
  auto rec = load_(ctx);
  if (!rec) return Fail(Coded(codes::kAuthReauthRequired, rec.error().Message()));
  return DaemonCreds{rec->access_token, ChooseServerURL({rec->server_url, EnvOrDefault("TOLVENAR_SERVER", "")})};
}

Result<ipc::AgentEndpointPayload> APIAgentExecutor::RegisterEndpoint(const Context& ctx,
                                                                     const ipc::AgentRegisterPayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, Creds(ctx));
  return api::RegisterEndpoint(ctx, creds.server_url, creds.access_token, api::EndpointName(req.name),
                               api::kAgentVersion, api::EndpointPlatform());
}

Result<ipc::AgentFolderGrantsResponsePayload> APIAgentExecutor::ListFolderGrants(
    const Context& ctx, const ipc::AgentFolderGrantsListPayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, Creds(ctx));
  TV_ASSIGN_OR_RETURN(auto grants,
                      api::ListEndpointFolderGrants(ctx, creds.server_url, creds.access_token, req.endpoint_id));
  return ipc::AgentFolderGrantsResponsePayload{std::move(grants)};
}

Result<ipc::AgentFolderGrantPayload> APIAgentExecutor::CreateFolderGrant(
    const Context& ctx, const ipc::AgentFolderGrantCreatePayload& req) {
  TV_RETURN_IF_ERROR(CheckGrantPath(req.path));
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, Creds(ctx));
  api::ClientEndpointFolderGrant grant;
  grant.path = req.path;
  grant.display_name = req.display_name;
  grant.can_read = req.can_read;
  grant.can_write = req.can_write;
  return api::CreateEndpointFolderGrant(ctx, creds.server_url, creds.access_token, req.endpoint_id, grant);
}

Result<ipc::AgentFolderGrantPayload> APIAgentExecutor::UpdateFolderGrant(
    const Context& ctx, const ipc::AgentFolderGrantUpdatePayload& req) {
  // An update may leave the path out, and then there is nothing to check; a path that is present
  // but empty is refused like a relative one.
  if (req.path) TV_RETURN_IF_ERROR(CheckGrantPath(*req.path));
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, Creds(ctx));
  // Filled by position, so the order must stay that of FolderGrantPatch's members. Fields the
  // request leaves unset are handed on as they came.
  api::FolderGrantPatch patch{req.can_read, req.can_write, req.display_name, req.path};
  return api::UpdateEndpointFolderGrant(ctx, creds.server_url, creds.access_token, req.endpoint_id, req.grant_id,
                                        patch);
}

Status APIAgentExecutor::DeleteFolderGrant(const Context& ctx, const ipc::AgentFolderGrantDeletePayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, Creds(ctx));
  return api::DeleteEndpointFolderGrant(ctx, creds.server_url, creds.access_token, req.endpoint_id, req.grant_id);
}

}  // namespace tv::daemon
