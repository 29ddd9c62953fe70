// The errors of storage/backend.h, in a file of their own: code that only
// reads local files (storage/checksum.h) links them without the object-store
// client.

#include "storage/backend.h"

namespace tv::storage {

const Error& ErrEOF() {
  static const Error err("EOF");
  return err;
}

const Error& ErrUnexpectedEOF() {
  static const Error err("unexpected EOF");
  return err;
}

std::vector<Error> ObjectMismatchError::Causes() const {
  if (cause_) return {*cause_};
  return {};
}

Error ObjectChangedError(std::string_view key, std::optional<Error> cause) {
  return Error::Make<ObjectMismatchError>(
      fmt::format("The object {} changed in the store during the download; start the download again", key),
      std::move(cause));
}

Error ObjectSizeError(std::string_view key, int64_t actual, int64_t expected) {
  return Error::Make<ObjectMismatchError>(
      fmt::format("The object {} holds {} bytes, but the download expects {}", key, actual, expected));
}

}  // namespace tv::storage
