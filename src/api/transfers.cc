/*
 * Drives the life of a transfer on the platform: open a session, report progress, complete or
 * cancel it, and list transfers. Each operation builds its URL and body, makes the request and
 * sorts the answer by status; the helper macros return early on the first failure. Some refusals
 * count as success, because they show that the transfer is already in the state the caller wants.
 * What remains goes through the policy gates as an error, typed for progress and completion so
 * that callers can tell the cases apart.
 */
#include "api/transfers.h"

#include <fmt/format.h>

#include "api/clients.h"
#include "api/errors.h"
#include "api/request.h"
#include "api/retry.h"
#include "core/codes.h"
#include "core/text.h"

namespace tv::api {

namespace {

// One day, in seconds: how long a session's credentials are asked to last.
constexpr int64_t kSessionSeconds = 86400;

// The defaults fill everything except the content id and the file list; `files` is encoded even
// without a value, as null.
struct UploadRequest {
  std::string content_id;
  int64_t expires_in = kSessionSeconds;
  std::optional<std::vector<std::string>> files;  // null when not given
  std::string origin = "system";
  std::string type = "upload";
};
TV_JSON_RECORD(UploadRequest, TV_FIELD(content_id), TV_FIELD(expires_in), TV_FIELD(files), TV_FIELD(origin),
               TV_FIELD(type));

struct DownloadRequest {
  std::string content_id;
  int64_t expires_in = kSessionSeconds;
  std::string origin = "system";
  std::string type = "download";
};
TV_JSON_RECORD(DownloadRequest, TV_FIELD(content_id), TV_FIELD(expires_in), TV_FIELD(origin), TV_FIELD(type));

// Unlike `files` of an upload request, a missing list here leaves the member out of the JSON.
struct ProgressRequest {
  int64_t bytes_transferred = 0;
  std::optional<std::vector<CompletedFile>> completed_files;  // left out when not given
};
TV_JSON_RECORD(ProgressRequest, TV_FIELD(bytes_transferred), TV_FIELD_OMITEMPTY(completed_files));

struct CompletionAnswer {
  std::string status;
};
TV_JSON_RECORD(CompletionAnswer, TV_FIELD(status));

// Opens a session of either kind.
template <class Session, class Body>
Result<Session> Initiate(const Context& ctx, std::string_view base_url, std::string_view token, const Body& body,
                         std::string_view what) {
  // Body is deduced from the argument, while Session must be named by the caller and decides how
  // the answer is decoded.
  TV_ASSIGN_OR_RETURN(std::string text, EncodeBody(body));
  TV_ASSIGN_OR_RETURN(Reply reply, Call(ctx, defaultClient(), "POST", fmt::format("{}/api/transfers/", base_url), token,
                                        std::move(text), "POST transfers"));
  // Only 201 means that a session was created; a 200 is refused too.
  if (reply.status != 201) {
    return Fail(Refused(base_url, reply, RefusalError("POST transfers", reply.status, reply.body)));
  }
  return DecodeReply<Session>(what, reply.body);
}

// The typed refusal of the progress and completion calls, then the gates.
Error StatusRefusal(std::string_view base_url, std::string_view operation, const Reply& reply) {
  // The typed error carries operation, status and trimmed body; it is what the gates are given to
  // work from.
  return Refused(
      base_url, reply,
      Error::Make<HTTPStatusError>(std::string(operation), reply.status, std::string(TrimSpace(reply.body))));
}

// Serves both public progress calls; without `files` the report carries the byte count alone.
Status updateProgress(const Context& ctx, std::string_view base_url, std::string_view token,
                      std::string_view transfer_id, int64_t bytes, std::optional<std::vector<CompletedFile>> files) {
  // An id that PathSegment refuses ends the call before any request is made.
  TV_ASSIGN_OR_RETURN(std::string seg, PathSegment("transfer id", transfer_id));
  TV_ASSIGN_OR_RETURN(std::string body, EncodeBody(ProgressRequest{bytes, std::move(files)}));
  // A 200 says all there is to say: its body is closed unread, so one that
  // breaks off after the head (the report was taken) fails nothing.
  TV_ASSIGN_OR_RETURN(Reply reply,
                      Call(ctx, defaultClient(), "PATCH", fmt::format("{}/api/transfers/{}/", base_url, seg), token,
                           std::move(body), "PATCH transfer", /*unread_status=*/200));
  if (reply.status == 200) return Ok();
  // A report can arrive after the transfer was completed, and then it has nothing left to change.
  // The whole trimmed message must match, ignoring ASCII case; a 409 with any other text is an
  // error.
  if (reply.status == 409 &&
      EqualFoldASCII(TrimSpace(DecodeErrorDetail(reply.body).detail), "Cannot update a completed transfer.")) {
    return Ok();  // the server already closed the transfer
  }
  return Fail(StatusRefusal(base_url, "PATCH transfer", reply));
}

}  // namespace

Result<UploadSession> InitiateUpload(const Context& ctx, std::string_view base_url, std::string_view token,
                                     std::string_view content_id,
                                     const std::optional<std::vector<std::string>>& filenames) {
  UploadRequest body;
  body.content_id = std::string(content_id);
  // Without filenames this stays empty and is sent as null, which differs from an empty list.
  body.files = filenames;
  return Initiate<UploadSession>(ctx, base_url, token, body, "upload session");
}

Result<DownloadSession> InitiateDownload(const Context& ctx, std::string_view base_url, std::string_view token,
                                         std::string_view content_id) {
  DownloadRequest body;
  body.content_id = std::string(content_id);
  return Initiate<DownloadSession>(ctx, base_url, token, body, "transfer response");
}

Status UpdateProgress(const Context& ctx, std::string_view base_url, std::string_view token,
                      std::string_view transfer_id, int64_t bytes_transferred) {
  return updateProgress(ctx, base_url, token, transfer_id, bytes_transferred, std::nullopt);
}

Status UpdateUploadProgress(const Context& ctx, std::string_view base_url, std::string_view token,
                            std::string_view transfer_id, int64_t bytes_transferred,
                            const std::vector<CompletedFile>& completed_files) {
  // The list is copied into the request, so the caller's vector stays untouched.
  return updateProgress(ctx, base_url, token, transfer_id, bytes_transferred, completed_files);
}

// Success means that the platform holds the transfer as completed, whether through this call or an
// earlier one. An answer that names another state, a quota refusal and any other refusal each give
// an error type of their own.
Status CompleteTransfer(const Context& ctx, std::string_view base_url, std::string_view token,
                        std::string_view transfer_id) {
  TV_ASSIGN_OR_RETURN(std::string seg, PathSegment("transfer id", transfer_id));
  TV_ASSIGN_OR_RETURN(http::Request req,
                      NewRequest("POST", fmt::format("{}/api/transfers/{}/complete/", base_url, seg), token));
  // If this request reaches the platform a second time, the 409 it may then get is accepted below,
  // so repeating a completion does no harm.
  auto reply = doIdempotentRequest(ctx, req);
  if (!reply) return Fail(Wrap(reply.error(), "POST complete"));
  // Unlike in updateProgress, the body matters even under a 200, since it can name an unfinished
  // state; a broken read is therefore an error.
  if (reply->read_error) return Fail(Wrap(*reply->read_error, "read complete response"));

  if (reply->status == 200) {
    auto answer = json::Decode<CompletionAnswer>(reply->body);
    // {"status":"failed"} gives the typed error with that state. {"status":"completed"}, {} and a
    // body that does not decode all count as completed.
    if (answer && !answer->status.empty() && answer->status != "complete" && answer->status != "completed") {
      return Fail(Error::Make<TransferNotCompletedError>(std::string(transfer_id), answer->status));
    }
    return Ok();  // complete, or an answer without a status
  }
  // A 409 has three readings, tried in order: already completed is success, a quota refusal gets
  // its own type, and the rest falls through to the general refusal.
  if (reply->status == 409) {
    ErrorDetail refusal = DecodeErrorDetail(reply->body);
    // A view into refusal.detail, valid only while `refusal` lives unchanged.
    std::string_view detail = TrimSpace(refusal.detail);
    if (EqualFoldASCII(detail, "Transfer already completed.") || EqualFoldASCII(detail, "Transfer already complete.")) {
      return Ok();
    }
    std::string lower = ToLowerASCII(refusal.detail);
    // Either the code or the wording is enough, so "Storage quota reached" is recognised even
    // without the code.
    if (refusal.code == codes::kQuotaExceeded || lower.find("quota") != std::string::npos ||
        lower.find("storage is suspended") != std::string::npos) {
      // The detail can be empty only when the code matched; the raw body then keeps the error from
      // having no text.
      return Fail(Error::Make<QuotaExceededError>(refusal.detail.empty() ? reply->body : refusal.detail));
    }
  }
  return Fail(StatusRefusal(base_url, "POST complete", *reply));
}

Status CancelTransfer(const Context& ctx, std::string_view base_url, std::string_view token,
                      std::string_view transfer_id) {
  TV_ASSIGN_OR_RETURN(std::string seg, PathSegment("transfer id", transfer_id));
  TV_ASSIGN_OR_RETURN(
      Reply reply, Call(ctx, defaultClient(), "POST", fmt::format("{}/api/transfers/{}/cancel/", base_url, seg), token,
                        std::nullopt, "POST cancel"));
  // A 404 counts as cancelled: there is no transfer left to stop. Every 2xx is accepted, and the
  // body is not looked at.
  if ((reply.status >= 200 && reply.status < 300) || reply.status == 404) return Ok();
  return Fail(Refused(base_url, reply, RefusalError("POST cancel", reply.status, reply.body)));
}

// With all texts and lists empty and both page numbers 0, just two parameters are sent:
// origin=user and ordering=-created_at.
Result<TransferPage> ListTransfers(const Context& ctx, std::string_view base_url, std::string_view token,
                                   const TransferListQuery& query) {
  std::vector<std::pair<std::string, std::string>> params;
  // Leaves out empty values, so that a filter not set is absent from the URL and not sent as an
  // empty one.
  auto optional = [&](const char* key, const std::string& value) {
    if (!value.empty()) params.emplace_back(key, value);
  };
  optional("q", query.query);
  // Several states share one parameter: "a" and "b" are sent as the value "a,b".
  if (!query.statuses.empty()) params.emplace_back("status", Join(query.statuses, ","));
  // Origin and ordering are sent in every request; an empty field means the default, not "no
  // filter".
  params.emplace_back("origin", query.origin.empty() ? "user" : query.origin);
  optional("executor", query.executor);
  optional("client_endpoint", query.client_endpoint);
  optional("project", query.project);
  optional("repository", query.repository);
  params.emplace_back("ordering", query.ordering.empty() ? "-created_at" : query.ordering);
  optional("type", query.type);
  // Zero and negative numbers are left out, which leaves the choice of page and page size to the
  // platform.
  if (query.page > 0) params.emplace_back("page", std::to_string(query.page));
  if (query.page_size > 0) params.emplace_back("page_size", std::to_string(query.page_size));

  TV_ASSIGN_OR_RETURN(
      Reply reply, Call(ctx, defaultClient(), "GET", fmt::format("{}/api/transfers/{}", base_url, QueryString(params)),
                        token, std::nullopt, "GET transfers"));
  if (reply.status != 200) {
    return Fail(Refused(base_url, reply, RefusalError("GET transfers", reply.status, reply.body)));
  }
  return DecodeReply<TransferPage>("transfers", reply.body);
}

}  // namespace tv::api
