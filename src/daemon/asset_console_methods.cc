// The asset executor's console pass-through methods: console reads and
// writes and the asset side panels. Each loads the credentials, makes one
// call of api/console.h within the request's scope and hands the
// platform's JSON back in its reply record.

#include <fmt/format.h>

#include "api/console.h"
#include "api/policy.h"
#include "core/codes.h"
#include "core/json.h"
#include "daemon/asset_errors.h"
#include "daemon/asset_executor.h"
#include "daemon/credentials.h"

namespace tv::daemon {

namespace {

// The reply's data from a successful call, or the call's failure: coded by
// `table` (behind the policy refusals) when it has a code, else inside
// `context`.
Result<json::Raw> Relayed(api::WithStatus<std::string> got, StatusTable table, std::string_view context) {
  if (!got.result) {
    const Error& err = got.result.error();
    if (auto coded = codedFailure(err, got.status, table)) return Fail(*coded);
    return Fail(Wrap(err, context));
  }
  auto data = json::Raw::ParseAnyDepth(*got.result);
  if (!data) return Fail(Wrap(data.error(), context));
  return data;
}

// The console-write chain: pending terms, then a refusal by the write
// allowlist, then the policy and status codes of console writes.
std::string consoleWriteCode(const Error& err, int status) {
  if (Is(err, api::ErrTermsAcceptanceRequired())) return codes::kTermsAcceptanceRequired;
  if (Is(err, api::ErrConsoleWriteRefused())) return codes::kInvalidInput;
  return consoleErrCode(err, status, consoleWriteErrCode);
}

}  // namespace

Result<ipc::ConsoleReadResponsePayload> APIAssetExecutor::ConsoleRead(const Context& ctx,
                                                                      const ipc::ConsoleReadPayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  auto got = !req.body.empty()
                 ? api::ConsolePostRead(ctx, creds.server_url, creds.access_token, req.resource, req.body.text())
                 : api::ConsoleRead(ctx, creds.server_url, creds.access_token, req.resource, req.params, req.query);
  TV_ASSIGN_OR_RETURN(json::Raw data,
                      Relayed(std::move(got), trashRestoreErrCode, fmt::format("console read {}", req.resource)));
  return ipc::ConsoleReadResponsePayload{req.resource, std::move(data)};
}

Result<ipc::ConsoleWriteResponsePayload> APIAssetExecutor::ConsoleWrite(const Context& ctx,
                                                                        const ipc::ConsoleWritePayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  auto got = api::ConsoleWrite(ctx, creds.server_url, creds.access_token, req.action, req.object_id, req.related_id,
                               req.body.text());
  const std::string context = fmt::format("console write {}", req.action);
  if (!got.result) {
    const Error& err = got.result.error();
    std::string code = consoleWriteCode(err, got.status);
    if (code.empty()) return Fail(Wrap(err, context));
    return Fail(Error::Make<CodedError>(std::move(code), err.Message(), std::make_shared<Error>(err)));
  }
  auto data = json::Raw::ParseAnyDepth(*got.result);
  if (!data) return Fail(Wrap(data.error(), context));
  return ipc::ConsoleWriteResponsePayload{req.action, std::move(*data)};
}

Result<ipc::AssetSidebarReadResponsePayload> APIAssetExecutor::ReadAssetSidebar(
    const Context& ctx, const ipc::AssetSidebarReadPayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  auto got = api::AssetSidebarRead(ctx, creds.server_url, creds.access_token, req.asset_id, req.query, req.resource);
  TV_ASSIGN_OR_RETURN(json::Raw data,
                      Relayed(std::move(got), assetSidebarErrCode, fmt::format("asset sidebar read {}", req.resource)));
  return ipc::AssetSidebarReadResponsePayload{req.resource, std::move(data)};
}

Result<ipc::AssetSidebarWriteResponsePayload> APIAssetExecutor::WriteAssetSidebar(
    const Context& ctx, const ipc::AssetSidebarWritePayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  auto got = api::AssetSidebarWrite(ctx, creds.server_url, creds.access_token, req.asset_id, req.action, req.related_id,
                                    req.body.text());
  TV_ASSIGN_OR_RETURN(json::Raw data,
                      Relayed(std::move(got), assetSidebarErrCode, fmt::format("asset sidebar write {}", req.action)));
  return ipc::AssetSidebarWriteResponsePayload{req.action, std::move(data)};
}

}  // namespace tv::daemon
