#include "download/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/channel.h"
#include "core/files.h"
#include "core/http.h"
#include "core/text.h"
#include "download/version_record.h"
#include "safepath/safepath.h"
#include "storage/backend.h"
#include "storage/checksum.h"
#include "storage/s3_client.h"

namespace tv::download {
namespace {

storage::S3Client SessionClient(const api::DownloadSession& session) {
  const api::S3Credentials& c = session.credentials;
  return storage::SessionS3Client({c.access_key_id, c.secret_access_key, c.session_token}, c.region, session.endpoint);
}

std::string ObjectKey(std::string_view prefix, std::string_view name) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  if (prefix.empty()) return std::string(name);
  return fmt::format("{}/{}", prefix, name);
}

// Creates `dir` and its missing parents with `mode`.
Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::Make<PathError>("mkdir", dir, ENOTDIR));
  }
  size_t slash = dir.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : dir.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) TV_RETURN_IF_ERROR(MkdirAll(dir.substr(0, slash), mode));
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(Error::Make<PathError>("mkdir", dir, errno));
  }
  return Ok();
}

// Closes its descriptor on destruction.
struct DirFd {
  int fd = -1;
  DirFd() = default;
  explicit DirFd(int f) : fd(f) {}
  DirFd(DirFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  DirFd& operator=(DirFd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~DirFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens (creating with `mode` where missing) the directory `rel` below the
// open directory `base`, one element at a time and never through a symbolic
// link. `shown` is the path of `base` for messages.
Result<DirFd> OpenDirBeneath(int base, std::string_view rel, const std::string& shown, mode_t mode) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // The system calls would stop at a NUL: "..\0x" passes every test below
  // as a name but opens "..".
  if (rel.find('\0') != std::string_view::npos) {
    return Fail(
        Errorf("open {}: path holds a NUL byte", Quote(shown + (rel.starts_with('/') ? "" : "/") + std::string(rel))));
  }
  DirFd cur(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  if (cur.fd < 0) return Fail(Error::Make<PathError>("open", shown, errno));
  std::string at = shown;
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string part(rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    at += "/" + part;
    if (part == "..") return Fail(Error::Make<PathError>("open", at, EPERM));
    int next = ::openat(cur.fd, part.c_str(), kFlags);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(cur.fd, part.c_str(), mode) != 0 && errno != EEXIST) {
        return Fail(Error::Make<PathError>("mkdir", at, errno));
      }
      next = ::openat(cur.fd, part.c_str(), kFlags);
    }
    if (next < 0) return Fail(Error::Make<PathError>("mkdir", at, errno == ELOOP ? ENOTDIR : errno));
    cur = DirFd(next);
  }
  return cur;
}

// Characters of `s` as printf-style padding counts them: each UTF-8 sequence
// is one, and each byte that starts no valid sequence is one.
size_t CountRunes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    i += ok ? len : 1;
  }
  return n;
}

// `s` padded with spaces on the right to 40 characters (never cut).
std::string Pad40(std::string_view s) {
  size_t n = CountRunes(s);
  std::string out(s);
  if (n < 40) out.append(40 - n, ' ');
  return out;
}

