// The client-transfer executor: has the platform create an upload that a
// registered endpoint's agent later runs from one of its folder grants, and
// pauses or restarts a server-side transfer. The daemon moves no bytes here.
//
// It holds nothing but its credential source and loads the credentials anew
// for every request. Platform failures go back unchanged (the IPC layer
// finds a CodedError or a policy refusal in them, or reports
// "ERR_SERVER_ERROR").

#ifndef TOLVENAR_DAEMON_CLIENT_TRANSFER_EXECUTOR_H_
#define TOLVENAR_DAEMON_CLIENT_TRANSFER_EXECUTOR_H_

#include <string_view>

#include "api/client_transfers.h"
#include "core/context.h"
#include "core/error.h"
#include "daemon/credentials.h"
#include "ipc/executors.h"

namespace tv::daemon {

class APIClientTransferExecutor : public ipc::ClientTransferExecutor {
 public:
  explicit APIClientTransferExecutor(CredentialLoader load) : load_(std::move(load)) {}

  // Uploads into `req.content_id`, or first prepares the asset and a content
  // version declaring `req.asset`'s files (as a console upload does; the
  // local paths are not used, the endpoint supplies the bytes). When the
  // platform then refuses the client upload, an asset that this request
  // created and that holds only its own version goes to the trash; the
  // refusal is the result.
  Result<ipc::ClientTransferUploadResponsePayload> CreateClientUpload(
      const Context& ctx, const ipc::ClientTransferUploadPayload& req) override;
  Result<ipc::ClientTransferControlResponsePayload> PauseClientTransfer(
      const Context& ctx, const ipc::ClientTransferControlPayload& req) override;
  Result<ipc::ClientTransferControlResponsePayload> RestartClientTransfer(
      const Context& ctx, const ipc::ClientTransferControlPayload& req) override;

 private:
  // The platform's pause or restart of one transfer.
  using ControlCall = Result<api::ClientTransferRow> (*)(const Context&, std::string_view base_url,
                                                         std::string_view token, std::string_view transfer_id);
  Result<ipc::ClientTransferControlResponsePayload> control(const Context& ctx,
                                                            const ipc::ClientTransferControlPayload& req,
                                                            ControlCall call) const;

  const CredentialLoader load_;
};

}  // namespace tv::daemon

#endif  // TOLVENAR_DAEMON_CLIENT_TRANSFER_EXECUTOR_H_
