// A small client for the object store's S3 protocol.
//
// S3Client signs every request with Signature Version 4 and sends it through
// the shared HTTP layer (core/http.h). It covers what the transfer engine,
// the foreground uploader, downloader and copier and the previews need:
// multipart uploads, HeadObject, GetObject (whole or ranged, streamed),
// PutObject and CopyObject.
//
// Failures:
//   - the store refused (a non-2xx answer, or a 200 whose body is an <Error>
//     document): an S3Error (storage/s3_error.h) with op, status, code,
//     message and request id; without a document, the status's reason
//     phrase in place of a message;
//   - no complete answer: the http::TransportError of the HTTP layer (a
//     cancelled or expired Context included);
//   - a client built without a region: ErrMissingRegion(); without an access
//     key or secret key: ErrMissingCredentials();
//   - an answer that breaks the protocol and would break it again (a ranged
//     GET not answered with 206 and a Content-Range at the requested offset,
//     unparsable XML, a listing that does not end): an S3AnswerError;
//   - a body shorter than declared: a plain error.
// No error text ever holds a header value, a signature or a query string.
//
// An S3Client is immutable after construction and safe for concurrent use.

#ifndef TOLVENAR_STORAGE_S3_CLIENT_H_
#define TOLVENAR_STORAGE_S3_CLIENT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "storage/s3_error.h"
#include "storage/sigv4.h"

namespace tv::storage {

// "get credentials: static credentials are empty": every operation of a
// client whose access key or secret key is empty fails with it (wrapped with
// the operation's name). Test with Is().
const Error& ErrMissingCredentials();

struct S3ClientConfig {
  AwsCredentials credentials;
  // Signing region; an empty one makes every operation fail with ErrMissingRegion().
  std::string region;
  // Base URL such as "http://127.0.0.1:9000"; empty: "https://s3.<region>.amazonaws.com".
  std::string endpoint;
  // When true the bucket is the first path segment; otherwise it becomes part
  // of the host name when it is DNS-compatible (lower-case letters, digits
  // and '-', 3 to 63 characters), and a path segment when it is not.
  bool path_style = false;
};

// A body read from `length` bytes of the open file `fd` starting at
// `offset`, with positional reads (the file offset is not used or moved, so
// several bodies may share one descriptor). A file that ends early or a read
// error fails the request. `fd` must stay open until the request returns.
http::BodySource FileSectionBody(int fd, uint64_t offset, uint64_t length);

// One part handed to CompleteMultipartUpload.
struct CompletedPart {
  int part_number = 0;
  std::string etag;
};

// One part listed by ListParts; absent fields are 0 / empty.
struct ListedPart {
  int part_number = 0;
  std::string etag;
  int64_t size = 0;
};

// One multipart upload in progress.
struct MultipartUpload {
  std::string key;
  std::string upload_id;
  std::string initiated;  // as the store wrote it (ISO 8601)
};

// What HeadObject tells about an object.
struct ObjectInfo {
  int64_t size = 0;  // Content-Length; 0 when absent
  std::string etag;  // as sent, quotes included
  std::string content_type;
  std::string last_modified;                    // HTTP date as sent
  std::map<std::string, std::string> metadata;  // x-amz-meta-<name> (lower-case name) -> value
};

// A byte range: `length` bytes from `offset` ("bytes=<offset>-<offset+length-1>"),
// or everything from `offset` on ("bytes=<offset>-") when length is absent.
// A length of 0 is refused.
struct ByteRange {
  uint64_t offset = 0;
  std::optional<uint64_t> length;
  // For a prefix read (offset 0): a store that ignores the range and answers
  // 200 with the whole object is accepted. The sink then gets at most
  // `length` bytes from the object's start and the rest is not read.
  bool accept_whole_object = false;
};

// What GetObject tells about the answer besides the bytes.
struct GetObjectInfo {
  int status = 0;               // 200, or 206 for a range
  int64_t content_length = -1;  // of this answer; -1 when absent
  std::string content_range;    // raw Content-Range, empty when absent
  // The object's whole size as a range answer's Content-Range names it
  // ("bytes S-E/<size>"), or as the Content-Length of a 200 taken for the
  // whole object; -1 when it names none ("*") or there is none.
  int64_t object_size = -1;
  std::string content_type;
  std::string etag;    // as sent, quotes included; empty when absent
  uint64_t bytes = 0;  // bytes handed to the sink
};

// Receives the object's bytes in order; an error stops the transfer and is
// returned by GetObject.
using ObjectSink = std::function<Status(std::string_view chunk)>;

// What a GetObject asks of the object beyond the range.
struct GetObjectConditions {
  // Sent as If-Match when not empty: a store whose object has another ETag
  // answers 412 "PreconditionFailed" instead of the bytes.
  std::string if_match;
  // Shown the answer (bytes 0) once its status and range have been checked
  // and before any byte reaches the sink; an error refuses the answer and is
  // returned by GetObject unchanged.
  std::function<Status(const GetObjectInfo& answer)> on_answer;
};

struct PutObjectOptions {
  std::string content_type;   // not sent when empty
  std::string storage_class;  // not sent when empty
};

struct CopyObjectRequest {
  std::string src_bucket;
  std::string src_key;
  std::string dst_bucket;
  std::string dst_key;
  std::string storage_class;       // not sent when empty
  std::string metadata_directive;  // "COPY", "REPLACE", or empty (not sent)
  // Sent as x-amz-meta-<name> (meant for "REPLACE").
  std::map<std::string, std::string> metadata;
};

// The region of clients whose session or location names none.
inline constexpr std::string_view kDefaultRegion = "us-east-1";

class S3Client {
 public:
  explicit S3Client(S3ClientConfig config);