void Print(std::FILE* out, const std::string& line) {
  if (out == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

// Writes the answer's bytes to the local file, which it opens on the first
// bytes (or at the end, for an empty answer), so that a refused request
// leaves the file untouched.
class FileWriter {
 public:
  // `path` is opened relative to `dirfd` (AT_FDCWD: as it is); `nofollow`
  // refuses a symbolic link in its place.
  FileWriter(int dirfd, std::string path, bool append, bool nofollow)
      : dirfd_(dirfd), path_(std::move(path)), append_(append), nofollow_(nofollow) {}
  ~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
  }

  Status Write(std::string_view chunk) {
    TV_RETURN_IF_ERROR(Open());
    while (!chunk.empty()) {
      ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return Fail(Wrap(Error::Make<PathError>("write", path_, errno), fmt::format("write {}", path_)));
      }
      chunk.remove_prefix(static_cast<size_t>(n));
      written_ += static_cast<int64_t>(n);
    }
    return Ok();
  }

  Status Open() {
    if (fd_ >= 0) return Ok();
    // A confined target is opened without waiting and must be a regular
    // file: a FIFO planted in its place would otherwise hold the run until
    // some reader came.
    int flags =
        O_WRONLY | O_CREAT | O_CLOEXEC | (append_ ? O_APPEND : O_TRUNC) | (nofollow_ ? O_NOFOLLOW | O_NONBLOCK : 0);
    fd_ = ::openat(dirfd_, path_.c_str(), flags, 0644);
    if (fd_ < 0) return Fail(Wrap(Error::Make<PathError>("open", path_, errno), fmt::format("open {}", path_)));
    struct stat st;
    if (nofollow_ && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
      return Fail(Wrap(Error::Make<PathError>("open", path_, EINVAL), fmt::format("open {}", path_)));
    }
    return Ok();
  }

  Status Close() {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) {
      return Fail(Wrap(Error::Make<PathError>("close", path_, errno), fmt::format("write {}", path_)));
    }
    return Ok();
  }

  // Sets the open file's modification time one nanosecond before the one
  // its last write gave it, so that any later write, which the file system
  // stamps with that time or a later one, tells itself apart; then the
  // file's state. None when the file is not open or cannot be examined.
  std::optional<FileState> Seal() {
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
    timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    if (times[1].tv_nsec > 0) {
      --times[1].tv_nsec;
    } else {
      --times[1].tv_sec;
      times[1].tv_nsec = 999999999;
    }
    // A file of another owner keeps its time; its state is still what it is.
    if (::futimens(fd_, times) == 0 && ::fstat(fd_, &st) != 0) return std::nullopt;
    return FileState::Of(st);
  }

  int64_t written() const { return written_; }

 private:
  int dirfd_;
  std::string path_;
  bool append_;
  bool nofollow_;
  int fd_ = -1;
  int64_t written_ = 0;
};

// True when the store answered, but not with the asked range: neither a
// refusal, nor a transport failure, nor an object other than the one the
// file is held to (the client checks 206 and Content-Range).
bool RangeNotHonoured(const Error& err) {
  return As<storage::S3Error>(err) == nullptr && As<http::TransportError>(err) == nullptr &&
         As<storage::ObjectMismatchError>(err) == nullptr;
}

// Where one file goes: `at` relative to `dirfd` (AT_FDCWD: `at` is the
// path); `local` names it in messages. A confined target's parent exists
// already and a symbolic link in its place is refused.
struct LocalTarget {
  int dirfd = AT_FDCWD;
  std::string at;
  std::string local;
  bool confined = false;
};

// What one file is fetched with.
struct FileJob {
  const storage::S3Client* client = nullptr;
  storage::Backend* backend = nullptr;
  std::string bucket;
  std::string key;
  LocalTarget target;
  std::FILE* lines = nullptr;
};

