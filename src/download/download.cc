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
#include "core/confined.h"
#include "core/files.h"
#include "core/fold_guard.h"
#include "core/http.h"
#include "core/text.h"
#include "core/version_record.h"
#include "safepath/safepath.h"
#include "storage/backend.h"
#include "storage/checksum.h"
#include "storage/s3_client.h"
#include "storage/s3_error.h"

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
  // The file `at` in `dir`, never through a symbolic link (OpenFileIn);
  // `shown` names it in messages.
  FileWriter(const ConfinedDir& dir, std::string at, std::string shown, bool append)
      : dir_(dir), at_(std::move(at)), shown_(std::move(shown)), append_(append) {}

  Status Write(std::string_view chunk) {
    TV_RETURN_IF_ERROR(Open());
    while (!chunk.empty()) {
      ssize_t n = ::write(fd_.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return Fail(Wrap(Error::Make<PathError>("write", shown_, errno), fmt::format("write {}", shown_)));
      }
      chunk.remove_prefix(static_cast<size_t>(n));
      written_ += static_cast<int64_t>(n);
    }
    return Ok();
  }

  Status Open() {
    if (fd_.valid()) return Ok();
    TV_ASSIGN_OR_RETURN(fd_, OpenFileIn(dir_, at_, O_WRONLY | O_CREAT | (append_ ? O_APPEND : O_TRUNC), 0644, shown_));
    return Ok();
  }

  Status Close() {
    if (Status st = fd_.Close(); !st) return Fail(Wrap(st.error(), fmt::format("write {}", shown_)));
    return Ok();
  }

  // Marks the open file's modification time so that no later write leaves
  // it in place (SealModificationTime of core/files); then the file's state.
  // None when the file is not open or cannot be examined.
  std::optional<FileState> Seal() {
    if (!fd_.valid()) return std::nullopt;
    return SealModificationTime(fd_.get());
  }

  int64_t written() const { return written_; }

 private:
  const ConfinedDir& dir_;
  std::string at_;
  std::string shown_;
  bool append_;
  Fd fd_;
  int64_t written_ = 0;
};

// `err` of a range read under "s3 GetObject", the read's own name for the
// operation left out: "s3 GetObject: range bytes=0-9: HTTP 404 NoSuchKey: …".
Error GetObjectError(Error err) {
  constexpr std::string_view kOwnName = "GetObject ";
  std::string text = err.Message();
  if (text.starts_with(kOwnName)) return WithCause("s3 GetObject: " + text.substr(kOwnName.size()), std::move(err));
  return Wrap(std::move(err), "s3 GetObject");
}

// True when the store answered, but not with the asked range: neither a
// refusal, nor a transport failure, nor an object other than the one the
// file is held to (the client checks 206 and Content-Range).
bool RangeNotHonoured(const Error& err) {
  return As<storage::S3Error>(err) == nullptr && As<http::TransportError>(err) == nullptr &&
         As<storage::ObjectMismatchError>(err) == nullptr;
}

// Where one file goes: `at` in the directory `dir`, opened beneath the
// output directory's handle; `local` names it in messages (its name in the
// session). A symbolic link in its place is refused.
struct LocalTarget {
  const ConfinedDir* dir = nullptr;
  std::string at;
  std::string local;
  std::string path;  // the output directory and `local`: what a user looks for
};

// What one file is fetched with.
struct FileJob {
  const storage::S3Client* client = nullptr;
  storage::Backend* backend = nullptr;
  std::string bucket;
  std::string key;
  LocalTarget target;
  std::FILE* lines = nullptr;
  // The run's record of the files it holds below the output directory
  // `root`, asked before the file is written.
  FoldGuard* folds = nullptr;
  int root = -1;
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
  auto fd = OpenFileIn(*target.dir, target.at, O_RDONLY, 0, target.local);
  if (!fd) return fail(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return fail(Error::Make<PathError>("stat", target.local, errno));
  if (!S_ISREG(st.st_mode) || st.st_size != size) {
    return fail(Errorf("{} holds {} bytes, not {}", target.local, static_cast<int64_t>(st.st_size), size));
  }
  auto sum = storage::FileBlake3(fd->get(), size);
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
  FileWriter out(*job.target.dir, job.target.at, local, offset > 0);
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
  // From byte 0 the read is one of the whole object, which a store that
  // ignores Range may answer with 200.
  expect.whole_object = offset == 0;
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
    return Fail(GetObjectError(got.error()));
  }
  TV_RETURN_IF_ERROR(out.Open());
  keep_record();
  TV_RETURN_IF_ERROR(out.Close());
  return out.written();
}

// The record of the target, locked: that of the file's name in the
// directory that holds it, whichever path leads there. Failure: "another
// download is writing %s; run this download again once that one has ended"
// (local path).
Result<FileRecord> HoldRecord(VersionRecords& records, const LocalTarget& target) {
  return records.Hold(target.dir->fd(), target.at, Shown(target.path),
                      "run this download again once that one has ended");
}

