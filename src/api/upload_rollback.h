// The rollback of an upload that failed before its bytes began to move: an
// asset that the upload created, and that holds nothing but the upload's own
// content version, goes to the platform's trash. The daemon's console uploads
// and the `upload` command share it.
//
// The caller chooses the scope: the daemon keeps its request's values but not
// its end, so that a cancelled request does not cut a rollback short.

#ifndef TOLVENAR_API_UPLOAD_ROLLBACK_H_
#define TOLVENAR_API_UPLOAD_ROLLBACK_H_

#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace tv::api {

// Trashes `asset_id` when `created` is true and its only content versions are
// `content_id` (none at all when `content_id` is empty). An asset that the
// upload did not create, or that carries any other version, is left alone,
// and so is one whose failed call was sent but never answered
// (http::AnswerMissing(cause)): the platform may have carried that call out.
// Never fails: every outcome is logged (with `cause`, the failure that made
// the caller give up) through the default logger.
void discardAssetAfterFailedUpload(const Context& ctx, std::string_view server_url, std::string_view token,
                                   std::string_view asset_id, bool created, std::string_view content_id,
                                   const Error& cause);

}  // namespace tv::api

#endif  // TOLVENAR_API_UPLOAD_ROLLBACK_H_
