/*
 * Pins how failures of a transfer step are sorted into credential errors, fatal errors and ones
 * worth retrying, what text the user sees for them, and how the retry loop acts on that sorting.
 * The table feeds one error to both predicates and to the message function, so the three answers
 * are held together row by row. The loop tests pass in attempts that fail on purpose and, in most
 * of them, a sleeper that records waits, so the minutes of schedule cost no time. The last test
 * uses the built-in sleeper, with scopes that end early enough to keep it quick.
 */
#include "transfer/retry.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/s3_client.h"
#include "storage/s3_error.h"

namespace tv::transfer {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a service error one wrap deep, so a row passes only if the classifiers find the typed
// error beneath the added context. Status 0 stands for a failure with no HTTP answer, where the
// code alone has to decide. The expected texts leave out "upload part 3": the user sees the
// operation and the service's message, not the wrapping.
Error S3(int status, std::string code, std::string message = "service says no") {
  return Wrap(Error::Make<storage::S3Error>("UploadPart", status, std::move(code), std::move(message), "req-1"),
              "upload part 3");
}

// A refusal without an error document, as the client makes it.
Error Bare(std::string op, int status, std::string code) {
  // The message is empty here, so the text has to come from the status and its reason: 405 gives
  // "HTTP 405 Method Not Allowed". S3 with an empty message passes no reason, and there the code
  // takes its place, as in "HTTP 500 InternalError".
  return Wrap(
      Error::Make<storage::S3Error>(std::move(op), status, std::move(code), "", "", storage::StatusReason(status)),
      "step");
}

// Expected for "credential_expired" whatever the error is, and for "backend_init_failed" only when
// the error counts as a credential error.
constexpr const char* kCred = "Invalid or missing credentials. Check your access key and secret key.";
// The fallback for "storage_error" when the error chain holds neither a service error nor a local
// file error to quote.
constexpr const char* kStorage = "A storage operation failed. Check the endpoint, bucket name, and network.";
// The fallback for "backend_init_failed" when the cause is neither credentials nor a missing
// region.
constexpr const char* kConnect = "Could not connect to the storage backend. Check the endpoint URL and network.";
constexpr const char* kRegion = "No AWS region configured. Set TOLVENAR_REGION or include it in the endpoint URL.";

// The two flags are independent: QuotaExceeded with status 403 sets both, while a plain connection
// reset sets neither and is retried.
struct Case {
  const char* name;
  Error err;
  bool credential;
  bool fatal;
  const char* code;     // failure code passed to userFacingMessage
  std::string message;  // expected message
};

TEST(ClassifyTest, Table) {
  // An error with text only and no type to recognise. Several rows share it under different
  // failure codes, which shows that the code picks the message.
  const Error network("read tcp 127.0.0.1:9000: connection reset by peer");
  // Some rows are near misses that keep matching strict: Error("NoSuchBucket") has the right
  // wording but no type, so it is not fatal, while S3(404, "NoSuchBucket") is.
  const std::vector<Case> cases = {
      // The HTTP status decides whenever the service answered.
      {"401 any code", S3(401, "Whatever"), true, false, "backend_init_failed", kCred},
      {"403 access denied", S3(403, "AccessDenied", "Access Denied"), true, false, "storage_error",
       "UploadPart failed: Access Denied"},
      {"400 AccessDenied", S3(400, "AccessDenied"), false, false, "backend_init_failed", kConnect},
      // An expired session token pauses the transfer whatever the status.
      {"400 ExpiredToken", S3(400, "ExpiredToken"), true, false, "storage_error", "UploadPart failed: service says no"},
      // Without a status the code decides.
      {"code ExpiredTokenException", S3(0, "ExpiredTokenException"), true, false, "credential_expired", kCred},
      {"code InvalidClientTokenId", S3(0, "InvalidClientTokenId"), true, false, "backend_init_failed", kCred},
      {"code AuthFailure", S3(0, "AuthFailure"), true, false, "credential_expired", kCred},
      {"code lower case", S3(0, "accessdenied"), false, false, "credential_expired", kCred},
      {"missing credentials", Wrap(storage::ErrMissingCredentials(), "create upload"), true, false,
       "backend_init_failed", kCred},
      {"credential wording only", Error("failed to get credentials somewhere"), false, false, "backend_init_failed",
       kConnect},
      // Fatal failures.
      {"missing region", Wrap(storage::ErrMissingRegion(), "head object"), false, true, "backend_init_failed", kRegion},
      {"NoSuchKey", S3(404, "NoSuchKey", "The specified key does not exist."), false, true, "storage_error",
       "UploadPart failed: The specified key does not exist."},
      {"NoSuchBucket", S3(404, "NoSuchBucket"), false, true, "storage_error", "UploadPart failed: service says no"},
      {"QuotaExceeded", S3(403, "QuotaExceeded"), true, true, "storage_error", "UploadPart failed: service says no"},
      {"EntityTooLarge", S3(400, "EntityTooLarge"), false, true, "storage_error", "UploadPart failed: service says no"},
      // A store without the operation answers the same to every attempt.
      {"405 document", S3(405, "MethodNotAllowed", "The specified method is not allowed against this resource."), false,
       true, "storage_error", "UploadPart failed: The specified method is not allowed against this resource."},
      {"405 bare", Bare("ListParts", 405, "MethodNotAllowed"), false, true, "storage_error",
       "ListParts failed: HTTP 405 Method Not Allowed"},
      {"501 bare", Bare("ListParts", 501, "NotImplemented"), false, true, "storage_error",
       "ListParts failed: HTTP 501 Not Implemented"},
      // So does a store whose answer breaks the protocol.
      {"listing without end",
       Wrap(storage::AnswerError("ListParts", "the store keeps listing past part number 10000"), "list"), false, true,
       "storage_error", "ListParts failed: the store keeps listing past part number 10000"},
      {"malformed answer",
       Wrap(storage::AnswerError("CompleteMultipartUpload", "malformed answer: Start-end tags mismatch"), "x"), false,
       true, "storage_error", "CompleteMultipartUpload failed: malformed answer: Start-end tags mismatch"},
      {"InvalidBucketName", S3(400, "InvalidBucketName"), false, true, "server_error", "An unexpected error occurred."},
      {"fatal wording only", Error("NoSuchBucket"), false, false, "storage_error", kStorage},
      // Retried failures.
      {"NoSuchUpload", S3(404, "NoSuchUpload"), false, false, "storage_error", "UploadPart failed: service says no"},
      // A refusal without a message still names what failed and the answer.
      {"500 empty message", S3(500, "InternalError", ""), false, false, "storage_error",
       "UploadPart failed: HTTP 500 InternalError"},
      {"502 without a document", Bare("UploadPart", 502, "HTTP502"), false, false, "storage_error",
       "UploadPart failed: HTTP 502 Bad Gateway"},
      {"unknown status without a document", Bare("HeadObject", 599, "HTTP599"), false, false, "storage_error",
       "HeadObject failed: HTTP 599 Server Error"},
      {"network", network, false, false, "storage_error", kStorage},
      {"network at init", network, false, false, "backend_init_failed", kConnect},
      // Local failures name their cause; a service error still speaks for itself.
      {"disk full",
       Wrap(Error::Make<LocalFileError>("Could not write the local file /d/a.bin",
                                        Error("write chunk 3: pwrite at 3072: No space left on device")),
            "download"),
       false, false, "storage_error",
       "Could not write the local file /d/a.bin: write chunk 3: pwrite at 3072: No space left on device"},
      {"local beside service", WithCauses("both", S3(500, "InternalError", "later"), Error::Make<LocalFileError>("x")),
       false, false, "storage_error", "UploadPart failed: later"},
      // Messages that depend only on the code or the text.
      {"open failure", Error("open /data/a b.bin: no such file or directory"), false, false, "file_not_found",
       "File not found: /data/a b.bin: no such file or directory"},
      {"stat failure", Error("stat /data/a: permission denied"), false, false, "file_not_found",
       "Source file not found: stat /data/a: permission denied"},
      {"bare open", Error("open"), false, false, "file_not_found", "Source file not found: open"},
      {"db", network, false, false, "db_error", "An internal error occurred. Please retry the transfer."},
      {"file", network, false, false, "file_error",
       "Could not read or write a local file. Check disk space and permissions."},
      {"timeout", network, false, false, "network_timeout", "Network error while transferring data. Retrying\u2026"},
      {"server", S3(403, "AccessDenied"), true, false, "server_error", "An unexpected error occurred."},
      {"unknown code", network, false, false, "Storage_Error", "An unexpected error occurred."},
  };
  for (const Case& c : cases) {
    // The checks below are shared by all rows, so the row's name is what tells a failure apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsCredentialError(c.err), c.credential);
    EXPECT_EQ(IsFatalError(c.err), c.fatal);
    EXPECT_EQ(userFacingMessage(c.code, c.err), c.message);
  }
  // Counts bytes, not characters: 47 ASCII bytes and three for the ellipsis in UTF-8.
  EXPECT_EQ(std::string(userFacingMessage("network_timeout", network)).size(), 50u);
  // The predicates also take a whole Status. A success is neither kind of error, and a failure is
  // judged by the error it carries.
  EXPECT_FALSE(IsCredentialError(Status(Ok())));
  EXPECT_FALSE(IsFatalError(Status(Ok())));
  EXPECT_TRUE(IsFatalError(Status(Fail(storage::ErrMissingRegion()))));
}

TEST(BackoffTest, Schedule) {
  // A negative attempt number gets the first wait rather than a shorter one.
  EXPECT_EQ(Backoff(-1), seconds(2));
  std::vector<milliseconds> all;
  for (int n = 0; n < 6; ++n) all.push_back(Backoff(n));
  // The wait quadruples from 2 s until the cap: the fifth would be 512 s and is held at 300 s.
  EXPECT_THAT(all, ElementsAre(seconds(2), seconds(8), seconds(32), seconds(128), seconds(300), seconds(300)));
  EXPECT_EQ(Backoff(9), seconds(300));
}

// Records the waits instead of waiting.
struct FakeSleeper {
  std::vector<milliseconds> waits;
  // The returned function keeps a pointer to this object, so the FakeSleeper must outlive the
  // retry call that uses it.
  Sleeper fn() {
    return [this](const Context& ctx, milliseconds d) {
      waits.push_back(d);
      // False tells the loop that the scope ended during the wait and no further attempt may
      // start.
      return !ctx.Done();
    };
  }
};

TEST(RetryTest, RetryableFailureRunsFiveTimes) {
  FakeSleeper sleeper;
  std::vector<int> attempts;
  const Error err("connection refused");
  Status st = retryWithBackoff(
      Context::Background(),
      [&](int attempt) -> Status {
        attempts.push_back(attempt);
        // The attempt number goes into the error so that the check on the final message shows
        // whose failure is returned: the last one's, not the first's.
        return Fail(Wrap(err, fmt::format("attempt {}", attempt)));
      },
      sleeper.fn());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "attempt 4: connection refused");
  EXPECT_THAT(attempts, ElementsAre(0, 1, 2, 3, 4));
  // Five attempts have four gaps between them. The fifth failure ends the loop at once, so the 300
  // s step never appears.
  EXPECT_THAT(sleeper.waits, ElementsAre(seconds(2), seconds(8), seconds(32), seconds(128)));
}

