/*
 * Answers console requests with one platform call each. Every executor method goes the same way:
 * it loads the credentials through `load_`, calls the matching api function with their server URL
 * and access token, and moves the result into the ipc payload. TV_ASSIGN_OR_RETURN ends a method
 * at the first failure, so without credentials no platform call is made. The methods share no
 * state beyond the constant `load_` of their own object and need no order among themselves. The
 * helpers at the top serve the trace-access and transfer-list methods alone.
 */
#include "daemon/platform_executors.h"

#include <optional>
#include <string>
#include <vector>

#include "api/catalogue.h"
#include "api/features.h"
#include "api/notebooks.h"
#include "api/runners.h"
#include "api/transfers.h"
#include "core/codes.h"

namespace tv::daemon {

namespace {

// The code of a trace-access refusal with this status.
const char* traceRefusalCode(int status) {
  // A status without a case of its own, such as 401 or 500, becomes the general server error, so
  // each refusal gets a code.
  switch (status) {
    case 400:
      return codes::kInvalidInput;
    case 403:
      return codes::kPermissionDenied;
    case 404:
      return codes::kCollectionNotFound;
    default:
      return codes::kServerError;
  }
}

// 0 and -3 become 50, while 1 and 500 stay as they are: no upper limit is set here.
int64_t resolveServerTransferPageSize(int64_t requested) { return requested < 1 ? kServerTransferPageSize : requested; }

// Takes the record by value so that its texts can be moved out; a record the caller moves in is
// spent afterwards. Some fields change their names on the way: `asset_content_title` becomes
// `title`, and `claimed_by_endpoint_id` becomes `claimed_endpoint_id`.
ipc::ServerTransferItem toServerTransferItem(api::TransferRecord r) {
  ipc::ServerTransferItem item;
  item.transfer_id = std::move(r.id);
  item.title = std::move(r.asset_content_title);
  item.type = std::move(r.type);
  item.status = std::move(r.status);
  item.bytes_transferred = r.bytes_transferred;
  item.total_bytes = r.total_bytes;
  item.created_at = std::move(r.created_at);
  item.updated_at = std::move(r.updated_at);
  item.origin = std::move(r.origin);
  item.project_id = std::move(r.project_id);
  item.project_name = std::move(r.project_name);
  item.repository_id = std::move(r.repository_id);
  item.repository_name = std::move(r.repository_name);
  item.executor = std::move(r.executor);
  item.claimed_endpoint_id = std::move(r.claimed_by_endpoint_id);
  item.claimed_endpoint_name = std::move(r.claimed_endpoint_name);
  item.target_endpoint_id = std::move(r.target_endpoint_id);
  item.target_endpoint_name = std::move(r.target_endpoint_name);
  item.available_actions = std::move(r.available_actions);
  return item;
}

}  // namespace

Result<ipc::CollectionCreateResponsePayload> APICollectionCreateExecutor::CreateCollection(
    const Context& ctx, const ipc::CollectionCreatePayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  // Only the platform call is cut loose from the request's cancellation; the credentials above are
  // still loaded under the request's own context.
  TV_ASSIGN_OR_RETURN(api::Collection created,
                      api::CreateCollection(Context::WithoutCancel(ctx), creds.server_url, creds.access_token,
                                            req.title, req.owner_type, req.owner_id, req.parent_id));
  // The values are matched to the payload's fields by position. Two values of the same type in the
  // wrong order would still compile and swap, say, the id with the title.
  return ipc::CollectionCreateResponsePayload{std::move(created.id), std::move(created.title),
                                              std::move(created.parent_id), std::move(created.owner_user_id),
                                              std::move(created.owner_project_id)};
}

Result<ipc::ProjectCreateResponsePayload> APIProjectExecutor::CreateProject(const Context& ctx,
                                                                            const ipc::ProjectCreatePayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  TV_ASSIGN_OR_RETURN(api::Project created, api::CreateProject(Context::WithoutCancel(ctx), creds.server_url,
                                                               creds.access_token, req.name, req.description));
  // Positional as well: a field added in the middle of the payload shifts the values after it, so
  // both places must change together.
  return ipc::ProjectCreateResponsePayload{std::move(created.id),
                                           std::move(created.name),
                                           std::move(created.description),
                                           std::move(created.owner_id),
                                           std::move(created.organization_id),
                                           std::move(created.root_collection_id),
                                           std::move(created.created_at)};
}

Result<ipc::FeatureAccessGetResultPayload> APIFeatureAccessExecutor::FeatureAccess(const Context& ctx) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  TV_ASSIGN_OR_RETURN(api::FeatureAccessSnapshot snap,
                      api::GetFeatureAccess(ctx, creds.server_url, creds.access_token));
  ipc::FeatureAccessGetResultPayload out;
  out.supported = snap.feature_flags.has_value();
  out.features = std::move(snap.feature_flags).value_or(api::FeatureMap{});
  // Unlike the user's switches, these have no flag beside them: organization switches that the
  // platform left out look the same as an empty map.
  out.organization_features =
      std::move(snap.organization_feature_flags).value_or(std::map<std::string, api::FeatureMap>{});
  out.is_system_admin = snap.is_system_admin;
  return out;
}

