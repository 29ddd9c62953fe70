#include "daemon/asset_executor.h"

#include <limits>

#include "api/errors.h"
#include "api/policy.h"
#include "api/transfers.h"
#include "core/codes.h"
#include "core/text.h"
#include "daemon/credentials.h"
#include "daemon/upload_rollback.h"
#include "transfer/manager.h"

namespace tv::daemon {

namespace {

// The code a failed completion reports, first match wins.
std::string completionErrCode(const Error& err) {
  if (As<api::QuotaExceededError>(err)) return codes::kQuotaExceeded;
  if (As<api::TransferNotCompletedError>(err)) return codes::kTransferFailed;
  if (std::string policy = api::PolicyRefusalCode(err); !policy.empty()) return policy;
  if (const auto* http = As<api::HTTPStatusError>(err)) {
    if (http->status_code() == 401) return codes::kAuthReauthRequired;
    if (http->status_code() == 403) return codes::kPermissionDenied;
  }
  return codes::kServerError;
}

// An upload refused as invalid: the code "ERR_INVALID_INPUT" for the
// client, under a text that is the refusal alone (the reply carries the code
// beside it).
Error invalidUpload(std::string text) {
  Error coded = Coded(codes::kInvalidInput, text);
  return WithCause(std::move(text), std::move(coded));
}

// The sum of the declared file sizes. A negative size, or sizes whose sum
// does not fit, make the request invalid.
Result<int64_t> declaredTotal(const std::vector<ipc::UploadFile>& files) {
  int64_t total = 0;
  for (const ipc::UploadFile& f : files) {
    if (f.size < 0) return Fail(invalidUpload(fmt::format("file {}: negative size {}", Quote(f.filename), f.size)));
    if (f.size > std::numeric_limits<int64_t>::max() - total) {
      return Fail(invalidUpload(fmt::format("file {}: the declared sizes add up to more than {} bytes",
                                            Quote(f.filename), std::numeric_limits<int64_t>::max())));
    }
    total += f.size;
  }
  return total;
}

// The chunk size in MiB of an upload's managed transfer: the request's,
// else kDefaultChunkSizeMB.
int64_t uploadChunkSizeMB(const ipc::AssetUploadPayload& req) {
  return req.chunk_size_mb >= 1 ? req.chunk_size_mb : kDefaultChunkSizeMB;
}

// Holds the upload's start to every bound that the manager's start holds it
// to (transfer::CheckStart), refused as invalid ("ERR_INVALID_INPUT"). Before
// the session (an empty `prefix`), so that a transfer that would be refused,
// or could not complete, is refused before the platform makes anything for
// it: each name alone is then held to the bound of an object key. Again with
// the session's prefix, before the start, since a name can fit alone and not
// under the prefix.
Status checkUploadStart(const ipc::AssetUploadPayload& req, std::string_view prefix) {
  transfer::StartRequest start;
  start.direction = transfer::Direction::kUpload;
  start.backend = "s3";
  start.prefix = std::string(prefix);
  start.chunk_size_mb = uploadChunkSizeMB(req);
  start.files.reserve(req.files.size());
  for (const ipc::UploadFile& f : req.files) start.files.push_back({f.local_path, f.size, f.filename});
  if (Status st = transfer::CheckStart(start, transfer::kDefaultChunkSize); !st) {
    return Fail(invalidUpload(st.error().Message()));
  }
  return Ok();
}

template <class Session>
ipc::TransferStartPayload startOver(const Session& session, std::string direction) {
  ipc::TransferStartPayload start;
  start.transfer_id = session.transfer_id;
  start.direction = std::move(direction);
  start.endpoint = session.endpoint;
  start.bucket = session.credentials.bucket;
  start.region = session.credentials.region;
  start.prefix = session.prefix;
  start.backend = "s3";
  start.credentials = {session.credentials.access_key_id, session.credentials.secret_access_key,
                       session.credentials.session_token};
  return start;
}

}  // namespace

ipc::TransferStartPayload sessionTransferStart(const api::UploadSession& session) {
  return startOver(session, "upload");
}

ipc::TransferStartPayload sessionTransferStart(const api::DownloadSession& session) {
  return startOver(session, "download");
}

Status completeConsoleTransferWithCredentials(std::string_view server_url, std::string_view token,
                                              const std::string& transfer_id,
                                              const std::vector<ipc::FileCompletePayload>& files) {
  std::vector<api::CompletedFile> completed;
  completed.reserve(files.size());
  int64_t total = 0;
  for (const ipc::FileCompletePayload& f : files) {
    completed.push_back({f.file_name, f.bytes, f.checksum});
    total += f.bytes;
  }
  Status st = api::UpdateUploadProgress(Context(), server_url, token, transfer_id, total, completed);
  if (st) st = api::CompleteTransfer(Context(), server_url, token, transfer_id);
  if (!st) {
    const Error& err = st.error();
    return Fail(Error::Make<CodedError>(completionErrCode(err), err.Message(), std::make_shared<Error>(err)));
  }
  return Ok();
}

Status completeConsoleTransfer(const CredentialLoader& load, const std::string& transfer_id,
                               const std::vector<ipc::FileCompletePayload>& files) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(Context(), load));
  return completeConsoleTransferWithCredentials(creds.server_url, creds.access_token, transfer_id, files);
}