// The session's checksum of a file in the form the downloader computes,
// lower-cased: "blake3:" and 64 hex digits. None for any other form.
std::optional<std::string> ComputableChecksum(std::string_view checksum) {
  constexpr std::string_view kPrefix = "blake3:";
  std::string lower = ToLowerASCII(TrimSpace(checksum));
  if (lower.size() != kPrefix.size() + 64 || !lower.starts_with(kPrefix)) return std::nullopt;
  for (char c : std::string_view(lower).substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return lower;
}

// The checksum of the first `size` bytes of the target, which must be a
// regular file of that size. Failure: "checksum %s: %w" (local path).
Result<std::string> TargetChecksum(const LocalTarget& target, int64_t size) {
  auto fail = [&](Error err) { return Fail(Wrap(std::move(err), fmt::format("checksum {}", target.local))); };
  const int flags = O_RDONLY | O_CLOEXEC | (target.confined ? O_NOFOLLOW | O_NONBLOCK : 0);
  DirFd fd(::openat(target.dirfd, target.at.c_str(), flags));
  if (fd.fd < 0) return fail(Error::Make<PathError>("open", target.local, errno));
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return fail(Error::Make<PathError>("stat", target.local, errno));
  if (!S_ISREG(st.st_mode) || st.st_size != size) {
    return fail(Errorf("{} holds {} bytes, not {}", target.local, static_cast<int64_t>(st.st_size), size));
  }
  auto sum = storage::FileBlake3(fd.fd, size);
  if (!sum) return fail(sum.error());
  return sum;
}

// Writes the object's bytes from `offset` to the end into the target
// (appending to what is there when `offset` is above 0), every range held to
// `version`: its ETag (sent as If-Match; when it is empty the first answer's
// ETag is taken) and its size. A file written from its start has its record
// dropped before it is opened. Once the transfer ends with bytes in the file
// (finished or not), the record is kept for the version of the answer and
// the state the file is left in: so the record never names another version
// than the bytes in the file, nor a file that changed since. The bytes
// written; `offset` becomes 0 when the file was written from its start
// instead.
Result<int64_t> Fetch(const Context& ctx, const FileJob& job, FileRecord& record, int64_t& offset,
                      ObjectVersion& version) {
  const std::string& local = job.target.local;
  if (offset == 0) record.Remove();
  FileWriter out(job.target.dirfd, job.target.at, offset > 0, job.target.confined);
  std::optional<Error> local_error;  // of the file: returned as it is
  auto take_version = [&](std::string_view etag) -> Status {
    if (offset > 0) return Ok();  // the record names this version already
    Status st = out.Open();
    if (st && !etag.empty()) version.etag = std::string(etag);
    if (!st) local_error = st.error();
    return st;
  };
  auto keep_record = [&] {
    if (auto state = out.Seal()) record.Save(version, *state);
  };
  if (version.size == offset) {
    // An empty object: nothing to ask for.
    TV_RETURN_IF_ERROR(take_version(version.etag));
    keep_record();
    TV_RETURN_IF_ERROR(out.Close());
    return 0;
  }
  storage::RangeExpectation expect;
  expect.etag = version.etag;
  expect.object_size = version.size;
  expect.on_version = take_version;
  Status got = job.backend->DownloadPart(ctx, job.bucket, job.key, offset, version.size - offset, expect,
                                         [&](std::string_view chunk) -> Status {
                                           Status s = out.Write(chunk);
                                           if (!s) local_error = s.error();
                                           return s;
                                         });
  if (!got) {
    // Bytes already written stay, so that a later run continues after them.
    if (out.written() > 0) keep_record();
    if (local_error) return Fail(*local_error);
    if (out.written() > 0) return Fail(Wrap(got.error(), fmt::format("write {}", local)));
    if (offset > 0 && RangeNotHonoured(got.error())) {
      // The store would send another part of the object: write it from the
      // start rather than append it to the part already here.
      offset = 0;
      return Fetch(ctx, job, record, offset, version);
    }
    return Fail(Wrap(got.error(), "s3 GetObject"));
  }
  TV_RETURN_IF_ERROR(out.Open());
  keep_record();
  TV_RETURN_IF_ERROR(out.Close());
  return out.written();
}

// The record of the target, locked: that of the file's name in the
// directory that holds it, whichever path leads there. Failure: "another
// download holds %s" (local path).
Result<FileRecord> HoldRecord(VersionRecords& records, const LocalTarget& target) {
  const size_t slash = target.at.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : target.at.substr(0, slash);
  const std::string base = slash == std::string::npos ? target.at : target.at.substr(slash + 1);
  struct stat st;
  if (::fstatat(target.dirfd, parent.c_str(), &st, 0) != 0) return FileRecord();
  return records.Hold(st, base, Shown(target.local));
}

// Fetches one file into its target; the bytes written.
Result<int64_t> DownloadFile(const Context& ctx, const FileJob& job, VersionRecords& records,
                             const api::FileEntry& file) {
  const LocalTarget& target = job.target;
  const std::string& local = target.local;
  const std::string name = Shown(file.filename);
  std::FILE* lines = job.lines;
  if (!target.confined) {
    std::string parent = local.substr(0, local.rfind('/'));
    if (Status st = MkdirAll(parent, 0755); !st) return Fail(Wrap(st.error(), "create parent dir"));
  }
  // Held until the file is written: one run at a time writes it.
  TV_ASSIGN_OR_RETURN(FileRecord record, HoldRecord(records, target));

  // Only a regular file can be complete or continued. Anything else in its
  // place is opened to be written from the start, which fails for a
  // directory (and in a confined run for a link).
  struct stat st;
  const bool found = target.confined ? ::fstatat(target.dirfd, target.at.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                                     : ::stat(local.c_str(), &st) == 0;
  const bool exists = found && S_ISREG(st.st_mode);
  const int64_t local_size = exists ? st.st_size : 0;
  const std::optional<std::string> want = ComputableChecksum(file.checksum);

  // What the bytes here come from, and what the store holds now. A file
  // with no record that describes it as it is (one an earlier release
  // wrote, one a crash left before its record, one that something else
  // wrote since) is never continued, and kept only when its checksum is the
  // session's.
  ObjectVersion version{job.bucket, job.key, "", file.size};
  std::optional<ObjectVersion> kept;
  if (exists) kept = record.Load(job.bucket, job.key, FileState::Of(st));
  const bool usable = exists && file.size > 0 && local_size > 0 && local_size <= file.size;
  const bool complete = usable && local_size == file.size;
  if (file.size <= 0 || (usable && kept) || (complete && want)) {
    auto head = job.client->HeadObject(ctx, job.bucket, job.key);
    if (!head) return Fail(Wrap(head.error(), "s3 HeadObject"));
    if (file.size > 0 && head->size != file.size) {
      return Fail(storage::ObjectSizeError(job.key, head->size, file.size));
    }
    version.etag = head->etag;
    version.size = head->size;
  }
  const bool same = kept && !version.etag.empty() && *kept == version;
  int64_t offset = 0;
  if (complete && (same || (want && !version.etag.empty()))) {
    bool keep = same;
    if (!keep) {
      TV_ASSIGN_OR_RETURN(std::string sum, TargetChecksum(target, file.size));
      keep = sum == *want;
      if (keep) record.Save(version, FileState::Of(st));
    }
    if (keep) {
      Print(lines, fmt::format("  skip     {} (already complete)\n", Pad40(name)));
      return 0;
    }
  } else if (usable && !complete && same) {
    offset = local_size;
  }
  if (offset > 0) {
    Print(lines, fmt::format("  resume   {} from {}\n", Pad40(name), HumanSize(offset)));
  } else if (file.size <= 0) {
    Print(lines, fmt::format("  download {}\n", name));
  } else {
    Print(lines, fmt::format("  download {} ({})\n", Pad40(name), HumanSize(file.size)));
  }

  // A finished file whose checksum is not the session's is fetched once
  // more, from its start, before the file fails.
  int64_t written = 0;
  for (int attempt = 0;; ++attempt) {
    TV_ASSIGN_OR_RETURN(written, Fetch(ctx, job, record, offset, version));
    if (!want) break;
    TV_ASSIGN_OR_RETURN(std::string sum, TargetChecksum(target, offset + written));
    if (sum == *want) break;
    record.Remove();
    if (attempt > 0) return Fail(Errorf("checksum mismatch: got {} want {}", sum, *want));
    Print(lines, fmt::format("  again    {} (checksum mismatch)\n", Pad40(name)));
    offset = 0;
  }
  Print(lines, fmt::format("  wrote    {} total {}\n", Pad40(name), HumanSize(offset + written)));
  return written;
}

// A stream fed by a GetObject that runs on its own thread.
class GetStream : public ObjectStream {
 public:
  GetStream(const Context& ctx, storage::S3Client client, std::string bucket, std::string key) : chunks_(16) {
    auto [child, cancel] = Context::WithCancel(ctx);
    cancel_ = cancel;
    thread_ = std::thread(
        [this, child = child, client = std::move(client), bucket = std::move(bucket), key = std::move(key)] {
          Status result;
          try {
            auto got = client.GetObject(child, bucket, key, std::nullopt, [&](std::string_view chunk) -> Status {
              Started();
              return chunks_.Send(child, std::string(chunk));
            });
            if (!got) result = Fail(got.error());
          } catch (...) {
            result = Fail("GetObject: unexpected exception");
          }
          {
            std::lock_guard<std::mutex> g(mu_);
            result_ = result;
            started_ = true;
          }
          cv_.notify_all();
          chunks_.Close();
        });
  }

  ~GetStream() override { Close(); }

  // Waits for the first bytes or the end of the transfer; the transfer's
  // error when it ended before any byte.
  Status AwaitStart() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return started_; });
    if (!got_bytes_ && !result_) return Fail(result_.error());
    return Ok();
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return Fail("read object: stream closed");
    while (pos_ == pending_.size()) {
      std::optional<std::string> next = chunks_.Receive();
      if (!next) {
        std::lock_guard<std::mutex> g(mu_);
        if (!result_) return Fail(Wrap(result_.error(), "read object"));
        return 0;
      }
      pending_ = std::move(*next);
      pos_ = 0;
    }
    size_t n = std::min(buf.size(), pending_.size() - pos_);
    std::copy_n(pending_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    cancel_();
    chunks_.Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Started() {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (got_bytes_) return;
      got_bytes_ = started_ = true;
    }
    cv_.notify_all();
  }

  Channel<std::string> chunks_;
  CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;  // bytes arrived or the transfer ended
  bool got_bytes_ = false;
  Status result_;
  bool closed_ = false;
  std::string pending_;
  size_t pos_ = 0;
};

}  // namespace

