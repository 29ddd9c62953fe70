/*
 * Turns a failed platform call into the code its reply carries. A policy refusal in the error is
 * tried first, then the caller's status table, and the tables share one fallback for 400, 403 and
 * 404. An empty string means no code, so the caller keeps the plain error.
 */
#include "daemon/asset_errors.h"

#include "api/errors.h"
#include "api/policy.h"
#include "core/codes.h"

namespace tv::daemon {

namespace {

// The shared part of every table: 400 and 403; `not_found` for 404.
std::string commonCode(int status, const char* not_found) {
  switch (status) {
    case 400:
      return codes::kInvalidInput;
    case 403:
      return codes::kPermissionDenied;
    case 404:
      // A null `not_found` must not reach std::string, whose construction from null is undefined.
      return not_found != nullptr ? not_found : "";
    default:
      return "";
  }
}

}  // namespace

std::string relationshipErrCode(int status) {
  if (status == 409) return codes::kRelationshipExists;
  return commonCode(status, codes::kAssetNotFound);
}

std::string deleteRelationshipErrCode(int status) { return commonCode(status, codes::kRelationshipNotFound); }

std::string collectionAssetsErrCode(int status) { return commonCode(status, codes::kCollectionNotFound); }

std::string searchAssetsErrCode(int status) { return commonCode(status, nullptr); }

std::string trashRestoreErrCode(int status) { return commonCode(status, codes::kTrashEntryNotFound); }

std::string assetSidebarErrCode(int status) { return commonCode(status, codes::kAssetNotFound); }

std::string consoleWriteErrCode(int status) {
  if (status >= 300 && status <= 399) return codes::kNetwork;
  switch (status) {
    case 401:
      return codes::kAuthReauthRequired;
    case 404:
    case 410:
      return codes::kConsoleActionUnavailable;
    case 409:
      return codes::kConsoleActionConflict;
    default:
      // 404 was taken above, so only 400 and 403 still gain a code here.
      return commonCode(status, nullptr);
  }
}

std::string consoleErrCode(const Error& err, int status, StatusTable table) {
  // A 403 carrying a policy refusal thus reports the policy's code, not kPermissionDenied.
  if (std::string policy = api::PolicyRefusalCode(err); !policy.empty()) return policy;
  return table(status);
}

std::optional<Error> codedFailure(const Error& err, int status, StatusTable table) {
  std::string code = consoleErrCode(err, status, table);
  if (code.empty()) return std::nullopt;
  // The cause is a copy, so it outlives the caller's `err`.
  return Error::Make<CodedError>(std::move(code), err.Message(), std::make_shared<Error>(err));
}

int httpStatusOf(const Error& err) {
  const auto* http = As<api::HTTPStatusError>(err);
  return http != nullptr ? http->status_code() : 0;
}

}  // namespace tv::daemon
