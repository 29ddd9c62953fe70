#include "transfer/start_fields.h"

#include <filesystem>
#include <string>
#include <string_view>

#include "core/local_path.h"

namespace tv::transfer {
namespace {

// "<field> has <n> bytes, more than the <limit> of <what>", or Ok.
Status CheckLength(std::string_view field, std::string_view value, size_t limit, std::string_view what) {
  if (value.size() <= limit) return Ok();
  return Fail(Errorf("{} has {} bytes, more than the {} of {}", field, value.size(), limit, what));
}

}  // namespace

Status CheckStartFields(const StartRequest& req) {
  // The id first: its caller names the transfer by it in every later refusal.
  TV_RETURN_IF_ERROR(CheckLength("transfer_id", req.transfer_id, kMaxTransferIDBytes, "a transfer id"));
  struct Text {
    std::string_view field;
    std::string_view value;
    size_t limit;
    std::string_view what;
  };
  for (const Text& t : {Text{"bucket", req.bucket, kMaxBucketBytes, "a bucket name"},
                        Text{"prefix", req.prefix, kMaxObjectKeyBytes, "an object key"},
                        Text{"endpoint", req.endpoint, kMaxEndpointBytes, "an endpoint"},
                        Text{"region", req.region, kMaxRegionBytes, "a region"},
                        Text{"backend", req.backend, kMaxBackendBytes, "a backend kind"}}) {
    TV_RETURN_IF_ERROR(CheckLength(t.field, t.value, t.limit, t.what));
  }
  size_t path_bytes = 0;
  for (size_t k = 0; k < req.files.size(); ++k) {
    const FileSpec& f = req.files[k];
    const std::string field = "files[" + std::to_string(k) + "]";
    TV_RETURN_IF_ERROR(CheckLocalPath(field + ".path", f.path));
    path_bytes += f.path.size();
    if (path_bytes > kMaxTransferPathBytes) {
      return Fail(Errorf("the paths up to {}.path have {} bytes, more than the {} of one transfer", field, path_bytes,
                         kMaxTransferPathBytes));
    }
    // The object key the workers form: the prefix followed directly by the
    // name, or by the base name of the path.
    const size_t name_bytes = f.name.empty() ? std::filesystem::path(f.path).filename().native().size() : f.name.size();
    if (req.prefix.size() + name_bytes > kMaxObjectKeyBytes) {
      return Fail(Errorf("the object key of {} (prefix and {}) has {} bytes, more than the {} of an object key", field,
                         f.name.empty() ? "the path's base name" : "name", req.prefix.size() + name_bytes,
                         kMaxObjectKeyBytes));
    }
  }
  return Ok();
}

}  // namespace tv::transfer
