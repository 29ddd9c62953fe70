// Server-side transfers: open upload and download sessions (temporary
// object-store credentials, endpoint, bucket, region and key prefix), report
// progress and finished files, complete a transfer, and list transfers.
//
// Every call takes a cancellation scope, the server's base URL and the
// user's access token, and follows the request recipe of request.h; a
// transfer id in a path is escaped as one segment, and an empty id, "." and
// ".." are refused before any request. Every refusal passes the policy
// gates, except the quota refusals of completion.
//
// Completion is the last call for a transfer. Once the server has completed
// it, a repeated progress update or completion still succeeds, so callers may
// repeat both after a crash or a retry.

#ifndef TOLVENAR_API_TRANSFERS_H_
#define TOLVENAR_API_TRANSFERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace tv::api {

// The filters of ListTransfers. Empty fields are not sent, except `origin`
// ("user" when empty) and `ordering` ("-created_at" when empty).
struct TransferListQuery {
  std::string query;                  // q
  std::vector<std::string> statuses;  // status, joined with ","
  std::string origin;
  std::string executor;
  std::string client_endpoint;
  std::string project;
  std::string repository;
  std::string ordering;
  std::string type;
  int64_t page = 0;       // sent when above 0
  int64_t page_size = 0;  // sent when above 0
};

// One server-side transfer.
struct TransferRecord {
  std::string id;
  std::string asset_content_id;
  std::string type;  // "upload" or "download"
  std::string status;
  std::string origin;
  int64_t bytes_transferred = 0;
  int64_t total_bytes = 0;
  std::string created_at;
  std::string updated_at;
  std::string asset_content_title;
  std::string project_name;
  std::string project_id;
  std::string repository_name;
  std::string repository_id;
  std::string executor;
  std::string claimed_by_endpoint_id;
  std::string claimed_endpoint_name;
  std::string target_endpoint_id;
  std::string target_endpoint_name;
  std::vector<std::string> available_actions;
};
TV_JSON_RECORD(TransferRecord, TV_FIELD(id), TV_FIELD(asset_content_id), TV_FIELD(type), TV_FIELD(status),
               TV_FIELD(origin), TV_FIELD(bytes_transferred), TV_FIELD(total_bytes), TV_FIELD(created_at),
               TV_FIELD(updated_at), TV_FIELD(asset_content_title), TV_FIELD(project_name), TV_FIELD(project_id),
               TV_FIELD(repository_name), TV_FIELD(repository_id), TV_FIELD(executor), TV_FIELD(claimed_by_endpoint_id),
               TV_FIELD(claimed_endpoint_name), TV_FIELD(target_endpoint_id), TV_FIELD(target_endpoint_name),
               TV_FIELD(available_actions));

// One page of the server's transfer list.
struct TransferPage {
  int64_t count = 0;                    // matching transfers in all
  std::optional<std::string> next;      // URL of the next page, or null
  std::optional<std::string> previous;  // URL of the previous page, or null
  std::vector<TransferRecord> results;
};
TV_JSON_RECORD(TransferPage, TV_FIELD(count), TV_FIELD(next), TV_FIELD(previous), TV_FIELD(results));

// Opens an upload session for content version `content_id`: POST
// /api/transfers/ with the file names (null when none are given); 201 succeeds.
Result<UploadSession> InitiateUpload(const Context& ctx, std::string_view base_url, std::string_view token,
                                     std::string_view content_id,
                                     const std::optional<std::vector<std::string>>& filenames);

// Opens a download session for content version `content_id`; 201 succeeds.
Result<DownloadSession> InitiateDownload(const Context& ctx, std::string_view base_url, std::string_view token,
                                         std::string_view content_id);

// Reports the bytes transferred so far. A 200 succeeds by its head alone
// (its body is closed unread, so a body that breaks off fails nothing); a
// 409 "Cannot update a completed transfer." counts as success; other
// refusals are HTTPStatusError.
Status UpdateProgress(const Context& ctx, std::string_view base_url, std::string_view token,
                      std::string_view transfer_id, int64_t bytes_transferred);

// As UpdateProgress, also reporting the finished files (an empty list is sent as []).
Status UpdateUploadProgress(const Context& ctx, std::string_view base_url, std::string_view token,
                            std::string_view transfer_id, int64_t bytes_transferred,
                            const std::vector<CompletedFile>& completed_files);

// Asks the server to verify and complete the transfer, retried on 502-504
// (retry.h). Fails with TransferNotCompletedError when the server answers
// another final status, QuotaExceededError on a quota refusal, and
// HTTPStatusError on other refusals; a 409 "Transfer already completed."
// counts as success.
Status CompleteTransfer(const Context& ctx, std::string_view base_url, std::string_view token,
                        std::string_view transfer_id);

// Cancels the transfer: POST /api/transfers/{transfer}/cancel/ without a
// body. Any 2xx, and 404 (no such transfer left), succeed; other refusals
// are "POST cancel: HTTP <status>: <body>" through the policy gates.
Status CancelTransfer(const Context& ctx, std::string_view base_url, std::string_view token,
                      std::string_view transfer_id);

// One page of the server's transfers matching `query`.
Result<TransferPage> ListTransfers(const Context& ctx, std::string_view base_url, std::string_view token,
                                   const TransferListQuery& query);

}  // namespace tv::api

#endif  // TOLVENAR_API_TRANSFERS_H_
