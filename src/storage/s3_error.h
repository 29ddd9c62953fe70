// Typed errors of the object store.
//
// Every answer of the store that is a refusal (a non-2xx status, or a 200
// whose body is an <Error> document) becomes an S3Error that carries the
// operation, the HTTP status, the store's error code, its message and the
// request id, so that callers classify failures by their fields and never by
// their wording. Transport failures (no answer at all) are not S3Errors. An
// answer that is no refusal but breaks the protocol is an S3AnswerError.

#ifndef TOLVENAR_STORAGE_S3_ERROR_H_
#define TOLVENAR_STORAGE_S3_ERROR_H_

#include <string>
#include <string_view>

#include "core/error.h"

namespace tv::storage {

class S3Error : public ErrorNode {
 public:
  // `reason` is the status's reason phrase, for a refusal that carries no
  // error document (its code is then made from the status).
  S3Error(std::string op, int status, std::string code, std::string message, std::string request_id,
          std::string reason = {})
      : op_(std::move(op)),
        status_(status),
        code_(std::move(code)),
        message_(std::move(message)),
        request_id_(std::move(request_id)),
        reason_(std::move(reason)) {}

  // "<op>: HTTP <status> <code>: <message> (request id <id>)"; the message
  // and the request id are left out when empty. Without an error document:
  // "<op>: HTTP <status> <reason> (request id <id>)".
  std::string Message() const override;

  // The store's answer as a person reads it: the store's message; else
  // "HTTP <status> <reason>" (no document) or "HTTP <status> <code>". Never
  // empty.
  std::string Answer() const;

  const std::string& op() const { return op_; }            // e.g. "UploadPart"
  int status() const { return status_; }                   // HTTP status of the answer
  const std::string& code() const { return code_; }        // e.g. "NoSuchUpload"
  const std::string& message() const { return message_; }  // the store's own text, may be empty
  const std::string& request_id() const { return request_id_; }
  const std::string& reason() const { return reason_; }  // empty when a document came

 private:
  std::string op_;
  int status_;
  std::string code_;
  std::string message_;
  std::string request_id_;
  std::string reason_;
};

// The reason phrase of an HTTP status ("Bad Gateway" for 502); for a status
// without a known phrase, that of its class ("Server Error" for 5xx,
// "Client Error" for 4xx, "Unexpected Status" otherwise).
std::string StatusReason(int status);

// An answer of the store that is no refusal and still cannot be used: a body
// that is not the XML the operation answers with, a listing that pages past
// the last part number or without a marker that moves on, a range answer
// that does not cover the range asked for. Asking again gets the same answer.
class S3AnswerError : public ErrorNode {
 public:
  S3AnswerError(std::string op, std::string what) : op_(std::move(op)), what_(std::move(what)) {}
  // "<op>: <what>"
  std::string Message() const override { return op_ + ": " + what_; }
  const std::string& op() const { return op_; }
  // What is wrong with the answer, e.g. "malformed answer: <parser's reason>".
  const std::string& what() const { return what_; }

 private:
  std::string op_;
  std::string what_;
};

// An S3AnswerError of `op`.
Error AnswerError(std::string_view op, std::string what);

// `err`, a failure of the S3 client's operation `op`, under the caller's
// `label` for it. The client's own text names the operation first already,
// so `label` takes the place of that name instead of standing before it
// ("UploadPart 3: HTTP 502 Bad Gateway", not "UploadPart 3: UploadPart: …");
// an error whose text does not begin so (a transport failure) is wrapped
// with `label`. The error itself stays in the chain.
Error LabelOpError(Error err, std::string_view op, std::string_view label);

// The error of every operation of a client that was built without a region:
// "A region must be set when sending requests". Test with Is().
const Error& ErrMissingRegion();

}  // namespace tv::storage

#endif  // TOLVENAR_STORAGE_S3_ERROR_H_
