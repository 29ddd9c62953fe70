// Copies of one object from one S3 location to another.
//
// The two locations may be buckets of two storage services under their own
// credentials. The bytes go through this process: the source object is read
// in ranges, several at a time, and written as the parts of a multipart
// upload to the target, while an OrderedHasher digests the parts strictly in
// part order, so that the SHA-256 of the whole object comes out of the copy.
// Parts are held in memory from their read until they are both uploaded and
// digested, and at most `concurrency` parts are held at once: a slow early
// part holds back the parts behind it instead of letting them pile up.
//
// When asked to, and when both locations name the same bucket of the same
// service, one server-side CopyObject (up to 5 GiB) replaces the transfer.
//
// The multipart upload that a copy creates is completed or aborted on every
// path that returns, except a hash failure after completion.

#ifndef TOLVENAR_COPIER_COPIER_H_
#define TOLVENAR_COPIER_COPIER_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "storage/s3_client.h"

namespace tv::copier {

inline constexpr int64_t kDefaultPartSize = 64 << 20;
inline constexpr int kDefaultConcurrency = 10;
// The largest object that one CopyObject may copy: 5 GiB.
inline constexpr int64_t kMaxServerSideCopy = int64_t{5} << 30;

// One side of a copy.
struct Location {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // may be empty
  std::string endpoint;       // custom service URL; empty: the service's default
  std::string region;         // empty: storage::kDefaultRegion
  std::string bucket;
};

// The object to copy. `size` is the caller's declared size (0: unknown); a
// streamed copy holds it to the object's.
struct File {
  std::string src_key;
  std::string tgt_key;
  int64_t size = 0;
};

struct Options {
  int64_t part_size = 0;  // 0 or less: kDefaultPartSize
  int concurrency = 0;    // 0 or less: kDefaultConcurrency
  bool server_side_copy = false;
  std::string storage_class;  // empty: the service's default

  // These options with the defaults filled in.
  Options WithDefaults() const;
};

// Receives the bytes copied as parts finish. Called from several part tasks
// at once: implementations must accept concurrent calls.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void OnBytes(int64_t bytes) = 0;
};

// Ignores every report.
class NoopSink final : public ProgressSink {
 public:
  void OnBytes(int64_t) override {}
};

struct Copied {
  int64_t bytes = 0;
  // Lower-case hex SHA-256 of the bytes copied; empty for a server-side copy.
  std::string sha256_hex;
};

// Holds the streamed copy of `file` with `options` (defaults filled in) to
// the object store's bounds on one multipart upload
// (storage::CheckMultipartUpload, naming the object by its target key):
// the check Copy makes before any request when the copy is streamed.
Status CheckStreamedCopy(const File& file, const Options& options);

// Copies `file` from `src` to `tgt` (see the file comment); `sink` may be
// null. A negative size, and a streamed copy that CheckStreamedCopy
// refuses, are refused before any request. A streamed copy first asks the
// source object's size and version (a HeadObject): a declared size other
// than 0 must be the object's, or the copy fails with a
// storage::ObjectMismatchError ("The object <src key> holds %d bytes, but
// the download expects %d") before anything is written; the parts are
// planned from the object's size and every part is read with If-Match on
// that version, so that a change of the object while it is copied fails
// the part ("GetObject part %d: " and the ObjectMismatchError of the
// change) instead of mixing two versions. Failures: "src client: %w", "tgt
// client: %w", "CopyObject: %w", "HeadObject %s: %w" (source key),
// "PutObject zero-byte %s: %w", "CreateMultipartUpload %s: %w", "part copy:
// %w" around the first part failure ("GetObject part %d: %w", "read part
// %d: %w", "submit hash part %d: %w", "UploadPart %d: %w"),
// "CompleteMultipartUpload: %w", "hash: %w"; and the scope's cancellation
// error when the copy was stopped before every part had started.
Result<Copied> Copy(const Context& ctx, const Location& src, const Location& tgt, const File& file,
                    const Options& options, ProgressSink* sink = nullptr);

// An S3 client for one location: static credentials, the region (or
// storage::kDefaultRegion), and with a custom endpoint path-style addressing; the
// service's default endpoint keeps the default addressing. `bucket` does not
// affect the client. A malformed endpoint fails the client's requests.
Result<storage::S3Client> BuildClient(const Context& ctx, const std::string& access_key, const std::string& secret_key,
                                      const std::string& session_token, const std::string& endpoint,
                                      const std::string& region, const std::string& bucket);

// What the hashing task delivers once.
struct HashResult {
  std::string hex;  // lower-case hex SHA-256 (64 digits) when err is empty
  std::optional<Error> err;
};

// Digests n parts strictly in part order, whatever the order in which they
// are submitted. The hashing task runs on its own thread until the last part
// is digested or the scope given to the constructor ends (the hasher's
// destructor ends it too). Thread-safe.
class OrderedHasher {
 public:
  OrderedHasher(const Context& ctx, int parts);
  ~OrderedHasher();
  OrderedHasher(const OrderedHasher&) = delete;
  OrderedHasher& operator=(const OrderedHasher&) = delete;

  // Hands over the bytes of part `index` (from 0). Each part takes one
  // submission; a second one for the same part waits until the first has
  // been taken. Fails for an index outside [0, parts) ("copier/hash: part
  // index %d out of range [0,%d)") and with ctx's error when it ends first.
  Status Submit(const Context& ctx, int index, std::shared_ptr<const std::string> bytes);

  // Waits until part `index` has been digested (true), or until the hashing
  // task has stopped without it or ctx has ended (false).
  bool WaitDigested(const Context& ctx, int index);

  // Waits for the hashing task's result: the digest, or the error of its
  // scope when that ended first.
  HashResult Result();

 private:
  void Run();

  const int parts_;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<const std::string>> slots_;
  int digested_ = 0;  // parts [0, digested_) are in the digest
  std::optional<HashResult> result_;
  std::thread thread_;
};

}  // namespace tv::copier

#endif  // TOLVENAR_COPIER_COPIER_H_