  // Starts a multipart upload; returns its upload id ("" when the answer has none).
  // `storage_class` is sent as x-amz-storage-class when not empty.
  Result<std::string> CreateMultipartUpload(const Context& ctx, std::string_view bucket, std::string_view key,
                                            std::string_view storage_class = {}) const;

  // Uploads one part (payload not hashed); `content_md5` (standard Base64 of
  // the part's MD5) is sent only when not empty. Returns the part's ETag.
  Result<std::string> UploadPart(const Context& ctx, std::string_view bucket, std::string_view key,
                                 std::string_view upload_id, int part_number, const http::BodySource& body,
                                 std::string_view content_md5 = {}) const;

  // Completes the upload with the parts in the order given; returns the
  // object's ETag. A 200 answer that carries an <Error> document is an S3Error.
  Result<std::string> CompleteMultipartUpload(const Context& ctx, std::string_view bucket, std::string_view key,
                                              std::string_view upload_id, std::span<const CompletedPart> parts) const;

  Status AbortMultipartUpload(const Context& ctx, std::string_view bucket, std::string_view key,
                              std::string_view upload_id) const;

  // Every part of the upload in the order listed, following the
  // part-number marker across pages of at most `max_parts` (0: the store's
  // default). A truncated page without a usable next marker is an error, and
  // so is a listing that goes on past part number kMaxUploadParts (10,000):
  // no upload has more, so a store that keeps paging is refused instead of
  // followed for ever. A truncated page that lists no part is refused at
  // once: the store cuts a page short only when it is full.
  Result<std::vector<ListedPart>> ListParts(const Context& ctx, std::string_view bucket, std::string_view key,
                                            std::string_view upload_id, int max_parts = 0) const;

  // Every multipart upload in progress whose key starts with `prefix`, across
  // pages. A truncated page that lists no upload, or without markers that
  // move on, is an error, and so is a listing past the bounds of
  // core/paging.h ("ListMultipartUploads: the listing was stopped …").
  Result<std::vector<MultipartUpload>> ListMultipartUploads(const Context& ctx, std::string_view bucket,
                                                            std::string_view prefix) const;

  // HEAD of the object. Refusals carry no body: their code comes from the
  // status ("NotFound" for 404, "Forbidden" for 403, ...).
  Result<ObjectInfo> HeadObject(const Context& ctx, std::string_view bucket, std::string_view key) const;

  // Streams the object (or `range` of it) into `sink`. A ranged read must be
  // answered 206 with a Content-Range that starts at the requested offset
  // (and ends no later than asked), or, when the range accepts the whole
  // object, 200; otherwise nothing reaches the sink and an error is
  // returned. `conditions` may refuse the answer before its body, too. A
  // body shorter than its Content-Length or range is an error after the sink
  // got the bytes that arrived.
  Result<GetObjectInfo> GetObject(const Context& ctx, std::string_view bucket, std::string_view key,
                                  std::optional<ByteRange> range, const ObjectSink& sink,
                                  const GetObjectConditions& conditions = {}) const;

  // GetObject into a string.
  Result<std::string> GetObjectBytes(const Context& ctx, std::string_view bucket, std::string_view key,
                                     std::optional<ByteRange> range = std::nullopt) const;

  // Stores the object (payload not hashed); returns its ETag.
  Result<std::string> PutObject(const Context& ctx, std::string_view bucket, std::string_view key,
                                const http::BodySource& body, const PutObjectOptions& options = {}) const;

  // Server-side copy; returns the new object's ETag. A 200 answer that
  // carries an <Error> document is an S3Error.
  Result<std::string> CopyObject(const Context& ctx, const CopyObjectRequest& req) const;

 private:
  struct Call;
  Status Ready(std::string_view op) const;
  http::Request Build(const Call& call) const;
  Result<http::Response> Send(const Context& ctx, const Call& call) const;

  S3ClientConfig config_;
  std::string scheme_;     // "http" or "https"
  std::string host_;       // host[:port] of the endpoint
  std::string base_path_;  // endpoint path without trailing '/', usually ""
  std::optional<Error> config_error_;
  http::Client http_;
};

// The client of a platform transfer session as the foreground transfers use
// it: the session's region (kDefaultRegion when it names none) and path-style
// addressing on the session's endpoint.
S3Client SessionS3Client(AwsCredentials credentials, std::string_view region, std::string endpoint);

}  // namespace tv::storage

#endif  // TOLVENAR_STORAGE_S3_CLIENT_H_
