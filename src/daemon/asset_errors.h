// The wire codes of the asset executor's failures. The console reacts to
// codes, not to texts: a failed platform call either keeps its text (inside
// a short context) or becomes a CodedError whose code the console knows.
// The choice is made here, from the policy refusals in the failure's chain
// and from one status table per kind of request. Pure functions, no state.

#ifndef TOLVENAR_DAEMON_ASSET_ERRORS_H_
#define TOLVENAR_DAEMON_ASSET_ERRORS_H_

#include <optional>
#include <string>

#include "core/error.h"

namespace tv::daemon {

// A status table: the code for an HTTP status (0 when the call got no
// answer), or "" when the table has none for it. Every 2xx, every 5xx, 0 and
// every 4xx other than 400, 401, 403, 404, 409 and 410 is "" in every table.
using StatusTable = std::string (*)(int status);

// 400 "ERR_INVALID_INPUT", 403 "ERR_PERMISSION_DENIED", 404
// "ERR_ASSET_NOT_FOUND", 409 "ERR_RELATIONSHIP_EXISTS".
std::string relationshipErrCode(int status);
// 400 "ERR_INVALID_INPUT", 403 "ERR_PERMISSION_DENIED", 404
// "ERR_RELATIONSHIP_NOT_FOUND".
std::string deleteRelationshipErrCode(int status);
// 400 "ERR_INVALID_INPUT", 403 "ERR_PERMISSION_DENIED", 404
// "ERR_COLLECTION_NOT_FOUND".
std::string collectionAssetsErrCode(int status);
// 400 "ERR_INVALID_INPUT", 403 "ERR_PERMISSION_DENIED" (searches, the trash
// listing and the summary stream).
std::string searchAssetsErrCode(int status);
// 400 "ERR_INVALID_INPUT", 403 "ERR_PERMISSION_DENIED", 404
// "ERR_TRASH_ENTRY_NOT_FOUND" (trash restore, console reads, chat turns).
std::string trashRestoreErrCode(int status);
// 400 "ERR_INVALID_INPUT", 403 "ERR_PERMISSION_DENIED", 404
// "ERR_ASSET_NOT_FOUND".
std::string assetSidebarErrCode(int status);
// 300-399 "ERR_NETWORK" (console writes follow no redirect), 400
// "ERR_INVALID_INPUT", 401 "ERR_AUTH_REAUTH_REQUIRED", 403
// "ERR_PERMISSION_DENIED", 404 and 410 "ERR_CONSOLE_ACTION_UNAVAILABLE", 409
// "ERR_CONSOLE_ACTION_CONFLICT".
std::string consoleWriteErrCode(int status);

// The code of a failed call: the policy-refusal code of `err`'s chain when
// there is one (it wins over any status), else `table`'s code for `status`,
// else "".
std::string consoleErrCode(const Error& err, int status, StatusTable table);

// The failure as the console sees it when consoleErrCode finds a code: a
// CodedError with that code whose message is `err`'s full text and which
// keeps `err` as its cause; nothing when there is no code.
std::optional<Error> codedFailure(const Error& err, int status, StatusTable table);

// The status of the HTTPStatusError in `err`'s chain, or 0 when the failure
// carries none (no answer, or a refusal before anything was sent).
int httpStatusOf(const Error& err);

}  // namespace tv::daemon

#endif  // TOLVENAR_DAEMON_ASSET_ERRORS_H_
