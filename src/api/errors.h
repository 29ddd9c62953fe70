// Typed errors of the platform calls. Callers find them anywhere in an
// error's chain with As<T>().

#ifndef TOLVENAR_API_ERRORS_H_
#define TOLVENAR_API_ERRORS_H_

#include <string>

#include "core/error.h"

namespace tv::api {

// A refused answer: the operation ("GET me"), the HTTP status and the body
// as text. Text: "<operation>: HTTP <status>: <body>".
class HTTPStatusError : public ErrorNode {
 public:
  HTTPStatusError(std::string operation, int status_code, std::string body)
      : operation_(std::move(operation)), status_code_(status_code), body_(std::move(body)) {}
  std::string Message() const override;

  const std::string& operation() const { return operation_; }
  int status_code() const { return status_code_; }
  const std::string& body() const { return body_; }

 private:
  std::string operation_;
  int status_code_;
  std::string body_;
};

// The server refused because a storage quota would be exceeded. Text: the
// server's message alone.
class QuotaExceededError : public ErrorNode {
 public:
  explicit QuotaExceededError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The server closed a transfer in a state other than complete. Text:
// `transfer <id> finished with server status "<status>": the upload was not
// verified and its content will not become available`.
class TransferNotCompletedError : public ErrorNode {
 public:
  TransferNotCompletedError(std::string transfer_id, std::string status)
      : transfer_id_(std::move(transfer_id)), status_(std::move(status)) {}
  std::string Message() const override;

  const std::string& transfer_id() const { return transfer_id_; }
  const std::string& status() const { return status_; }

 private:
  std::string transfer_id_;
  std::string status_;
};

}  // namespace tv::api

#endif  // TOLVENAR_API_ERRORS_H_
