/*
 * Runs object-store calls again with growing waits, sorts their failures and words them for the
 * user. A failure is fatal, a credential refusal or neither, and retryWithBackoff tries again only
 * after the last kind. A code that both classifiers leave out is therefore retried until the
 * attempts run out. userFacingMessage looks for the same error kinds in the chain to pick its
 * text.
 */
#include "transfer/retry.h"

#include <algorithm>
#include <array>

#include "storage/backend.h"
#include "storage/s3_client.h"
#include "storage/s3_error.h"

namespace tv::transfer {
namespace {

using std::chrono::seconds;

// retryWithBackoff waits after attempts 0 to 3, so its waits add up to at most 2 + 8 + 32 + 128 =
// 170 s.
constexpr std::array<std::chrono::milliseconds, 5> kBackoff = {seconds(2), seconds(8), seconds(32), seconds(128),
                                                               seconds(300)};

constexpr std::string_view kCredentialMessage = "Invalid or missing credentials. Check your access key and secret key.";
constexpr std::string_view kRegionMessage =
    "No AWS region configured. Set TOLVENAR_REGION or include it in the endpoint URL.";

bool OneOf(std::string_view code, std::initializer_list<std::string_view> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

std::vector<Error> LocalFileError::Causes() const {
  if (cause_) return {*cause_};
  return {};
}

// n = -1 reads entry 0 and n = 7 reads entry 4. The cast is needed because std::clamp takes one
// type for all its arguments.
std::chrono::milliseconds Backoff(int n) { return kBackoff[std::clamp(n, 0, static_cast<int>(kBackoff.size()) - 1)]; }

bool SleepWithContext(const Context& ctx, std::chrono::milliseconds d) { return ctx.SleepFor(d); }

Status retryWithBackoff(const Context& ctx, const AttemptFn& fn, const Sleeper& sleep) {
  for (int attempt = 0;; ++attempt) {
    Status st = fn(attempt);
    // The success test comes first, so error() is read only from a failed Status.
    if (st || IsFatalError(st.error()) || IsCredentialError(st.error())) return st;
    if (attempt == kMaxAttempts - 1) return st;
    // The fallback covers a Sleeper that returns false although the scope itself holds no error.
    if (!sleep(ctx, Backoff(attempt))) return Fail(ctx.Err().value_or(ErrCanceled()));
  }
}

bool IsCredentialError(const Error& err) {
  if (const auto* s3 = As<storage::S3Error>(err)) {
    // S3 answers an expired session token with 400 "ExpiredToken": that is a
    // credential refusal too, so the transfer pauses for new credentials
    // instead of failing after every retry.
    if (s3->code() == "ExpiredToken") return true;
    // A 400 with the code "AccessDenied" thus returns false here, and being no fatal error either,
    // it is retried. Status 0 goes on to the codes.
    if (s3->status() != 0) return s3->status() == 401 || s3->status() == 403;
    if (OneOf(s3->code(),
              {"AuthFailure", "AccessDenied", "InvalidAccessKeyId", "InvalidClientTokenId", "ExpiredTokenException"})) {
      return true;
    }
  }
  // Also reached by a service error with status 0 and an unlisted code.
  return Is(err, storage::ErrMissingCredentials());
}

bool IsCredentialError(const Status& st) { return !st && IsCredentialError(st.error()); }

bool IsFatalError(const Error& err) {
  if (Is(err, storage::ErrMissingRegion())) return true;
  if (As<storage::ObjectMismatchError>(err) != nullptr) return true;
  if (As<storage::S3AnswerError>(err) != nullptr) return true;
  const auto* s3 = As<storage::S3Error>(err);
  if (s3 == nullptr) return false;
  // A store that does not offer the operation at all.
  if (s3->status() == 405 || s3->status() == 501) return true;
  // The code counts whatever the status: a 404 with "NoSuchKey" is fatal, a 404 with
  // "NoSuchUpload" is not.
  return OneOf(s3->code(), {"NoSuchKey", "NoSuchBucket", "QuotaExceeded", "EntityTooLarge", "InvalidBucketName"});
}

bool IsFatalError(const Status& st) { return !st && IsFatalError(st.error()); }

std::string userFacingMessage(std::string_view code, const Error& err) {
  if (code == "db_error") return "An internal error occurred. Please retry the transfer.";
  if (code == "file_error") return "Could not read or write a local file. Check disk space and permissions.";
  if (code == "storage_error") {
    // The first kind found wins, so the order of these tests decides the text when a chain holds
    // several.
    if (Is(err, storage::ErrMissingRegion())) return std::string(kRegionMessage);
    if (const auto* mismatch = As<storage::ObjectMismatchError>(err)) return mismatch->text();
    // What failed, and what the store answered.
    if (const auto* s3 = As<storage::S3Error>(err)) return s3->op() + " failed: " + s3->Answer();
    if (const auto* answer = As<storage::S3AnswerError>(err)) {
      return answer->op() + " failed: " + answer->what();
    }
    if (const auto* local = As<LocalFileError>(err)) return local->Message();
    return "A storage operation failed. Check the endpoint, bucket name, and network.";
  }
  if (code == "file_not_found") {
    std::string text = err.Message();
    // Drops the 5 characters of "open ": "open /a/b: not a regular file" becomes "File not found:
    // /a/b: not a regular file".
    if (text.starts_with("open ")) return "File not found: " + text.substr(5);
    return "Source file not found: " + text;
  }
  if (code == "network_timeout") return "Network error while transferring data. Retrying\u2026";
  if (code == "credential_expired") return std::string(kCredentialMessage);
  if (code == "backend_init_failed") {
    if (IsCredentialError(err)) return std::string(kCredentialMessage);
    if (Is(err, storage::ErrMissingRegion())) return std::string(kRegionMessage);
    return "Could not connect to the storage backend. Check the endpoint URL and network.";
  }
  return "An unexpected error occurred.";
}

}  // namespace tv::transfer