TEST(RetryTest, SuccessAfterTwoFailures) {
  FakeSleeper sleeper;
  int calls = 0;
  Status st = retryWithBackoff(
      Context::Background(),
      [&](int attempt) -> Status {
        ++calls;
        // Attempts count from 0, so 0 and 1 fail and the third call succeeds, after waits of 2 s
        // and 8 s.
        if (attempt < 2) return Fail("timeout");
        return Ok();
      },
      sleeper.fn());
  EXPECT_TRUE(st);
  EXPECT_EQ(calls, 3);
  EXPECT_THAT(sleeper.waits, ElementsAre(seconds(2), seconds(8)));
}

// Covers both reasons to stop early, through typed errors that are bare or wrapped.
TEST(RetryTest, FatalAndCredentialErrorsStopAtOnce) {
  for (const Error& err :
       {S3(404, "NoSuchBucket"), S3(403, "AccessDenied"), Wrap(storage::ErrMissingCredentials(), "x"),
        Wrap(storage::ErrMissingRegion(), "x"), Bare("ListParts", 405, "MethodNotAllowed"),
        storage::AnswerError("ListParts", "answer holds no XML document")}) {
    SCOPED_TRACE(err.Message());
    // A fresh recorder for each error, so waits from one cannot show up in the next one's check.
    FakeSleeper sleeper;
    int calls = 0;
    Status st = retryWithBackoff(
        Context::Background(),
        [&](int) -> Status {
          ++calls;
          return Fail(err);
        },
        sleeper.fn());
    ASSERT_FALSE(st);
    // The caller gets the attempt's own error back, so it can still tell a credential pause from a
    // fatal failure.
    EXPECT_EQ(st.error(), err);
    EXPECT_EQ(calls, 1);
    EXPECT_THAT(sleeper.waits, IsEmpty());
  }
}