Result<ipc::NotebookTraceAccessResponsePayload> APINotebookTraceExecutor::Access(
    const Context& ctx, const ipc::NotebookTraceAccessPayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  auto grant = api::GetNotebookTraceAccess(ctx, creds.server_url, creds.access_token, req.collection_id, req.run_id,
                                           req.operation);
  if (!grant) {
    const Error& err = grant.error();
    // The refusal is looked for in the error's chain, so one wrapped in another error is still
    // coded by its status.
    if (const auto* refused = As<api::NotebookTraceAccessHTTPError>(err)) {
      // The text is that of the whole error rather than of the refusal found inside it, and a copy
      // of the error goes along as the cause. A 403, for instance, comes out as kPermissionDenied
      // with the text of `err`.
      return Fail(Error::Make<CodedError>(traceRefusalCode(refused->status_code()), err.Message(),
                                          std::make_shared<Error>(err)));
    }
    return Fail(err);
  }
  return std::move(*grant);
}

Result<ipc::RunnerJobTypesGetResultPayload> APIRunnerRegistryExecutor::JobTypeCatalogue(const Context& ctx) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  TV_ASSIGN_OR_RETURN(std::vector<api::RunnerJobTypeEntry> types,
                      api::GetRunnerJobTypeCatalogue(ctx, creds.server_url, creds.access_token));
  return ipc::RunnerJobTypesGetResultPayload{std::move(types)};
}

Result<ipc::RunnerListResultPayload> APIRunnerRegistryExecutor::ListRunners(const Context& ctx) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  TV_ASSIGN_OR_RETURN(std::vector<api::RunnerSummary> runners,
                      api::ListRunners(ctx, creds.server_url, creds.access_token));
  return ipc::RunnerListResultPayload{std::move(runners)};
}

Result<ipc::RunnerUpdateScopesResultPayload> APIRunnerRegistryExecutor::UpdateScopes(
    const Context& ctx, const ipc::RunnerUpdateScopesPayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  // A reset and an empty allow-list are two different requests: null and [].
  std::optional<std::vector<std::string>> job_types;
  // Filled from the request only without `reset`, so an empty list stays a value of its own.
  // Treating an empty list as absent would turn it into a return to the platform's default. With
  // `reset`, even a request that names job types leaves this optional empty.
  if (!req.reset) job_types = req.allowed_job_types;
  TV_ASSIGN_OR_RETURN(api::RunnerSummary runner,
                      api::UpdateRunnerScopes(ctx, creds.server_url, creds.access_token, req.runner_id, job_types));
  return ipc::RunnerUpdateScopesResultPayload{std::move(runner)};
}

Result<ipc::TransferServerListResponsePayload> APITransferListExecutor::ListServerTransfers(
    const Context& ctx, const ipc::TransferServerListPayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  api::TransferListQuery query;
  query.query = req.q;
  query.statuses = req.status;
  query.origin = req.origin;
  query.executor = req.executor;
  query.client_endpoint = req.client_endpoint;
  query.project = req.project;
  query.repository = req.repository;
  query.ordering = req.ordering;
  query.type = req.type;
  // The page number goes out as it came, 0 included; only the size gets a default here.
  query.page = req.page;
  query.page_size = resolveServerTransferPageSize(req.page_size);
  TV_ASSIGN_OR_RETURN(api::TransferPage page,
                      api::ListTransfers(Context::WithoutCancel(ctx), creds.server_url, creds.access_token, query));
  ipc::TransferServerListResponsePayload out;
  // The platform's total, not the length of `transfers`: with a total of 120 and a full page of
  // 50, `count` is 120 beside 50 items.
  out.count = page.count;
  out.transfers.reserve(page.results.size());
  // The records are taken by non-const reference because the move empties them; `page` is not read
  // again after this loop.
  for (api::TransferRecord& r : page.results) out.transfers.push_back(toServerTransferItem(std::move(r)));
  return out;
}

}  // namespace tv::daemon
