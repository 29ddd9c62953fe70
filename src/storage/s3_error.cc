/*
 * Turns what the object store answered into error values and readable text. S3Error keeps the
 * answer's parts apart and joins them on demand, and where a reason phrase is present it takes the
 * place of the code. LabelOpError works on the finished text, so it depends on the Message methods
 * opening with the operation's name followed by a colon and a blank.
 */
#include "storage/s3_error.h"

namespace tv::storage {

std::string S3Error::Message() const {
  std::string out = fmt::format("{}: HTTP {} {}", op_, status_, reason_.empty() ? code_ : reason_);
  if (!message_.empty()) out += ": " + message_;
  if (!request_id_.empty()) out += " (request id " + request_id_ + ")";
  return out;
}

std::string S3Error::Answer() const {
  if (!message_.empty()) return message_;
  const std::string& name = reason_.empty() ? code_ : reason_;
  // Status 0 stands for no HTTP status, so no number is shown; the fixed text keeps the result
  // from being empty.
  if (status_ == 0) return name.empty() ? std::string("no answer") : name;
  return name.empty() ? fmt::format("HTTP {}", status_) : fmt::format("HTTP {} {}", status_, name);
}

std::string StatusReason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 507:
      return "Insufficient Storage";
    default:
      // Phrases by class come after the exact cases: 418 gives "Client Error", 599 "Server Error"
      // and 204 "Unexpected Status".
      if (status >= 500 && status < 600) return "Server Error";
      if (status >= 400 && status < 500) return "Client Error";
      return "Unexpected Status";
  }
}

Error AnswerError(std::string_view op, std::string what) {
  return Error::Make<S3AnswerError>(std::string(op), std::move(what));
}

Error LabelOpError(Error err, std::string_view op, std::string_view label) {
  std::string text = err.Message();
  // The size test leaves room for both characters of ": " after the name: "UploadPart" has 10, so
  // the text needs at least 12.
  if (text.size() > op.size() + 1 && text.starts_with(op) && text.compare(op.size(), 2, ": ") == 0) {
    return WithCause(std::string(label) + text.substr(op.size()), std::move(err));
  }
  return Wrap(std::move(err), label);
}

const Error& ErrMissingRegion() {
  // Allocated once and not freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const Error* err = new Error("A region must be set when sending requests");
  return *err;
}

}  // namespace tv::storage
