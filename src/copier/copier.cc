/*
 * Copies one S3 object to another location, either with one server-side request or by streaming it
 * through memory. For a stream, Copy takes the real size and version from the source and
 * ParallelStreamCopy starts one task per part. A task reads its range, submits the buffer to the
 * OrderedHasher, uploads it and waits for the digest before giving its slot back. The hasher's own
 * thread consumes parts in index order, sharing one mutex and condition variable with the tasks.
 * The upload is completed or aborted only after the part tasks have ended, and the digest is
 * collected last.
 */
#include "copier/copier.h"

#include <atomic>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/sync.h"
#include "storage/backend.h"
#include "storage/multipart.h"
#include "storage/s3_error.h"

namespace tv::copier {
namespace {

// Returned as the digest of a zero-byte copy, which takes the PutObject path and starts no hasher.
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Compares the strings as given: an empty region and the default region spelled out count as
// different, and the copy is then streamed. Credentials are not compared.
bool SameService(const Location& a, const Location& b) {
  return a.endpoint == b.endpoint && a.region == b.region && a.bucket == b.bucket;
}

// The request goes out through the target's client alone, so the target's credentials must also be
// allowed to read the source object.
Status ServerSideCopyObject(const Context& ctx, const storage::S3Client& tgt_client, const Location& src,
                            const Location& tgt, const File& file, const Options& options) {
  storage::CopyObjectRequest req;
  req.src_bucket = src.bucket;
  req.src_key = file.src_key;
  req.dst_bucket = tgt.bucket;
  req.dst_key = file.tgt_key;
  if (!options.storage_class.empty()) {
    req.storage_class = options.storage_class;
    // A copy onto itself is allowed only when something changes: the storage class.
    if (src.bucket == tgt.bucket && file.src_key == file.tgt_key) req.metadata_directive = "COPY";
  }
  if (auto r = tgt_client.CopyObject(ctx, req); !r) {
    return Fail(storage::LabelOpError(r.error(), "CopyObject", "CopyObject"));
  }
  return Ok();
}

// A counting semaphore whose waiters give up when their scope ends.
class Semaphore {
 public:
  explicit Semaphore(int slots) : free_(slots) {}
  // True means that one slot was taken and the caller owes one Release; false means the scope
  // ended and nothing is owed.
  bool Acquire(const Context& ctx) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!ctx.Wait(lk, cv_, [&] { return free_ > 0; })) return false;
    --free_;
    return true;
  }
  void Release() {
    std::lock_guard<std::mutex> g(mu_);
    ++free_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

// The state the part tasks of one streamed copy share.
struct StreamCopy {
  storage::Backend& src_backend;
  const storage::S3Client& tgt_client;
  const Location& src;
  const Location& tgt;
  const File& file;
  // The source's version as the store named it before the copy, the parts'
  // If-Match; `file.size` is the object's size there.
  std::string version;
  std::string upload_id;
  OrderedHasher& hasher;
  ProgressSink& sink;
  // Sized to the part count before the first task starts and not resized while tasks run, so they
  // can write to it without a lock.
  std::vector<storage::CompletedPart> table;  // each task writes only its own position
  std::atomic<int64_t> bytes{0};

  Status CopyOnePart(const Context& ctx, int index, int64_t offset, int64_t length) {
    // S3 numbers parts from 1 while the table and the hasher count from 0: index 0 is uploaded as
    // part 1.
    const int part = index + 1;
    auto buf = std::make_shared<std::string>();
    buf->reserve(static_cast<size_t>(length));
    // Every part comes from the one version of the object, of its size: a
    // change of the object fails the part instead of mixing two versions.
    storage::RangeExpectation expect;
    expect.etag = version;
    expect.object_size = file.size;
    Status got = src_backend.DownloadPart(ctx, src.bucket, file.src_key, offset, length, expect,
                                          [&](std::string_view chunk) -> Status {
                                            buf->append(chunk);
                                            return Ok();
                                          });
    if (!got) {
      // Once bytes have arrived, or where too few came, the failure is one
      // of reading the body. The range read's own name gives way to the
      // part's.
      const bool short_body = Is(got.error(), storage::ErrEOF()) || Is(got.error(), storage::ErrUnexpectedEOF());
      const std::string label =
          !buf->empty() || short_body ? fmt::format("read part {}", part) : fmt::format("GetObject part {}", part);
      // The end of an HTTP byte range is inclusive, hence the -1: offset 0 with length 67108864 is
      // bytes=0-67108863.
      return Fail(storage::LabelOpError(
          got.error(), fmt::format("GetObject range bytes={}-{}", offset, offset + length - 1), label));
    }
    // From here the buffer is read-only and shared, so the hasher and the upload use the same
    // bytes without a second copy.
    std::shared_ptr<const std::string> bytes_of_part = std::move(buf);
    // Submitting before the upload lets the hashing thread work on this part while the network is
    // busy with it.
    if (Status st = hasher.Submit(ctx, index, bytes_of_part); !st) {
      return Fail(Wrap(st.error(), fmt::format("submit hash part {}", part)));
    }
    // The body is a view into the buffer; the reference held in this function keeps it valid even
    // when the hasher has already dropped its own.
    auto etag = tgt_client.UploadPart(ctx, tgt.bucket, file.tgt_key, upload_id, part,
                                      http::BodySource::FromView(*bytes_of_part));
    if (!etag) return Fail(storage::LabelOpError(etag.error(), "UploadPart", fmt::format("UploadPart {}", part)));
    table[static_cast<size_t>(index)] = {part, *etag};
    bytes.fetch_add(length);
    sink.OnBytes(length);
    // Keep this task's slot, and so its buffer's place in the window, until
    // the hasher has caught up with it: at most `concurrency` parts are held.
    hasher.WaitDigested(ctx, index);
    return Ok();
  }
};

Result<Copied> ParallelStreamCopy(const Context& ctx, storage::Backend& src_backend,
                                  const storage::S3Client& tgt_client, const Location& src, const Location& tgt,
                                  const File& file, const std::string& version, const Options& options,
                                  ProgressSink& sink) {
  // A multipart upload needs at least one part, and an empty object has none.
  if (file.size == 0) {
    storage::PutObjectOptions put;
    put.storage_class = options.storage_class;
    if (auto r = tgt_client.PutObject(ctx, tgt.bucket, file.tgt_key, http::BodySource::FromView({}), put); !r) {
      return Fail(storage::LabelOpError(r.error(), "PutObject", fmt::format("PutObject zero-byte {}", file.tgt_key)));
    }
    sink.OnBytes(0);
    return Copied{0, std::string(kEmptySha256)};
  }
  // Held to the store's bounds by Copy: at most storage::kMaxUploadParts parts.
  const storage::PartLayout layout(file.size, options.part_size);
  const int n = static_cast<int>(layout.Count());

  auto id = tgt_client.CreateMultipartUpload(ctx, tgt.bucket, file.tgt_key, options.storage_class);
  if (!id) {
    return Fail(storage::LabelOpError(id.error(), "CreateMultipartUpload",
                                      fmt::format("CreateMultipartUpload {}", file.tgt_key)));
  }
  // From here on an error has to leave through abort_with or CompleteOrAbort, or the unfinished
  // upload would stay behind at the target.
  const std::string upload_id = *id;
  // The abort is sent under a scope that no cancellation reaches.
  const Context abort_ctx = Context::WithoutCancel(ctx);
  const storage::OpenUpload open(tgt_client, tgt.bucket, file.tgt_key, upload_id);
  auto abort_with = [&](Error err) { return open.AbortWith(abort_ctx, std::move(err)); };

  // Tied to the caller's scope, not the group's, so the digest can still finish after the group is
  // done. On an early return its destructor stops and joins the thread even if some parts were
  // never submitted.
  OrderedHasher hasher(ctx, n);
  StreamCopy copy{src_backend, tgt_client, src, tgt, file, version, upload_id, hasher, sink, {}, {}};
  copy.table.resize(static_cast<size_t>(n));
  std::optional<Error> stopped;  // the group's scope ended before every part had started
  Status parts;
  {
    // Declared before the group because the tasks call Release on it. The count must be positive
    // or the first Acquire would wait until the scope ends; WithDefaults in Copy sees to that.
    Semaphore slots(options.concurrency);
    TaskGroup group(ctx);
    for (int i = 0; i < n; ++i) {
      if (group.ctx().Done() || !slots.Acquire(group.ctx())) {
        stopped = *group.ctx().Err();
        break;
      }
      const int64_t offset = layout.Offset(i);
      const int64_t length = layout.Length(i);
      // The loop variables are captured by value since they change while the task runs; `copy` and
      // `slots` outlive the tasks, which group.Wait() collects.
      group.Go([&copy, &slots, i, offset, length](const Context& gctx) {
        Status st = copy.CopyOnePart(gctx, i, offset, length);
        // Released on success and failure alike; otherwise a failed part would shrink the window
        // for good.
        slots.Release();
        return st;
      });
    }
    parts = group.Wait();
  }
  // Every part task has ended here, so no part lands after the abort.
  if (stopped) return abort_with(*stopped);
  if (!parts) return abort_with(Wrap(parts.error(), "part copy"));

  for (int i = 0; i < n; ++i) {
    if (copy.table[static_cast<size_t>(i)].etag.empty()) {
      return abort_with(Errorf("part {} missing ETag — internal invariant violated", i));
    }
  }
  TV_RETURN_IF_ERROR(open.CompleteOrAbort(ctx, copy.table, abort_ctx, "CompleteMultipartUpload"));
  // Does not wait for missing input: each part task succeeded, so each part has been submitted.
  HashResult hash = hasher.Result();
  if (hash.err) return abort_with(Wrap(*hash.err, "hash"));
  return Copied{copy.bytes.load(), std::move(hash.hex)};
}

}  // namespace

// Applying it twice changes nothing, so CheckStreamedCopy may do so on options that Copy has
// already filled in. A part_size of -1 with concurrency 4 becomes 64 MiB and 4.
Options Options::WithDefaults() const {
  Options o = *this;
  if (o.part_size <= 0) o.part_size = kDefaultPartSize;
  if (o.concurrency <= 0) o.concurrency = kDefaultConcurrency;
  return o;
}

Status CheckStreamedCopy(const File& file, const Options& options) {
  // This also lets an undeclared size through; Copy repeats the check once the store has told the
  // real one.
  if (file.size == 0) return Ok();  // one PutObject, no multipart upload
  return storage::CheckMultipartUpload(file.tgt_key, file.size, options.WithDefaults().part_size);
}

Result<storage::S3Client> BuildClient(const Context&, const std::string& access_key, const std::string& secret_key,
                                      const std::string& session_token, const std::string& endpoint,
                                      const std::string& region, const std::string& /*bucket*/) {
  storage::S3ClientConfig config;
  config.credentials = {access_key, secret_key, session_token};
  config.region = region.empty() ? std::string(storage::kDefaultRegion) : region;
  config.endpoint = endpoint;
  // Any non-empty endpoint selects path style, even one that spells out the service's default.
  config.path_style = !endpoint.empty();
  return storage::S3Client(std::move(config));
}

Result<Copied> Copy(const Context& ctx, const Location& src, const Location& tgt, const File& file,
                    const Options& options, ProgressSink* sink) {
  NoopSink noop;
  ProgressSink& progress = sink != nullptr ? *sink : noop;
  const Options opts = options.WithDefaults();
  auto src_client =
      BuildClient(ctx, src.access_key, src.secret_key, src.session_token, src.endpoint, src.region, src.bucket);
  if (!src_client) return Fail(Wrap(src_client.error(), "src client"));
  auto tgt_client =
      BuildClient(ctx, tgt.access_key, tgt.secret_key, tgt.session_token, tgt.endpoint, tgt.region, tgt.bucket);
  if (!tgt_client) return Fail(Wrap(tgt_client.error(), "tgt client"));
  // Must come before the server-side branch, whose upper bound alone would accept a negative size.
  if (file.size < 0) return Fail(Errorf("copier: negative size {} for {}", file.size, file.src_key));

  // The limit is inclusive: 5368709120 bytes still go server-side, one byte more is streamed. This
  // path sends no HeadObject, so the size tested and reported is the declared one.
  if (opts.server_side_copy && SameService(src, tgt) && file.size <= kMaxServerSideCopy) {
    TV_RETURN_IF_ERROR(ServerSideCopyObject(ctx, *tgt_client, src, tgt, file, opts));
    progress.OnBytes(file.size);
    return Copied{file.size, ""};
  }
  TV_RETURN_IF_ERROR(CheckStreamedCopy(file, opts));
  // What the store holds, asked once: the parts are planned from its size
  // and read from its version. A declared size is held to it; 0 leaves the
  // size to the store.
  const std::shared_ptr<storage::Backend> src_backend =
      storage::NewS3Backend(std::make_shared<const storage::S3Client>(*std::move(src_client)));
  auto stat = src_backend->StatObject(ctx, src.bucket, file.src_key);
  if (!stat) {
    return Fail(storage::LabelOpError(stat.error(), "HeadObject", fmt::format("HeadObject {}", file.src_key)));
  }
  if (file.size > 0 && stat->size != file.size) {
    return Fail(storage::ObjectSizeError(file.src_key, stat->size, file.size));
  }
  // The parts must be planned from the stored size, so the stream gets its own File with that size
  // in place of the declared one.
  File object = file;
  object.size = stat->size;
  // With a declared size the check above already covered this same number, as the two were just
  // found equal.
  if (file.size == 0) TV_RETURN_IF_ERROR(CheckStreamedCopy(object, opts));
  return ParallelStreamCopy(ctx, *src_backend, *tgt_client, src, tgt, object, stat->etag, opts, progress);
}

// ---------------------------------------------------------------------------
// OrderedHasher

OrderedHasher::OrderedHasher(const Context& ctx, int parts)
    : parts_(parts < 0 ? 0 : parts), slots_(static_cast<size_t>(parts_)) {
  // A child scope lets the destructor stop the thread without cancelling the caller's scope.
  auto [child, cancel] = Context::WithCancel(ctx);
  ctx_ = child;
  cancel_ = cancel;
  // Started last, when the members that Run uses are initialized.
  thread_ = std::thread([this] {
    // An exception leaving a thread function would terminate the process; turned into a result, it
    // also releases callers blocked in Result().
    try {
      Run();
    } catch (...) {
      std::lock_guard<std::mutex> g(mu_);
      result_ = HashResult{"", Error("copier/hash: unexpected exception")};
      cv_.notify_all();
    }
  });
}

OrderedHasher::~OrderedHasher() {
  // Cancel before joining: the thread may be waiting for a part that will not come, and the join
  // would then hang.
  cancel_();
  if (thread_.joinable()) thread_.join();
}

void OrderedHasher::Run() {
  // Takes mu_ itself, so it must be called with the lock released, as the cancelled wait below
  // does first.
  auto deliver = [this](HashResult r) {
    std::lock_guard<std::mutex> g(mu_);
    result_ = std::move(r);
    cv_.notify_all();
  };
  auto hasher = crypto::Sha256Hasher::Create();
  if (!hasher) return deliver({"", hasher.error()});
  for (int i = 0; i < parts_; ++i) {
    std::shared_ptr<const std::string> bytes;
    {
      std::unique_lock<std::mutex> lk(mu_);
      if (!ctx_.Wait(lk, cv_, [&] { return slots_[static_cast<size_t>(i)] != nullptr; })) {
        lk.unlock();
        return deliver({"", *ctx_.Err()});
      }
      // The buffer is moved out under the lock and hashed after it is released, so other parts can
      // be submitted during the slow work.
      bytes = std::move(slots_[static_cast<size_t>(i)]);
      slots_[static_cast<size_t>(i)] = nullptr;
      cv_.notify_all();  // a waiting second submission may now put
    }
    hasher->Update(*bytes);
    // Dropped before digested_ advances, so a task woken by WaitDigested frees its slot when the
    // hasher no longer holds the buffer.
    bytes.reset();
    {
      std::lock_guard<std::mutex> g(mu_);
      // A count, not an index: after part 2 it is 3, and WaitDigested for index 2 sees 3 > 2.
      digested_ = i + 1;
      cv_.notify_all();
    }
  }
  auto digest = hasher->Finalize();
  if (!digest) return deliver({"", digest.error()});
  deliver({crypto::ToHex(*digest), std::nullopt});
}

Status OrderedHasher::Submit(const Context& ctx, int index, std::shared_ptr<const std::string> bytes) {
  if (index < 0 || index >= parts_) {
    return Fail(Errorf("copier/hash: part index {} out of range [0,{})", index, parts_));
  }
  // A null slot means "not submitted yet", so a null buffer is stored as an empty string;
  // otherwise Run would keep waiting for this part.
  if (bytes == nullptr) bytes = std::make_shared<const std::string>();
  std::unique_lock<std::mutex> lk(mu_);
  auto& slot = slots_[static_cast<size_t>(index)];
  if (!ctx.Wait(lk, cv_, [&] { return slot == nullptr; })) return Fail(*ctx.Err());
  slot = std::move(bytes);
  cv_.notify_all();
  return Ok();
}

bool OrderedHasher::WaitDigested(const Context& ctx, int index) {
  std::unique_lock<std::mutex> lk(mu_);
  // The test for a result is needed because a stopped hasher no longer advances digested_. The
  // return line tests the count again, so a part digested before the stop still yields true.
  ctx.Wait(lk, cv_, [&] { return digested_ > index || result_.has_value(); });
  return digested_ > index;
}

HashResult OrderedHasher::Result() {
  std::unique_lock<std::mutex> lk(mu_);
  // Takes no scope: it relies on Run delivering a result on success, error and cancellation. The
  // result is copied out, so repeated calls return the same one.
  cv_.wait(lk, [&] { return result_.has_value(); });
  return *result_;
}

}  // namespace tv::copier
