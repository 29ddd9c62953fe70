// The asset executor's streamed and byte-reading requests: chat turns, file
// previews, collection statistics and the search summary stream. Each loads
// the credentials, makes one call within the request's scope and hands the
// platform's answer back in its reply record (the summary: frame by frame).

#include <fmt/format.h>

#include <utility>

#include "api/chat.h"
#include "api/statistics.h"
#include "api/summary.h"
#include "core/encoding.h"
#include "core/json.h"
#include "daemon/asset_errors.h"
#include "daemon/asset_executor.h"
#include "daemon/credentials.h"
#include "preview/asset_preview.h"

namespace tv::daemon {

namespace {

// The statistics request body: both flags, always.
struct StatisticsBody {
  bool force = false;
  bool include_descendants = false;
};
TV_JSON_RECORD(StatisticsBody, TV_FIELD(force), TV_FIELD(include_descendants));

// The failure as the console sees it: coded by `table` behind the policy
// refusals when it gives a code, else in `context` (unchanged when empty).
Error classified(const Error& err, int status, StatusTable table, std::string_view context) {
  if (auto coded = codedFailure(err, status, table)) return *coded;
  return context.empty() ? err : Wrap(err, context);
}

}  // namespace

ipc::AssetPreviewBytesResponsePayload previewPayloadFrom(const preview::PreviewBytes& p) {
  ipc::AssetPreviewBytesResponsePayload out;
  out.kind = p.kind;
  out.content_type = p.content_type;
  out.filename = p.filename;
  if (!p.data.empty()) out.data = Base64Encode(p.data);
  out.size = p.size;
  out.truncated = p.truncated;
  out.too_large = p.too_large;
  out.cap = p.cap;
  return out;
}

Result<ipc::ConsoleChatResponsePayload> APIAssetExecutor::ConsoleChat(const Context& ctx,
                                                                      const ipc::ConsoleChatPayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  auto turn = api::ConsoleChatTurn(ctx, creds.server_url, creds.access_token, req.thread_id, req.content);
  if (!turn.result) return Fail(classified(turn.result.error(), turn.status, trashRestoreErrCode, "console chat"));
  api::ChatTurnResult& r = *turn.result;
  ipc::ConsoleChatResponsePayload out;
  out.thread_id = std::move(r.thread_id);
  out.message_id = std::move(r.message_id);
  out.content = std::move(r.content);
  out.tool_trace.reserve(r.tool_trace.size());
  for (api::ChatToolCall& t : r.tool_trace) {
    out.tool_trace.push_back({std::move(t.name), t.ok, t.result_count, t.elapsed_ms});
  }
  out.status = std::move(r.status);
  out.reason = std::move(r.reason);
  out.detail = std::move(r.detail);
  return out;
}

Result<ipc::AssetPreviewBytesResponsePayload> APIAssetExecutor::ReadAssetPreviewBytes(
    const Context& ctx, const ipc::AssetPreviewBytesPayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  auto got =
      preview::AssetPreviewBytes(ctx, creds.server_url, creds.access_token, req.asset_id, req.content_id, req.kind);
  // A preview reports no HTTP status, so only a policy refusal gives a code.
  if (!got)
    return Fail(classified(got.error(), 0, trashRestoreErrCode, fmt::format("asset preview bytes {}", req.kind)));
  return previewPayloadFrom(*got);
}

Result<ipc::CollectionStatisticsResponsePayload> APIAssetExecutor::CollectionStatistics(
    const Context& ctx, const ipc::CollectionStatisticsPayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  TV_ASSIGN_OR_RETURN(std::string body, json::Encode(StatisticsBody{req.force, req.include_descendants}));
  auto got = api::CollectionStatistics(ctx, creds.server_url, creds.access_token, req.collection_id, body);
  if (!got.result) return Fail(Wrap(got.result.error(), "collection statistics"));
  auto data = json::Raw::ParseAnyDepth(*got.result);
  if (!data) return Fail(Wrap(data.error(), "collection statistics"));
  return ipc::CollectionStatisticsResponsePayload{got.status, std::move(*data)};
}

Status APIAssetExecutor::SearchSummary(const Context& ctx, const ipc::SearchSummaryPayload& req,
                                       const ipc::SummaryFrameFunc& frame) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  auto forward = [&frame](std::string_view event, std::string_view text, std::string_view data) -> Status {
    ipc::SearchSummaryFramePayload payload{std::string(event), std::string(text), {}};
    if (!data.empty()) {
      TV_ASSIGN_OR_RETURN(payload.data, json::Raw::Parse(data));
    }
    return frame(payload);
  };
  auto got = api::StreamSearchSummary(ctx, creds.server_url, creds.access_token, forward, req.asset_ids, req.context);
  if (!got.result) return Fail(classified(got.result.error(), got.status, searchAssetsErrCode, ""));
  return Ok();
}

}  // namespace tv::daemon
