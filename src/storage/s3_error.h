// Typed errors of the object store.
//
// Every answer of the store that is a refusal (a non-2xx status, or a 200
// whose body is an <Error> document) becomes an S3Error that carries the
// operation, the HTTP status, the store's error code, its message and the
// request id, so that callers classify failures by their fields and never by
// their wording. Transport failures (no answer at all) are not S3Errors.

#ifndef TOLVENAR_STORAGE_S3_ERROR_H_
#define TOLVENAR_STORAGE_S3_ERROR_H_

#include <string>

#include "core/error.h"

namespace tv::storage {

class S3Error : public ErrorNode {
 public:
  S3Error(std::string op, int status, std::string code, std::string message, std::string request_id)
      : op_(std::move(op)),
        status_(status),
        code_(std::move(code)),
        message_(std::move(message)),
        request_id_(std::move(request_id)) {}

  // "<op>: HTTP <status> <code>: <message> (request id <id>)"; the message
  // and the request id are left out when empty.
  std::string Message() const override;

  const std::string& op() const { return op_; }            // e.g. "UploadPart"
  int status() const { return status_; }                   // HTTP status of the answer
  const std::string& code() const { return code_; }        // e.g. "NoSuchUpload"
  const std::string& message() const { return message_; }  // the store's own text, may be empty
  const std::string& request_id() const { return request_id_; }

 private:
  std::string op_;
  int status_;
  std::string code_;
  std::string message_;
  std::string request_id_;
};

// The error of every operation of a client that was built without a region:
// "A region must be set when sending requests". Test with Is().
const Error& ErrMissingRegion();

}  // namespace tv::storage

#endif  // TOLVENAR_STORAGE_S3_ERROR_H_
