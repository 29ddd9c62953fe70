/*
 * Builds the texts of the errors that combine several fields; a transfer's status goes through
 * Quote, while an HTTP body is inserted as it came.
 */
#include "api/errors.h"

#include <fmt/format.h>

#include "core/text.h"

namespace tv::api {

std::string HTTPStatusError::Message() const { return fmt::format("{}: HTTP {}: {}", operation_, status_code_, body_); }

std::string TransferNotCompletedError::Message() const {
  return fmt::format(
      "transfer {} finished with server status {}: the upload was not verified and its content will not "
      "become available",
      transfer_id_, Quote(status_));
}

}  // namespace tv::api
