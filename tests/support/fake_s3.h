// An in-process fake of the object store's S3 protocol for fault tests.
//
// FakeS3 serves plain HTTP on an ephemeral port of 127.0.0.1 with path-style
// buckets held in memory: multipart uploads (create, upload part, complete,
// abort, list parts with paging, list uploads), HeadObject, GetObject with a
// byte range (and If-Match), PutObject and CopyObject. It checks every request the way the
// real store does where tests rely on it: the Signature Version 4 signature
// (recomputed from the received request with the configured credentials),
// the payload hash when one is signed, and Content-MD5 when one is sent.
// Every request is recorded, and a per-test script of faults changes the
// answers of the next matching requests.

#ifndef TOLVENAR_TESTS_SUPPORT_FAKE_S3_H_
#define TOLVENAR_TESTS_SUPPORT_FAKE_S3_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tv::testing {

// One fault of the script. It applies to the next `times` requests of
// operation `op` ("UploadPart", "GetObject", ...; empty: any operation).
struct FakeS3Fault {
  enum class Kind {
    kRefuse,        // answer `status` with an <Error> document (code, message)
    kErrorIn200,    // answer 200 with an <Error> document (CompleteMultipartUpload, CopyObject)
    kReset,         // close the connection without any answer
    kStallBody,     // send the status and headers, then no body until the fake stops
    kIgnoreRange,   // answer a ranged GET with 200 and the whole object
    kTruncateBody,  // declare the whole body, send half of it, close the connection
    kCorruptBody,   // send the whole body with its first byte changed
    // declare the whole body, send half of it, then nothing more until the
    // fake stops
    kStallAfterHalf,
    // ListParts: a page of max-parts made-up parts after the marker, always
    // truncated, its next marker the last of them: a listing without end.
    kEndlessListing,
    // ListParts: an empty page, always truncated, its next marker one past
    // the request's: a listing that moves on and never ends.
    kEmptyListing,
    // Hold the request, neither carried out nor answered, until the fake stops.
    kHoldRequest,
    // Hold the request until ReleaseHeld (or until the fake stops), then
    // carry it out and answer it as usual: a gate for ordering a test.
    kHoldUntilReleased,
    // Carry the request out, then answer `status` with an <Error> document
    // instead of its own answer: a store whose answer was lost on the way.
    kRefuseAfterDoing,
    // Forget the request's multipart upload first (as a store does with one
    // that expired), then take the request as usual.
    kForgetUpload,
    // answer `status` with an HTML page instead of an <Error> document (or of
    // the answer's XML, for a 2xx status), as a proxy before the store does
    kHtmlPage,
    // answer as usual but without an ETag header
    kNoETag,
  };
  Kind kind = Kind::kRefuse;
  std::string op;
  int times = 1;
  int status = 500;
  std::string code = "InternalError";
  std::string message = "We encountered an internal error. Please try again.";

  static FakeS3Fault Refuse(std::string op, int status, std::string code, std::string message, int times = 1);
  // 403 "ExpiredToken": "The provided token has expired."
  static FakeS3Fault ExpiredToken(std::string op, int times = 1);
  // kHtmlPage with `status`.
  static FakeS3Fault HtmlPage(std::string op, int status, int times = 1);
  static FakeS3Fault Of(Kind kind, std::string op, int times = 1);
};

// One request as the fake received it.
struct FakeS3Request {
  std::string op;  // the operation it was taken for ("" when unknown)
  std::string method;
  std::string target;  // path and query exactly as sent
  // As the HTTP library hands them over: percent-escapes in values are decoded.
  std::vector<std::pair<std::string, std::string>> headers;
  size_t body_size = 0;

  // First value of a header (name compared without case), or "".
  std::string Header(std::string_view name) const;
};

struct FakeS3Options {
  std::string access_key = "AKIDFAKES3";
  std::string secret_key = "fake/secret+key";
  // When not empty, requests must carry it as x-amz-security-token.
  std::string session_token;
  std::string region = "us-east-1";
  // Page size of ListParts when the request asks for more (or nothing).
  int max_parts = 1000;
  // Page size of ListMultipartUploads.
  int max_uploads = 1000;
  // Requests served at once, held ones included; 0 keeps the HTTP library's
  // own number (the machine's cores less one, at least eight).
  int threads = 0;
};

class FakeS3 {
 public:
  // Starts serving at once; aborts the test process when it cannot listen.
  explicit FakeS3(FakeS3Options options = {});
  // Stops within a bounded time: stalled answers are released, kept-alive
  // connections are shut down.
  ~FakeS3();
  FakeS3(const FakeS3&) = delete;
  FakeS3& operator=(const FakeS3&) = delete;

  // "http://127.0.0.1:<port>"
  std::string endpoint() const;
  const FakeS3Options& options() const;

  void CreateBucket(const std::string& bucket);
  void PutObject(const std::string& bucket, const std::string& key, std::string data);
  // The stored bytes, or nothing.
  std::optional<std::string> Object(const std::string& bucket, const std::string& key) const;
  // The storage class an object was stored with ("STANDARD" when none was given).
  std::string StorageClass(const std::string& bucket, const std::string& key) const;
  // Ids of the multipart uploads in progress.
  std::vector<std::string> UploadIds() const;

  // Appends a fault to the script.
  void AddFault(FakeS3Fault fault);
  // Waits (at most `timeout`) until `n` answers in all are being held: those
  // of kStallBody once the request has been carried out and the answer's
  // headers sent, those of kStallAfterHalf once half the body is sent too,
  // those of kHoldRequest as the request arrives.
  bool AwaitHeld(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Lets every request that kHoldUntilReleased holds now go on.
  void ReleaseHeld();
  // Drops what is left of the script.
  void ClearFaults();
  std::vector<FakeS3Request> Requests() const;
  void ClearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tv::testing

#endif  // TOLVENAR_TESTS_SUPPORT_FAKE_S3_H_
