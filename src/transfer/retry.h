// Retries and failure classification of object-store calls made by transfer
// workers: the back-off schedule, which failures are worth another attempt,
// which mean the storage credentials are refused or missing, and the
// messages shown to the user for each failure code.
//
// Classification looks at error kinds in the chain (storage::S3Error of
// storage/s3_error.h, storage::ObjectMismatchError of storage/backend.h,
// storage::ErrMissingRegion() and
// storage::ErrMissingCredentials() of the S3 client), never at wording. Everything here is stateless and safe to call
// from any thread.

#ifndef TOLVENAR_TRANSFER_RETRY_H_
#define TOLVENAR_TRANSFER_RETRY_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tv::transfer {

// Attempts per retried call (attempt numbers 0 to 4).
inline constexpr int kMaxAttempts = 5;

// The wait after attempt n: 2 s, 8 s, 32 s, 128 s, 300 s; n below 0 gives
// 2 s, n beyond the table 300 s.
std::chrono::milliseconds Backoff(int n);

// Waits `d` or until `ctx` ends; returns false when the scope ended first.
using Sleeper = std::function<bool(const Context& ctx, std::chrono::milliseconds d)>;

// The real wait: ctx.SleepFor(d).
bool SleepWithContext(const Context& ctx, std::chrono::milliseconds d);

// One attempt of a retried call, told its attempt number (0-based).
using AttemptFn = std::function<Status(int attempt)>;

// Runs fn for attempt 0, 1, ... up to kMaxAttempts - 1. Returns at once on
// success, on an IsFatalError failure and on an IsCredentialError failure;
// between other failures waits Backoff(attempt) through `sleep` (no wait
// after the last attempt, whose error is returned). When the scope ends
// during a wait, returns the scope's error (ErrCanceled() or
// ErrDeadlineExceeded()) and drops the attempt's.
Status retryWithBackoff(const Context& ctx, const AttemptFn& fn, const Sleeper& sleep = SleepWithContext);

// True when the storage credentials were refused or could not be obtained:
// an answer of the service with HTTP status 401 or 403 (the status alone
// decides when there was an answer); else a service error whose code is
// "AuthFailure", "AccessDenied", "InvalidAccessKeyId", "InvalidClientTokenId"
// or "ExpiredTokenException"; else storage::ErrMissingCredentials() in the
// chain.
bool IsCredentialError(const Error& err);
bool IsCredentialError(const Status& st);

// True when another attempt cannot succeed: storage::ErrMissingRegion(), a
// storage::ObjectMismatchError (the object is another version or size than
// a download is held to) or a storage::S3AnswerError (an answer that breaks
// the protocol, which the store would give again) in the chain, or a service
// error with status 405 or 501 (the store does not offer the operation) or
// whose code is "NoSuchKey", "NoSuchBucket", "QuotaExceeded",
// "EntityTooLarge" or "InvalidBucketName". ("NoSuchUpload" is retried like
// any other failure.)
bool IsFatalError(const Error& err);
bool IsFatalError(const Status& st);

// A failure of a local file rather than of the object store: an upload's
// source that cannot be read or that changed while it was sent, a download's
// destination that cannot be written or that went away. Its text names the
// file and the cause; it is what the user is shown.
class LocalFileError : public ErrorNode {
 public:
  explicit LocalFileError(std::string text, std::optional<Error> cause = std::nullopt)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return cause_ ? text_ + ": " + cause_->Message() : text_; }
  std::vector<Error> Causes() const override;

 private:
  std::string text_;
  std::optional<Error> cause_;
};

// The message shown to the user for a transfer failure or notice with the
// given code ("db_error", "file_error", "storage_error", "file_not_found",
// "network_timeout", "credential_expired", "backend_init_failed"; any other
// code gets a generic text). A "storage_error" whose chain holds the
// missing-region error gets the missing-region text, as "backend_init_failed"
// does; one whose chain holds a storage::ObjectMismatchError gets its text
// (which says how the object differs); one with a service error names the
// operation and the store's answer ("<op> failed: <the store's message>", or
// "<op> failed: HTTP 502 Bad Gateway" for a refusal without a document); one
// with a storage::S3AnswerError names the operation and what is wrong with
// the answer; one whose chain holds a LocalFileError gets that error's text,
// which names the local cause. No message is empty.
std::string userFacingMessage(std::string_view code, const Error& err);

}  // namespace tv::transfer

#endif  // TOLVENAR_TRANSFER_RETRY_H_