TEST(RetryTest, CancelDuringWaitReturnsScopeError) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<milliseconds> waits;
  int calls = 0;
  Status st = retryWithBackoff(
      ctx,
      [&](int) -> Status {
        ++calls;
        return Fail("connection reset");
      },
      [&, cancel = cancel](const Context& c, milliseconds d) {
        waits.push_back(d);
        // Cancels inside the third wait, after the third failure. The sleeper then returns false,
        // and a fourth attempt must not run.
        if (d == seconds(32)) cancel();
        return !c.Done();
      });
  ASSERT_FALSE(st);
  // The scope's error replaces "connection reset", so a cancel is not reported as a network
  // failure.
  EXPECT_EQ(st.error(), ErrCanceled());
  EXPECT_EQ(calls, 3);
  EXPECT_THAT(waits, ElementsAre(seconds(2), seconds(8), seconds(32)));
}

// No sleeper is passed, so these calls use the default one, which really waits.
TEST(RetryTest, RealSleeperHonoursTheScope) {
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    int calls = 0;
    Status st = retryWithBackoff(ctx, [&](int) -> Status {
      ++calls;
      return Fail("timeout");
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), ErrCanceled());
    // A scope that is already cancelled still gets its first attempt; the loop stops before the
    // second.
    EXPECT_EQ(calls, 1);
  }
  {
    // The deadline falls well inside the first wait of 2 s, so the sleeper has to wake for it.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(20));
    auto start = Clock::now();
    Status st = retryWithBackoff(ctx, [](int) -> Status { return Fail("timeout"); });
    ASSERT_FALSE(st);
    // An expired deadline stays distinct from a cancel, and it also takes the place of the
    // attempt's own "timeout".
    EXPECT_EQ(st.error(), ErrDeadlineExceeded());
    EXPECT_LT(Clock::now() - start, seconds(2)) << "the 2 s wait must be cut short by the deadline";
  }
}

}  // namespace
}  // namespace tv::transfer
