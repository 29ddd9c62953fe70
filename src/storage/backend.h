// The object-store operations of a managed transfer.
//
// Backend is the seam between the daemon's transfer workers and the object
// store: start, upload, list, complete and abort a multipart upload, read an
// object's size and read a byte range of an object. S3Backend is its one
// implementation, over S3Client; each operation is one client call whose
// error is wrapped with a fixed text that keeps the client's error (an
// S3Error, a transport error) reachable for the transfer engine's failure
// classification.
//
// Backends hold no mutable state and are safe to use from many threads.

#ifndef TOLVENAR_STORAGE_BACKEND_H_
#define TOLVENAR_STORAGE_BACKEND_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace tv::storage {

class S3Client;

// Object-store credentials of one transfer; never written to the store.
struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // may be empty
};

// One part of a multipart upload: its 1-based number and the store's ETag.
struct Part {
  int part_number = 0;
  std::string etag;

  friend bool operator==(const Part&, const Part&) = default;
};

// What the store tells of an object that stands.
struct ObjectStat {
  int64_t size = 0;  // 0 when the answer gives none
  std::string etag;  // as sent, quotes included; empty when the answer has none
};

// "EOF": a read that found no byte where some were due.
const Error& ErrEOF();
// "unexpected EOF": a read that ended partway through the bytes due.
const Error& ErrUnexpectedEOF();

// Receives the bytes of a range in order, in pieces of any size; an error
// stops the read and is returned by DownloadPart unchanged.
using RangeSink = std::function<Status(std::string_view bytes)>;

// What the object of a range read must be, so that the ranges of one
// download all come from one version of it.
struct RangeExpectation {
  // The ETag of the version the bytes must come from (as the store sent it,
  // quotes included), sent as If-Match; empty: any version.
  std::string etag;
  // The object's size in bytes, which the answer's Content-Range must name;
  // -1: any.
  int64_t object_size = -1;
  // A read of the whole object (offset 0, the length `object_size`) also
  // takes a 200 answer that carries the whole object, as a store or proxy
  // that ignores Range may send: its Content-Length must be `object_size`
  // and its ETag `etag`, as a 206's Content-Range and ETag must. Any other
  // read, and every read without it, is refused a 200.
  bool whole_object = false;
  // Told the answer's ETag ("" when it has none) once the answer has passed
  // the checks above and before any byte reaches the sink; an error refuses
  // the answer and is returned by DownloadPart unchanged. May be empty.
  std::function<Status(std::string_view etag)> on_version;
};

// The object a download reads is not the one the download is held to: the
// store has another version of it (a 412 answer to If-Match, or another
// ETag) or another size. No retry can mend that. Its text is what the user
// is shown; Message() adds the store's answer when there was one.
class ObjectMismatchError : public ErrorNode {
 public:
  explicit ObjectMismatchError(std::string text, std::optional<Error> cause = std::nullopt)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return cause_ ? text_ + ": " + cause_->Message() : text_; }
  std::vector<Error> Causes() const override;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::optional<Error> cause_;
};

// "The object <key> changed in the store during the download; ...".
Error ObjectChangedError(std::string_view key, std::optional<Error> cause = std::nullopt);
// "The object <key> holds <actual> bytes, but the download expects <expected>".
Error ObjectSizeError(std::string_view key, int64_t actual, int64_t expected);

class Backend {
 public:
  virtual ~Backend() = default;

  virtual Status AbortUpload(const Context& ctx, std::string_view bucket, std::string_view key,
                             std::string_view upload_id) = 0;
  // Completes the upload with the parts in the order given.
  virtual Status CompleteUpload(const Context& ctx, std::string_view bucket, std::string_view key,
                                std::string_view upload_id, std::span<const Part> parts) = 0;
  // Streams exactly `length` (at least 1) bytes of the object starting at
  // `offset` into `sink` as they arrive, so that no range is held in memory
  // whole. A body that ends early fails with "read range body: " and
  // ErrEOF() (nothing arrived) or ErrUnexpectedEOF() after the sink got what
  // did arrive. An object other than `expect` asks for fails with an
  // ObjectMismatchError before any byte reaches the sink: another version
  // (412, or another ETag), or another size (named by the answer's
  // Content-Range, or, when the store refuses the range as past the
  // object's end, by a HeadObject).
  virtual Status DownloadPart(const Context& ctx, std::string_view bucket, std::string_view key, int64_t offset,
                              int64_t length, const RangeExpectation& expect, const RangeSink& sink) = 0;
  // The object's size in bytes (0 when the answer gives none).
  virtual Result<int64_t> GetObjectSize(const Context& ctx, std::string_view bucket, std::string_view key) = 0;
  // The object's size and ETag, from the same answer as GetObjectSize's.
  virtual Result<ObjectStat> StatObject(const Context& ctx, std::string_view bucket, std::string_view key) = 0;
  // Every part the store holds for the upload, in the order listed.
  virtual Result<std::vector<Part>> ListParts(const Context& ctx, std::string_view bucket, std::string_view key,
                                              std::string_view upload_id) = 0;
  // Starts a multipart upload; its id ("" when the answer has none).
  virtual Result<std::string> StartUpload(const Context& ctx, std::string_view bucket, std::string_view key) = 0;
  // Uploads one part from `body` (its length is the part's length); sends
  // `content_md5` (standard Base64 of the part's MD5) only when not empty.
  // Returns the part's ETag.
  virtual Result<std::string> UploadPart(const Context& ctx, std::string_view bucket, std::string_view key,
                                         std::string_view upload_id, int part_number, const http::BodySource& body,
                                         std::string_view content_md5) = 0;
};

// Told the kind of the client's error when StartUpload is refused:
// "storage.S3Error", "http.TransportError" or "error".
using StartRefusalNote = std::function<void(std::string_view kind)>;

// A Backend over `client`. Error texts: "CreateMultipartUpload: …",
// "UploadPart <n>: …", "CompleteMultipartUpload: …", "AbortMultipartUpload: …",
// "HeadObject: …" (GetObjectSize, StatObject), "GetObject range bytes=<a>-<b>: …", "ListParts: …", where
// … is the client's text without the operation's name that it begins with
// ("HeadObject: HTTP 404 Not Found", not "HeadObject: HeadObject: …"; the
// range named once: "GetObject range bytes=0-9: answered HTTP 200 without a
// valid Content-Range").
// A refused StartUpload also calls `on_start_refused` (when set) before it
// returns; the backend itself writes nothing anywhere.
std::shared_ptr<Backend> NewS3Backend(std::shared_ptr<const S3Client> client,
                                      StartRefusalNote on_start_refused = nullptr);

}  // namespace tv::storage

#endif  // TOLVENAR_STORAGE_BACKEND_H_