std::string HumanSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr char kUnits[] = "KMGTPE";
  int d = 1;
  int64_t div = 1024;
  while (bytes / div >= 1024) {
    div *= 1024;
    ++d;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(bytes) / static_cast<double>(div), kUnits[d - 1]);
}

namespace {

// Run, confined below `root` when it is not empty.
Outcome RunFiles(const Context& ctx, const Options& options, const std::string& root) {
  Outcome out;
  DirFd out_dir;
  if (!root.empty()) {
    const std::string& dir = options.output_dir;
    const bool below = dir == root || (dir.starts_with(root) && (root == "/" || dir[root.size()] == '/'));
    if (!below) {
      out.status = Fail(Wrap(Error::Make<PathError>("mkdir", dir, EPERM), "create output dir"));
      return out;
    }
    DirFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.fd < 0) {
      out.status = Fail(Wrap(Error::Make<PathError>("open", root, errno), "create output dir"));
      return out;
    }
    auto opened = OpenDirBeneath(root_fd.fd, std::string_view(dir).substr(root.size()), root == "/" ? "" : root, 0755);
    if (!opened) {
      out.status = Fail(Wrap(opened.error(), "create output dir"));
      return out;
    }
    out_dir = *std::move(opened);
  } else if (Status st = MkdirAll(options.output_dir, 0755); !st) {
    out.status = Fail(Wrap(st.error(), "create output dir"));
    return out;
  }
  VersionRecords records(DefaultRecordsDir());
  auto client = std::make_shared<const storage::S3Client>(SessionClient(options.session));
  const std::shared_ptr<storage::Backend> backend = storage::NewS3Backend(client);
  const std::string& bucket = options.session.credentials.bucket;
  for (const api::FileEntry& f : options.session.files) {
    if (safepath::Unsafe(f.filename)) {
      out.status = Fail(Errorf("refusing download: unsafe filename {}", Quote(f.filename)));
      return out;
    }
    if (InPrivateDir(f.filename)) {
      out.status = Fail(Errorf("refusing download: filename {} lies in the downloader's own directory {}",
                               Quote(f.filename), kPrivateDir));
      return out;
    }
    std::string key = ObjectKey(options.session.prefix, f.filename);
    LocalTarget target{AT_FDCWD, options.output_dir + "/" + f.filename, options.output_dir + "/" + f.filename, false};
    DirFd parent;
    if (out_dir.fd >= 0) {
      const size_t slash = f.filename.rfind('/');
      auto opened = OpenDirBeneath(out_dir.fd, slash == std::string::npos ? "" : f.filename.substr(0, slash),
                                   options.output_dir, 0755);
      if (!opened) {
        out.status =
            Fail(Wrap(Wrap(opened.error(), "create parent dir"), fmt::format("download {}", Shown(f.filename))));
        return out;
      }
      parent = *std::move(opened);
      target.dirfd = parent.fd;
      target.at = slash == std::string::npos ? f.filename : f.filename.substr(slash + 1);
      target.confined = true;
    }
    const FileJob job{client.get(), backend.get(), bucket, std::move(key), target, options.out};
    auto n = DownloadFile(ctx, job, records, f);
    if (!n) {
      out.status = Fail(Wrap(n.error(), fmt::format("download {}", Shown(f.filename))));
      return out;
    }
    out.bytes += *n;
  }
  return out;
}

}  // namespace

Outcome Run(const Context& ctx, const Options& options) { return RunFiles(ctx, options, ""); }

Outcome RunWithin(const Context& ctx, const Options& options, const std::string& root) {
  if (root.empty() || root.front() != '/') {
    Outcome out;
    out.status = Fail(Wrap(Error::Make<PathError>("open", root, EINVAL), "create output dir"));
    return out;
  }
  return RunFiles(ctx, options, root);
}

Result<std::unique_ptr<ObjectStream>> OpenSessionFile(const Context& ctx, const std::string& name,
                                                      const api::DownloadSession& session) {
  auto stream = std::make_unique<GetStream>(ctx, SessionClient(session), session.credentials.bucket,
                                            ObjectKey(session.prefix, name));
  if (Status st = stream->AwaitStart(); !st) return Fail(Wrap(st.error(), "s3 GetObject"));
  return std::unique_ptr<ObjectStream>(std::move(stream));
}

}  // namespace tv::download
