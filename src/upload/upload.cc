/*
 * Sends local files to an S3 bucket as multipart uploads, one file at a time and one part at a
 * time. For a batch, RunMany checks the declared sizes, resolves each name inside the source
 * directory and passes the resolved path to Run. Run takes up an unfinished upload of the same key
 * or creates one, reads the file once from start to end, and completes the upload with the
 * collected part ETags. That single read feeds the BLAKE3 checksum, the comparison with stored
 * parts and the parts that are sent. Nothing about progress is kept locally: a resume relies on
 * what the store lists.
 */
#include "upload/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include "core/blake3.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"
#include "safepath/safepath.h"
#include "storage/multipart.h"
#include "storage/s3_client.h"

namespace tv::upload {
namespace {

storage::S3Client SessionClient(const api::UploadSession& session) {
  const api::S3Credentials& c = session.credentials;
  return storage::SessionS3Client({c.access_key_id, c.secret_access_key, c.session_token}, c.region, session.endpoint);
}

// Closes a descriptor when it goes out of scope.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// An unfinished upload to continue: its id and its parts by number.
struct Resumable {
  // The etags map stays empty for a newly created upload, so Run's lookup finds nothing and sends
  // each part.
  std::string upload_id;
  std::map<int, std::string> etags;
};

// The first unfinished upload of exactly `key` whose listed parts all have
// `part_size` bytes, with at least one part; nothing otherwise (failures
// included). An upload that does not qualify is left alone.
std::optional<Resumable> FindResumableUpload(const Context& ctx, const storage::S3Client& client,
                                             const std::string& bucket, const std::string& key, int64_t part_size) {
  auto uploads = client.ListMultipartUploads(ctx, bucket, key);
  if (!uploads) return std::nullopt;
  const storage::MultipartUpload* found = nullptr;
  for (const storage::MultipartUpload& u : *uploads) {
    // The key is compared in full, so an upload of "a.txt.bak" in the listing is not taken for one
    // of "a.txt".
    if (u.key == key) {
      found = &u;
      break;
    }
  }
  if (found == nullptr || found->upload_id.empty()) return std::nullopt;
  auto parts = client.ListParts(ctx, bucket, key, found->upload_id);
  if (!parts || parts->empty()) return std::nullopt;
  Resumable r{found->upload_id, {}};
  for (const storage::ListedPart& p : *parts) {
    // Run cuts the file at multiples of part_size, so a stored part is comparable only if it was
    // cut the same way: with 8-byte parts, part 3 starts at offset 16. A shorter final part also
    // rules the upload out, and Run then creates a new one.
    if (p.size != part_size) return std::nullopt;
    r.etags[p.part_number] = p.etag;
  }
  return r;
}

// True unless `etag` is a plain MD5 (32 hex digits, quotes aside) that
// differs from the MD5 of `data`. Other ETags cannot be checked and are trusted.
bool PartMatches(const std::string& etag, std::string_view data) {
  std::string_view e = etag;
  if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
  // A multipart-style ETag such as one ending in "-3" fails this test and counts as a match
  // without a comparison.
  if (e.size() != 32 || e.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) return true;
  auto md5 = crypto::Md5(data);
  // If no MD5 can be computed, the answer is a mismatch, which only costs sending the part again.
  if (!md5) return false;
  return EqualFoldASCII(crypto::ToHex(*md5), e);
}

// Reads until `buf` is full or the file ends; the bytes read, or the read error.
Result<size_t> ReadFull(int fd, const std::string& path, std::span<char> buf) {
  size_t got = 0;
  // A single read may return fewer bytes than asked for before the end of the file. Run takes a
  // short buffer as the end, so the loop must go on until the buffer is full or read returns 0.
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Make<PathError>("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Trailing slashes are ignored: "a/b/" gives "b", "///" gives "/", and an empty path gives ".".
std::string LastElement(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Resolves symbolic links and dot segments, and fails if the path does not exist. The C library
// allocates the result, hence the copy and the free.
Result<std::string> RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return Fail(Error::Make<PathError>("realpath", path, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// True when `path` is `root` or lies below it; both are clean absolute paths.
bool PathWithin(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return path.starts_with('/');
  // The slash check keeps siblings out: for root "/data", "/data2/x" shares the prefix but has '2'
  // at index 5.
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

}  // namespace

// Joins with exactly one slash: "a/b//" and "/c.txt" give "a/b/c.txt". An empty prefix, or one of
// slashes only, leaves the name alone.
std::string ObjectKey(std::string_view prefix, std::string_view name) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (prefix.empty()) return std::string(name);
  return fmt::format("{}/{}", prefix, name);
}

Status CheckFileSize(std::string_view name, int64_t size) {
  if (Status st = storage::CheckMultipartUpload(name, size, kPartSize); !st) {
    return Fail(Wrap(st.error(), "refusing upload"));
  }
  return Ok();
}

Status CheckClaimedFiles(const std::vector<api::FileEntry>& files) {
  for (const api::FileEntry& f : files) TV_RETURN_IF_ERROR(CheckFileSize(f.filename, f.size));
  return Ok();
}

Result<Uploaded> Run(const Context& ctx, const ProgressFn& progress, const Options& options) {
  const storage::S3Client client = SessionClient(options.session);
  const std::string& bucket = options.session.credentials.bucket;

  // With O_NONBLOCK, opening a FIFO that has no writer returns at once instead of hanging, so the
  // file type check below gets its turn.
  int fd = ::open(options.file_path.c_str(), O_RDONLY | O_CLOEXEC | (options.regular_only ? O_NONBLOCK : 0));
  if (fd < 0) return Fail(Wrap(Error::Make<PathError>("open", options.file_path, errno), "open file"));
  FdCloser closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return Fail(Wrap(Error::Make<PathError>("stat", options.file_path, errno), "stat file"));
  }
  if (options.regular_only && !S_ISREG(st.st_mode)) {
    return Fail(Wrap(Errorf("{} is not a regular file", options.file_path), "open file"));
  }
  const int64_t size = st.st_size;
  if (options.check_declared_size && size != options.declared_size) {
    return Fail(Errorf(
        "{} is {} bytes on disk but the claim declared {}; the local file changed since the transfer was created",
        options.file_path, size, options.declared_size));
  }

  // Checked before any upload is created, so a refused file leaves nothing open in the store.
  TV_RETURN_IF_ERROR(storage::CheckMultipartUpload(options.file_path, size, options.part_size));

  const std::string key =
      ObjectKey(options.session.prefix, options.name.empty() ? LastElement(options.file_path) : options.name);

  Resumable upload;
  if (auto found = FindResumableUpload(ctx, client, bucket, key, options.part_size)) {
    upload = std::move(*found);
  } else {
    auto id = client.CreateMultipartUpload(ctx, bucket, key);
    if (!id) return Fail(Wrap(id.error(), "create multipart upload"));
    upload.upload_id = *id;
  }
  const storage::OpenUpload open(client, bucket, key, upload.upload_id);
  // Once the upload exists, failures must leave through this helper or CompleteOrAbort rather than
  // a plain return.
  auto abort_with = [&](Error err) { return open.AbortWith(ctx, std::move(err)); };

  const Clock::time_point start = Clock::now();
  const int64_t part_size = options.part_size;
  std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(part_size)]);
  Blake3Hasher hasher;
  std::vector<storage::CompletedPart> parts;
  int64_t done = 0;
  // With 8-byte parts, 20 bytes are read as 8, 8 and 4, and the short third read ends the loop.
  // For 16 bytes, the third read returns 0 and adds no part.
  for (int part = 1;; ++part) {
    auto got = ReadFull(fd, options.file_path, std::span<char>(buffer.get(), static_cast<size_t>(part_size)));
    if (!got) return abort_with(Wrap(got.error(), "read file"));
    if (*got == 0) break;
    std::string_view data(buffer.get(), *got);
    // Reused parts are hashed too, because the checksum covers the whole file.
    hasher.Update(data);
    done += static_cast<int64_t>(*got);

    auto stored = upload.etags.find(part);
    if (stored != upload.etags.end() && PartMatches(stored->second, data)) {
      parts.push_back({part, stored->second});
    } else {
      // Sending a part number the upload already holds replaces the stored part, so a mismatched
      // one needs no removal first.
      auto etag = client.UploadPart(ctx, bucket, key, upload.upload_id, part, http::BodySource::FromView(data));
      if (!etag) return abort_with(Wrap(etag.error(), fmt::format("upload part {}", part)));
      parts.push_back({part, *etag});
    }
    if (progress) {
      double secs = std::chrono::duration<double>(Clock::now() - start).count();
      progress(done, size, secs > 0 ? static_cast<double>(done) / secs : 0.0);
    }
    if (*got < static_cast<size_t>(part_size)) break;
  }
  if (parts.empty()) {
    // The store refuses to complete an upload without parts: an empty file
    // is sent as one empty part.
    auto etag = client.UploadPart(ctx, bucket, key, upload.upload_id, 1, http::BodySource::FromView({}));
    if (!etag) return abort_with(Wrap(etag.error(), "upload part 1"));
    parts.push_back({1, *etag});
  }
  TV_RETURN_IF_ERROR(open.CompleteOrAbort(ctx, parts, ctx, "complete multipart upload"));
  return Uploaded{"blake3:" + Blake3Hex(hasher.Finalize()), done};
}

// Both sides are resolved before the comparison, so a source directory that is itself a symbolic
// link still works, while a link inside it that leads elsewhere is refused. The resolved path is
// returned for opening.
Result<std::string> ResolveWithin(const std::string& dir, const std::string& name) {
  auto root = RealPath(dir);
  if (!root) return Fail(Wrap(root.error(), "resolve source directory"));
  auto file = RealPath(*root + "/" + name);
  if (!file) return Fail(Wrap(file.error(), fmt::format("resolve {}", name)));
  if (!PathWithin(*file, *root)) {
    return Fail(Errorf("refusing upload: {} resolves to {}, outside the granted folder {}", Quote(name), Quote(*file),
                       Quote(*root)));
  }
  return *file;
}

// Stops at the first failure; files finished before it stay listed in the result beside the error
// status.
ManyResult RunMany(const Context& ctx, const FileDoneFn& on_file, const ManyOptions& options) {
  ManyResult out;
  out.completed.reserve(options.files.size());
  auto stop = [&](Error err) {
    // Moves the result out, so each call must be returned immediately and `out` not touched
    // afterwards.
    out.status = Fail(std::move(err));
    return std::move(out);
  };
  // Covers the whole batch up front, so one file of an unacceptable size stops it before anything
  // is sent.
  if (Status st = CheckClaimedFiles(options.files); !st) return stop(st.error());
  const int total = static_cast<int>(options.files.size());
  for (const api::FileEntry& f : options.files) {
    if (auto err = ctx.Err()) return stop(*err);
    if (safepath::Unsafe(f.filename)) {
      return stop(Errorf("refusing upload: unsafe filename {}", Quote(f.filename)));
    }
    auto path = ResolveWithin(options.source_dir, f.filename);
    if (!path) return stop(path.error());
    // The claimed name is passed along so that the object key keeps its subdirectories and does
    // not follow a link's target name.
    Options one{options.session, *path, f.filename, true, f.size, kPartSize, /*regular_only=*/true};
    auto sent = Run(ctx, nullptr, one);
    if (!sent) return stop(Wrap(sent.error(), fmt::format("upload {}", f.filename)));
    // Run compares the declared size only when it opens the file; this catches one that grew or
    // shrank during the read.
    if (sent->bytes != f.size) {
      return stop(
          Errorf("upload {}: sent {} bytes but the claim declared {}; the local file changed while it was being read",
                 f.filename, sent->bytes, f.size));
    }
    out.completed.push_back({f.filename, sent->bytes, sent->checksum});
    if (on_file) {
      // The file is recorded before the callback, so it stays listed even if the callback fails.
      // The count starts at 1: after the second of five files it is 2, with a total of 5.
      if (Status st = on_file(f.filename, sent->bytes, sent->checksum, static_cast<int>(out.completed.size()), total);
          !st) {
        return stop(st.error());
      }
    }
  }
  return out;
}

}  // namespace tv::upload
