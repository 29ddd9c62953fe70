// The mechanics that every multipart upload shares, whoever drives it: the
// object store's bounds on an upload and the one check of a planned upload
// against them, how an object of a given size is cut into parts, and the
// abort that follows a failed step of an upload in progress.

#ifndef TOLVENAR_STORAGE_MULTIPART_H_
#define TOLVENAR_STORAGE_MULTIPART_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "storage/s3_client.h"

namespace tv::storage {

// The object store's own bounds: the largest object, and the most parts one
// multipart upload may have (numbered 1 to kMaxUploadParts).
inline constexpr int64_t kMaxObjectSize = int64_t{5} << 40;  // 5 TiB
inline constexpr int64_t kMaxUploadParts = 10000;
// The largest part the object store takes.
inline constexpr int64_t kMaxPartSize = int64_t{5} << 30;  // 5 GiB
// The smallest part the object store takes for every part of an upload but
// the last, unless the environment names another (MinPartSize).
inline constexpr int64_t kDefaultMinPartSize = int64_t{5} << 20;  // 5 MiB
// The environment variable that sets MinPartSize, in bytes, for a store
// configured to take other parts (a test server that takes smaller ones).
inline constexpr char kMinPartSizeEnv[] = "TOLVENAR_MIN_PART_SIZE";

// The smallest part but the last that this process sends: the value of
// TOLVENAR_MIN_PART_SIZE when it is a positive decimal number of bytes,
// else kDefaultMinPartSize. Read at every call.
int64_t MinPartSize();

// A size as a person gives a part's: "<n> MiB" when it is a whole number of
// MiB, else "<n> bytes".
std::string PartSizeText(int64_t bytes);

// Refuses an object of more than kMaxObjectSize bytes: "<what> has <size>
// bytes, more than the 5497558138880 bytes (5 TiB) of one object".
Status CheckObjectSize(std::string_view what, int64_t size);

// Holds a multipart upload of an object of `size` bytes (>= 0) in parts of
// `part_size` bytes (> 0) to the object store's bounds, before anything of
// it is sent. Refusals, naming the object as `what`: the object size
// (CheckObjectSize); "<what> needs <n> parts of <part>, more than the 10000
// parts of one upload"; "<what> would be sent in <n> parts of <part>, below
// the <min> that the object store takes for every part but the last";
// "<what> would be sent in parts of <part>, above the 5 GiB that the object
// store takes for one part". An object of one part (an empty one too) may be
// of any size up to the largest part.
Status CheckMultipartUpload(std::string_view what, int64_t size, int64_t part_size);

// The smallest part size with which an object of `size` bytes keeps every
// bound of CheckMultipartUpload: never below MinPartSize().
int64_t SmallestPartSize(int64_t size);

// The ETag the object store gives the object that completing a multipart
// upload of these parts makes, from the parts' ETags in part order, each
// the hexadecimal MD5 of its part (quoted or not): the MD5 of the parts'
// 16-byte digests one after another, in hexadecimal, then "-" and the number
// of parts, quoted. None when there is no part or a part's ETag is no MD5
// (a store that gives other part ETags).
std::optional<std::string> MultipartETag(std::span<const std::string> part_etags);

// True when two ETags name the same version: surrounding quotes and the case
// of hexadecimal digits aside. An empty ETag names none.
bool SameETag(std::string_view a, std::string_view b);

// An object of `size` bytes cut into parts of `part_size` bytes (> 0), the
// last one shorter when the size is not a multiple. An empty object is one
// empty part. Positions count from 0; the part number of position i is i + 1.
class PartLayout {
 public:
  PartLayout(int64_t size, int64_t part_size) : size_(size), part_size_(part_size) {}

  // The number of parts: at least one.
  int64_t Count() const { return size_ <= 0 ? 1 : size_ / part_size_ + (size_ % part_size_ != 0); }
  int64_t Offset(int64_t i) const { return i * part_size_; }
  int64_t Length(int64_t i) const {
    const int64_t left = size_ - Offset(i);
    return left < part_size_ ? left : part_size_;
  }

 private:
  const int64_t size_;
  const int64_t part_size_;
};

// A multipart upload in progress through one client. It only names the
// upload; each call sends one request.
class OpenUpload {
 public:
  // `client` must outlive the value.
  OpenUpload(const S3Client& client, std::string bucket, std::string key, std::string upload_id)
      : client_(client), bucket_(std::move(bucket)), key_(std::move(key)), upload_id_(std::move(upload_id)) {}

  const std::string& upload_id() const { return upload_id_; }

  // Sends AbortMultipartUpload under `ctx`, ignoring its result, and answers
  // `err`: the way out of every step that fails once the upload exists.
  std::unexpected<Error> AbortWith(const Context& ctx, Error err) const;

  // Sends CompleteMultipartUpload with `parts` under `ctx`. A refusal aborts
  // the upload under `abort_ctx` and is answered wrapped as `what`.
  Status CompleteOrAbort(const Context& ctx, std::span<const CompletedPart> parts, const Context& abort_ctx,
                         std::string_view what) const;

 private:
  const S3Client& client_;
  const std::string bucket_;
  const std::string key_;
  const std::string upload_id_;
};

}  // namespace tv::storage

#endif  // TOLVENAR_STORAGE_MULTIPART_H_
