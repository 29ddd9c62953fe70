/*
 * Turns three console requests into platform calls, each with credentials loaded for that request,
 * and reduces the row that comes back to its id and status. Pause and restart differ only in the
 * call handed to `control`. Creating an upload may first prepare a content version, whose undo
 * step is kept until the platform has accepted the upload.
 */
#include "daemon/client_transfer_executor.h"

#include <string>

#include "api/client_transfers.h"
#include "daemon/upload_rollback.h"

namespace tv::daemon {

namespace {

ipc::ClientTransferControlResponsePayload toReply(api::ClientTransferRow row) {
  return {std::move(row.id), std::move(row.status)};
}

}  // namespace

Result<ipc::ClientTransferUploadResponsePayload> APIClientTransferExecutor::CreateClientUpload(
    const Context& ctx, const ipc::ClientTransferUploadPayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  std::string content_id = req.content_id;
  // A named content version has nothing to roll back.
  UploadRollback rollback;
  // A content id wins over an asset sent along with it. With neither, the empty id goes to the
  // platform call unchanged.
  if (content_id.empty() && req.asset) {
    // Not cut short by the request (upload_rollback.h).
    TV_ASSIGN_OR_RETURN(PreparedContent prepared,
                        prepareAssetContent(ctx, creds.server_url, creds.access_token, *req.asset));
    content_id = std::move(prepared.content_id);
    rollback = std::move(prepared.rollback);
  }
  // Not TV_ASSIGN_OR_RETURN, which would leave before the undo step: the error is kept in `row`,
  // handed to `rollback` and then returned.
  auto row = api::CreateClientUpload(ctx, creds.server_url, creds.access_token, content_id, req.endpoint_id,
                                     req.source_path, req.folder_grant_id);
  if (!row) {
    rollback(row.error());
    return Fail(row.error());
  }
  return toReply(std::move(*row));
}

Result<ipc::ClientTransferControlResponsePayload> APIClientTransferExecutor::PauseClientTransfer(
    const Context& ctx, const ipc::ClientTransferControlPayload& req) {
  return control(ctx, req, api::PauseClientTransfer);
}

Result<ipc::ClientTransferControlResponsePayload> APIClientTransferExecutor::RestartClientTransfer(
    const Context& ctx, const ipc::ClientTransferControlPayload& req) {
  return control(ctx, req, api::RestartClientTransfer);
}

Result<ipc::ClientTransferControlResponsePayload> APIClientTransferExecutor::control(
    const Context& ctx, const ipc::ClientTransferControlPayload& req, ControlCall call) const {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  TV_ASSIGN_OR_RETURN(api::ClientTransferRow row, call(ctx, creds.server_url, creds.access_token, req.transfer_id));
  return toReply(std::move(row));
}

}  // namespace tv::daemon
