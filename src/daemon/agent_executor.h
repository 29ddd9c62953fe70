// The daemon's side of the agent requests: "agent.register" and the four
// "agent.folder_grants" requests, each one platform call with the signed-in
// user's token. Stateless: one instance serves every connection; it shares
// nothing with the loop of the `agent` command.

#ifndef TOLVENAR_DAEMON_AGENT_EXECUTOR_H_
#define TOLVENAR_DAEMON_AGENT_EXECUTOR_H_

#include "core/context.h"
#include "core/error.h"
#include "daemon/credentials.h"
#include "ipc/executors.h"

namespace tv::daemon {

// Every method first loads the credentials (a failure: CodedError
// "ERR_AUTH_REAUTH_REQUIRED" with the failure's text; the server is the
// stored URL, else TOLVENAR_SERVER, else the built-in one) and then makes its
// one call, whose error comes back unchanged. Registration uses the
// request's name, else the host name, else "tolvenar-agent". Grant paths
// that are not absolute are refused ("ERR_INVALID_INPUT") before any call.
class APIAgentExecutor final : public ipc::AgentExecutor {
 public:
  explicit APIAgentExecutor(CredentialLoader load) : load_(std::move(load)) {}

  Result<ipc::AgentFolderGrantPayload> CreateFolderGrant(const Context& ctx,
                                                         const ipc::AgentFolderGrantCreatePayload& req) override;
  Status DeleteFolderGrant(const Context& ctx, const ipc::AgentFolderGrantDeletePayload& req) override;
  Result<ipc::AgentFolderGrantsResponsePayload> ListFolderGrants(const Context& ctx,
                                                                 const ipc::AgentFolderGrantsListPayload& req) override;
  Result<ipc::AgentEndpointPayload> RegisterEndpoint(const Context& ctx, const ipc::AgentRegisterPayload& req) override;
  Result<ipc::AgentFolderGrantPayload> UpdateFolderGrant(const Context& ctx,
                                                         const ipc::AgentFolderGrantUpdatePayload& req) override;

 private:
  // The token and server of one request.
  Result<DaemonCreds> Creds(const Context& ctx) const;

  CredentialLoader load_;
};

}  // namespace tv::daemon

#endif  // TOLVENAR_DAEMON_AGENT_EXECUTOR_H_