Result<ipc::AssetUploadAcceptedPayload> APIAssetExecutor::Upload(const Context& ctx, const ipc::AssetUploadPayload& req,
                                                                 const ipc::AssetUploadHook& hook) {
  TV_ASSIGN_OR_RETURN(int64_t total, declaredTotal(req.files));
  TV_RETURN_IF_ERROR(checkUploadStart(req, ""));
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  TV_ASSIGN_OR_RETURN(PreparedContent prepared, prepareAssetContent(ctx, creds.server_url, creds.access_token, req));

  // Like the preparation, the session is not cut short by the request: once
  // the asset exists, the upload ends started or rolled back.
  std::vector<std::string> names;
  names.reserve(req.files.size());
  for (const ipc::UploadFile& f : req.files) names.push_back(f.filename);
  auto session = api::InitiateUpload(Context::WithoutCancel(ctx), creds.server_url, creds.access_token,
                                     prepared.content_id, names);
  if (!session) {
    prepared.rollback(session.error());
    return Fail(Wrap(session.error(), "initiate upload"));
  }
  prepared.rollback.set_transfer_id(session->transfer_id);
  if (Status st = checkUploadStart(req, session->prefix); !st) {
    prepared.rollback(st.error());
    return Fail(st.error());
  }

  ipc::TransferStartPayload start = sessionTransferStart(*session);
  for (const ipc::UploadFile& f : req.files) start.files.push_back({f.local_path, f.size, f.filename});
  start.chunk_size_mb = uploadChunkSizeMB(req);
  start.on_complete = [load = load_, id = session->transfer_id](const std::vector<ipc::FileCompletePayload>& files) {
    return completeConsoleTransfer(load, id, files);
  };
  start.completion_kind = std::string(kConsoleUploadKind);

  // Registered before the start, so that no event of the transfer can
  // overtake the registration; a start that fails takes it back.
  ipc::AssetRegistration registration;
  if (hook) registration = hook(session->transfer_id, prepared.asset_id, prepared.content_id);
  auto accepted = manager_->Start(ctx, std::move(start));
  if (!accepted) {
    prepared.rollback(accepted.error());
    return Fail(Wrap(accepted.error(), "start transfer"));
  }
  registration.Keep();
  return ipc::AssetUploadAcceptedPayload{accepted->transfer_id, prepared.asset_id, prepared.content_id, total,
                                         accepted->chunk_count};
}

}  // namespace tv::daemon