// Fetches one file into its target; the bytes written. A file to be written
// (not one found complete) that the output directory takes for a file the
// run noted before fails with a FoldedNameError before it is touched.
Result<int64_t> DownloadFile(const Context& ctx, const FileJob& job, VersionRecords& records,
                             const api::FileEntry& file) {
  const LocalTarget& target = job.target;
  const std::string name = Shown(file.filename);
  std::FILE* lines = job.lines;
  // Held until the file is written: one run at a time writes it.
  TV_ASSIGN_OR_RETURN(FileRecord record, HoldRecord(records, target));

  // Only a regular file can be complete or continued. Anything else in its
  // place is opened to be written from the start, which fails for a
  // directory and a link.
  struct stat st;
  const bool found = ::fstatat(target.dir->fd(), target.at.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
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
    if (!head) return Fail(storage::LabelOpError(head.error(), "HeadObject", "s3 HeadObject"));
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
  // Only a file to be written can overwrite another: one found complete was
  // left as it is, whatever other name reaches it.
  if (job.folds != nullptr) {
    if (std::optional<std::string> other = job.folds->Check(job.root, target.local)) {
      return Fail(OneFileError(*other, target.local));
    }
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

// The handle of the output directory: created where missing (following
// the links of its path, which the caller chose), or, with a `root`, opened
// and created beneath the root's handle.
Result<ConfinedDir> OpenOutputDir(const std::string& dir, const std::string& root) {
  if (root.empty()) {
    TV_RETURN_IF_ERROR(MkdirAll(dir, 0755));
    return ConfinedDir::OpenPath(dir);
  }
  const bool below = dir == root || (dir.starts_with(root) && (root == "/" || dir[root.size()] == '/'));
  if (!below) return Fail(Error::Make<PathError>("mkdir", dir, EPERM));
  // The system calls would stop at a NUL: "..\0x" passes every test below
  // as a name but opens "..".
  if (dir.find('\0') != std::string::npos) return Fail(Errorf("open {}: path holds a NUL byte", Quote(dir)));
  std::string rel;
  std::string at = root == "/" ? "" : root;
  for (const std::string& part : Split(std::string_view(dir).substr(root.size()), "/")) {
    if (part.empty() || part == ".") continue;
    at += "/" + part;
    if (part == "..") return Fail(Error::Make<PathError>("open", at, EPERM));
    rel += (rel.empty() ? "" : "/") + part;
  }
  TV_ASSIGN_OR_RETURN(ConfinedDir top, ConfinedDir::OpenPath(root));
  return OpenDirBeneath(top, rel, /*create=*/true);
}

// Run, confined below `root` when it is not empty.
Outcome RunFiles(const Context& ctx, const Options& options, const std::string& root) {
  Outcome out;
  auto out_dir = OpenOutputDir(options.output_dir, root);
  if (!out_dir) {
    out.status = Fail(Wrap(out_dir.error(), "create output dir"));
    return out;
  }
  VersionRecords records(DefaultRecordsDir());
  auto client = std::make_shared<const storage::S3Client>(SessionClient(options.session));
  const std::shared_ptr<storage::Backend> backend = storage::NewS3Backend(client);
  const std::string& bucket = options.session.credentials.bucket;
  // What the run holds below the output directory; a file the destination
  // takes for an earlier one is left unwritten, and the run fails with the
  // first such once the files after it are in.
  FoldGuard folds;
  std::optional<Error> folded;
  for (const api::FileEntry& f : options.session.files) {
    if (safepath::Unsafe(f.filename)) {
      out.status = Fail(Errorf("refusing download: unsafe filename {}", Quote(f.filename)));
      return out;
    }
    if (InProgramDir(f.filename)) {
      out.status = Fail(Errorf("refusing download: filename {} lies in the program's own directory {}",
                               Quote(f.filename), kProgramDir));
      return out;
    }
    std::string key = ObjectKey(options.session.prefix, f.filename);
    // Every directory of the name is opened beneath the output directory's
    // handle, at each file again: one swapped for a link meanwhile is refused.
    // A name whose directories are not all there yet is a new file, to be
    // written: it is judged before they are made, so that the guard finds no
    // new directory to read the listing of again. Any other is judged once
    // it is known to be written (DownloadFile).
    FoldGuard* judge = &folds;
    auto leaf = OpenLeaf(*out_dir, f.filename, /*create=*/false);
    if (!leaf && IsNotExist(leaf.error())) {
      if (std::optional<std::string> other = folds.Check(out_dir->fd(), f.filename)) {
        if (!folded) folded = Wrap(OneFileError(*other, f.filename), fmt::format("download {}", f.filename));
        continue;
      }
      judge = nullptr;
      leaf = OpenLeaf(*out_dir, f.filename, /*create=*/true);
    }
    if (!leaf) {
      out.status = Fail(Wrap(Wrap(leaf.error(), "create parent dir"), fmt::format("download {}", Shown(f.filename))));
      return out;
    }
    const LocalTarget target{&leaf->first, leaf->second, f.filename, options.output_dir + "/" + f.filename};
    const FileJob job{client.get(), backend.get(), bucket, std::move(key), target, options.out, judge, out_dir->fd()};
    auto n = DownloadFile(ctx, job, records, f);
    if (!n && As<FoldedNameError>(n.error()) != nullptr) {
      if (!folded) folded = Wrap(n.error(), fmt::format("download {}", f.filename));
      continue;
    }
    if (!n) {
      out.status = Fail(Wrap(n.error(), fmt::format("download {}", Shown(f.filename))));
      return out;
    }
    folds.Note(out_dir->fd(), f.filename);
    out.bytes += *n;
  }
  if (folded) out.status = Fail(*folded);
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
  if (Status st = stream->AwaitStart(); !st) {
    return Fail(storage::LabelOpError(st.error(), "GetObject", "s3 GetObject"));
  }
  return std::unique_ptr<ObjectStream>(std::move(stream));
}

}  // namespace tv::download
