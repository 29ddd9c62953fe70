#include "storage/multipart.h"

namespace tv::storage {

std::unexpected<Error> OpenUpload::AbortWith(const Context& ctx, Error err) const {
  (void)client_.AbortMultipartUpload(ctx, bucket_, key_, upload_id_);
  return Fail(std::move(err));
}

Status OpenUpload::CompleteOrAbort(const Context& ctx, std::span<const CompletedPart> parts, const Context& abort_ctx,
                                   std::string_view what) const {
  if (auto r = client_.CompleteMultipartUpload(ctx, bucket_, key_, upload_id_, parts); !r) {
    return AbortWith(abort_ctx, Wrap(r.error(), what));
  }
  return Ok();
}

}  // namespace tv::storage
