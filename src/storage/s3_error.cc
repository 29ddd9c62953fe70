#include "storage/s3_error.h"

namespace tv::storage {

std::string S3Error::Message() const {
  std::string out = fmt::format("{}: HTTP {} {}", op_, status_, code_);
  if (!message_.empty()) out += ": " + message_;
  if (!request_id_.empty()) out += " (request id " + request_id_ + ")";
  return out;
}

const Error& ErrMissingRegion() {
  static const Error* err = new Error("A region must be set when sending requests");
  return *err;
}

}  // namespace tv::storage
