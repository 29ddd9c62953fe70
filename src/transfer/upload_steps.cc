// The upload file step of a worker: one multipart upload per file, one part
// per stored chunk, parts streamed from the file with positional reads.
//
// Each byte is read twice: once for the checksums (the part's Content-MD5
// and its share of the file's BLAKE3, from the same buffer) and once as the
// request body. The store refuses a body whose MD5 differs from the
// Content-MD5 sent with it, so the BLAKE3 recorded for the file is always of
// the bytes the store keeps, even when the file is written meanwhile.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "core/blake3.h"
#include "core/files.h"
#include "core/log.h"
#include "storage/checksum.h"
#include "storage/multipart.h"
#include "storage/s3_client.h"
#include "storage/s3_error.h"
#include "transfer/manager.h"
#include "transfer/worker.h"

namespace tv::transfer {
namespace {

int64_t MillisSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// True when the store no longer knows the multipart upload.
bool IsNoSuchUpload(const Error& err) {
  const auto* s3 = As<storage::S3Error>(err);
  return s3 != nullptr && s3->code() == "NoSuchUpload";
}

// True when retryWithBackoff will wait and try again after this failure.
bool WillRetry(const Context& ctx, int attempt, const Error& err) {
  return attempt < kMaxAttempts - 1 && !IsFatalError(err) && !IsCredentialError(err) && !ctx.Done();
}

Error NotRegular(const std::string& path) { return Errorf("open {}: not a regular file", path); }

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Opens a regular file for reading. O_NONBLOCK keeps a FIFO put in place of
// the file from blocking the open; it means nothing for a regular file.
Result<int> OpenReadOnly(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Error::Make<PathError>("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(NotRegular(path));
  }
  return fd;
}

Error SourceChanged(const std::string& path) {
  return Error::Make<LocalFileError>("source changed during upload: " + path);
}

Error ReadFailed(const std::string& path, Error cause) {
  return Error::Make<LocalFileError>("Could not read the local file " + path, std::move(cause));
}

// Parts whose Content-MD5 is taken together, in the lanes of one
// multi-buffer MD5.
constexpr size_t kSumGroup = 16;

}  // namespace

// The file's parts are hashed in groups of kSumGroup consecutive parts. The
// first chunk task that asks for a Content-MD5 of a group reads the group's
// parts once, side by side, and takes each part's MD5 and its BLAKE3 run
// from the same buffers; the tasks of the group's other parts wait for it.
// The runs are appended to the file's hasher in part order as they come in.
// A group whose parts were all sent by an earlier run has no task: it is
// read (for BLAKE3 alone) by the task of the next group that has one, or at
// the end, so that no run waits long for an earlier one. Memory: one read
// buffer per part while a group is read, and a few hundred bytes per 257 KiB
// of the group's parts until the group is done.
class Worker::fileSums {
 public:
  // Over the file's chunk rows in part order; the rows not stored as
  // complete are the parts to send. `fd` is not owned.
  fileSums(int fd, const std::vector<db::Chunk>& chunks) : fd_(fd) {
    for (const db::Chunk& c : chunks) {
      const size_t index = sections_.size();
      if (index % kSumGroup == 0) groups_.emplace_back();
      groups_.back().parts.push_back(index);
      send_.push_back(c.status != StatusName(ChunkStatus::kComplete));
      if (send_.back()) groups_.back().send = true;
      sections_.push_back(storage::FileSection{c.byte_offset, c.byte_length});
    }
    md5_.resize(sections_.size());
  }

  // The Content-MD5 of part `index` (from 0, in chunk order), one to send.
  Result<std::string> contentMd5(const Context& c, size_t index) {
    std::unique_lock<std::mutex> lk(mu_);
    if (index >= send_.size() || !send_[index]) return Fail(Errorf("part {} is not one to send", index + 1));
    const size_t gi = index / kSumGroup;
    group& g = groups_[gi];
    if (!g.started) {
      size_t first = gi;
      while (first > 0 && !groups_[first - 1].started && !groups_[first - 1].send) --first;
      for (size_t k = first; k <= gi; ++k) groups_[k].started = true;
      for (size_t k = first; k < gi; ++k) hashGroup(c, lk, k);
      if (std::optional<Error> err = errorBefore(gi)) {
        g.err = std::move(err);  // the file is unreadable before this group
        g.done = true;
        cv_.notify_all();
      } else {
        hashGroup(c, lk, gi);
      }
    } else if (!c.Wait(lk, cv_, [&] { return g.done; })) {
      return Fail(*c.Err());
    }
    if (g.err) return Fail(*g.err);
    return md5_[index];
  }

  // The file's checksum ("blake3:" and the hexadecimal digest) once every
  // part to send has been hashed; groups sent whole by an earlier run and
  // not read yet are read now.
  Result<std::string> checksum(const Context& ctx) {
    std::unique_lock<std::mutex> lk(mu_);
    for (size_t k = 0; k < groups_.size(); ++k) {
      if (groups_[k].started || groups_[k].send) continue;
      groups_[k].started = true;
      hashGroup(ctx, lk, k);
    }
    if (std::optional<Error> err = errorBefore(groups_.size())) return Fail(*err);
    if (merged_ != sections_.size()) return Fail(Errorf("part {} has no checksum", merged_ + 1));
    return "blake3:" + Blake3Hex(hasher_.Finalize());
  }

 private:
  struct group {
    std::vector<size_t> parts;  // indexes, ascending
    bool send = false;          // some part is to be sent
    bool started = false;
    bool done = false;
    std::optional<Error> err;
  };

  // Reads group k, marked started, (MD5 only when it has parts to send)
  // without mu_ while reading. Requires lk to hold mu_.
  void hashGroup(const Context& ctx, std::unique_lock<std::mutex>& lk, size_t k) {
    group& g = groups_[k];
    lk.unlock();
    std::vector<storage::FileSection> sections;
    for (size_t i : g.parts) sections.push_back(sections_[i]);
    auto sums = storage::SectionSumsOf(ctx, fd_, sections, g.send);
    lk.lock();
    if (sums) {
      for (size_t j = 0; j < g.parts.size(); ++j) {
        md5_[g.parts[j]] = std::move((*sums)[j].content_md5);
        addRun(g.parts[j], std::move((*sums)[j].blake3));
      }
    } else {
      g.err = sums.error();
    }
    g.done = true;
    cv_.notify_all();
  }

  // The first error of the groups before `end`. Requires mu_.
  std::optional<Error> errorBefore(size_t end) const {
    for (size_t k = 0; k < end; ++k) {
      if (groups_[k].err) return groups_[k].err;
    }
    return mergeErr_;
  }

  // Appends the run of part `index` to the file's hasher if every part
  // before it is in, and so those of later parts that waited for it.
  // Requires mu_.
  void addRun(size_t index, storage::Blake3Run run) {
    waiting_.emplace(index, std::move(run));
    for (auto it = waiting_.begin(); it != waiting_.end() && it->first == merged_; it = waiting_.erase(it)) {
      if (Status st = it->second.AppendTo(hasher_); !st && !mergeErr_) mergeErr_ = st.error();
      ++merged_;
    }
  }

  const int fd_;
  std::vector<storage::FileSection> sections_;  // of every part
  std::vector<bool> send_;                      // of every part: to be sent by this run
  std::mutex mu_;                               // guards what follows
  std::condition_variable cv_;                  // a group is done
  std::vector<group> groups_;
  std::vector<std::string> md5_;                  // of every part, once its group is done
  std::map<size_t, storage::Blake3Run> waiting_;  // runs waiting for an earlier part's
  Blake3Hasher hasher_;                           // of the parts before merged_
  size_t merged_ = 0;
  std::optional<Error> mergeErr_;
};

Result<int> Worker::openSource(const db::TransferFile& file, bool resumed, FileState& identity) {
  TV_ASSIGN_OR_RETURN(int fd, OpenReadOnly(file.src_path));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error err = Error::Make<PathError>("stat", file.src_path, errno);
    ::close(fd);
    return Fail(err);
  }
  identity = FileState::Of(st);
  bool changed = identity.size != file.size_bytes;
  {
    std::lock_guard<std::mutex> lock(sourcesMu_);
    auto [it, first] = sources_.emplace(file.file_index, identity);
    if (!first) {
      changed = changed || it->second != identity;
    } else if (resumed) {
      // Parts sent by a run before the daemon restarted: the file must not
      // have been written, nor put in place, since the transfer was stored.
      // A file put in place (a rename, a copy that keeps times) may bear an
      // older write time, but its change time is that of the move.
      changed = changed || std::max(identity.mtime_sec * 1000 + identity.mtime_nsec / 1000000,
                                    identity.ctime_sec * 1000 + identity.ctime_nsec / 1000000) > transfer_.created_at;
    }
  }
  if (changed) {
    ::close(fd);
    return Fail(SourceChanged(file.src_path));
  }
  return fd;
}

bool Worker::sourceChanged(const fileRun& file) {
  struct stat by_fd, by_path;
  if (::fstat(file.fd, &by_fd) != 0 || ::stat(file.path.c_str(), &by_path) != 0) return true;
  return FileState::Of(by_fd) != file.source || FileState::Of(by_path) != file.source;
}

Status Worker::uploadFile(const Context& s, uploadRun& run, db::TransferFile file) {
  bool gone = false;
  Status st = uploadFileRound(s, run, file, /*restarted=*/false, gone);
  if (!gone) return st;
  // The store no longer knows the upload whose completion was sent, and
  // holds no object made of its parts: the file is sent again from its start
  // under a new upload, once.
  log::Default()->Warn("multipart upload no longer known at completion, starting a new one",
                       {{"transfer_id", transfer_.id}, {"file_index", file.file_index}, {"upload_id", file.upload_id}});
  auto rows = forgetUpload(s, file);
  if (!rows) return Fail(rows.error());
  for (const db::Chunk& c : *rows) run.bytesDone -= c.byte_length;  // counted by the round that ended
  return uploadFileRound(s, run, file, /*restarted=*/true, gone);
}

Status Worker::uploadFileRound(const Context& s, uploadRun& run, db::TransferFile& file, bool restarted, bool& gone) {
  const std::string& id = transfer_.id;
  const std::string name = file.name.empty() ? std::filesystem::path(file.src_path).filename().string() : file.name;
  const std::string key = transfer_.prefix + name;
  log::Default()->Info("upload file started", {{"transfer_id", id},
                                               {"file_index", file.file_index},
                                               {"src_path", file.src_path},
                                               {"size_bytes", file.size_bytes},
                                               {"bucket", transfer_.bucket},
                                               {"prefix", transfer_.prefix}});
  TV_RETURN_IF_ERROR(checkRegularSource(s, file));
  storage::Backend& backend = *run.backend;
  auto chunks = db_->ListChunksByFile(id, file.file_index);
  if (!chunks) return failStep(s, "db_error", chunks.error());

  // Every part was sent by an earlier run, which may have ended during the
  // completion: the store may have made the object already.
  const bool all_sent = !chunks->empty() && std::all_of(chunks->begin(), chunks->end(), [](const db::Chunk& c) {
    return c.status == StatusName(ChunkStatus::kComplete);
  });
  bool stands = false;
  if (!file.upload_id.empty() && all_sent) {
    std::vector<storage::Part> sent;
    for (const db::Chunk& c : *chunks) sent.push_back(storage::Part{static_cast<int>(sent.size()) + 1, c.etag});
    stands = objectStands(s, backend, key, file.file_index, file.size_bytes, sent);
  }
  std::map<int, std::string> listed;
  if (!stands) {
    TV_RETURN_IF_ERROR(openFileUpload(s, backend, key, file));
    TV_ASSIGN_OR_RETURN(listed, listedPartsOrRestart(s, backend, key, file));
    chunks = db_->ListChunksByFile(id, file.file_index);  // the listing may have reset them
    if (!chunks) return failStep(s, "db_error", chunks.error());
  }

  fileRun fr;
  fr.path = file.src_path;
  fr.key = key;
  fr.uploadID = file.upload_id;
  fr.fileIndex = file.file_index;
  fr.fileName = name;
  fr.sizeBytes = file.size_bytes;
  TV_RETURN_IF_ERROR(openFileSources(s, file, *chunks, fr));
  FdCloser close_fd(fr.fd);

  std::vector<storage::Part> done_parts;
  std::vector<pendingUpload> pending;
  classifyChunks(run, *chunks, listed, done_parts, pending);

  Clock::time_point dispatch_start = Clock::now();
  dispatchResult result = dispatchChunks(s, pending, [&](const Context& c, const pendingUpload& p) {
    return uploadChunk(c, run, fr, p.partNumber, p.chunk);
  });
  // A source that shrank fails its chunk reads: that is told as what it is.
  if (result.err && !IsCredentialError(*result.err) && sourceChanged(fr)) result.err = SourceChanged(fr.path);
  if (auto end = endChunkPhase(s, run, fr, result, Direction::kUpload, dispatch_start)) return Fail(*end);

  done_parts.insert(done_parts.end(), result.parts.begin(), result.parts.end());
  const completion how = stands ? completion::kObjectStands : restarted ? completion::kOnce : completion::kOrAnew;
  return finalizeFileUpload(s, run, fr, std::move(done_parts), how, gone);
}

bool Worker::objectStands(const Context& s, storage::Backend& backend, const std::string& key, int64_t fileIndex,
                          int64_t size, const std::vector<storage::Part>& parts) {
  auto stat = backend.StatObject(s, transfer_.bucket, key);
  if (!stat) {
    log::Default()->Debug("no object of the upload found",
                          {{"transfer_id", transfer_.id}, {"file_index", fileIndex}, {"err", stat.error()}});
    return false;
  }
  // The parts' ETags determine the object's. Without an ETag, or from a
  // store whose part ETags are no MD5s, nothing shows that the object is
  // this upload's rather than another of the same size: it is not taken.
  if (stat->size != size || stat->etag.empty()) return false;
  std::vector<std::string> etags;
  etags.reserve(parts.size());
  for (const storage::Part& p : parts) etags.push_back(p.etag);
  const std::optional<std::string> want = storage::MultipartETag(etags);
  if (!want || !storage::SameETag(*want, stat->etag)) return false;
  log::Default()->Info("object of the upload already stands",
                       {{"transfer_id", transfer_.id}, {"file_index", fileIndex}, {"key", key}});
  return true;
}

Status Worker::checkUploadPlan(const Context& s, storage::Backend& backend,
                               const std::vector<db::TransferFile>& files) {
  // The stored chunks of every file are cut at the planned chunk length.
  const int64_t part = transfer_.chunk_size;
  if (part <= 0) return Ok();
  std::vector<int64_t> sizes;
  for (const db::TransferFile& f : files) sizes.push_back(f.size_bytes);
  for (const db::TransferFile& f : files) {
    if (f.status == StatusName(FileStatus::kComplete)) continue;
    const std::string what = fmt::format("file {} ({})", f.file_index, f.src_path);
    Status st = storage::CheckMultipartUpload(what, f.size_bytes, part);
    if (st) continue;
    for (const db::TransferFile& g : files) {
      if (g.status == StatusName(FileStatus::kComplete) || g.upload_id.empty()) continue;
      const std::string name = g.name.empty() ? std::filesystem::path(g.src_path).filename().string() : g.name;
      (void)backend.AbortUpload(s, transfer_.bucket, transfer_.prefix + name, g.upload_id);
    }
    const std::string text =
        fmt::format("{}; start the upload again with {}", st.error().Message(), ChunkSizeAdvice(part, sizes));
    return failStep(s, "storage_error", Coded("storage_error", text));
  }
  return Ok();
}

Status Worker::checkRegularSource(const Context& s, const db::TransferFile& file) {
  // A FIFO or device would never end (or never open): refused before any
  // multipart upload is started for it.
  if (struct stat st; ::stat(file.src_path.c_str(), &st) != 0) {
    return failStep(s, "file_not_found", Error::Make<PathError>("open", file.src_path, errno));
  } else if (!S_ISREG(st.st_mode)) {
    return failStep(s, "file_not_found", NotRegular(file.src_path));
  }
  return Ok();
}

void Worker::setCurrentUpload(const std::string& upload_id, const std::string& key) {
  std::lock_guard<std::mutex> lock(currentMu_);
  currentUploadID_ = upload_id;
  currentKey_ = key;
}

Status Worker::startFileUpload(const Context& s, storage::Backend& backend, const std::string& key,
                               db::TransferFile& file) {
  if (Status st = initFileUploadID(s, backend, key, file); !st) {
    if (s.Done()) return Fail(*s.Err());
    if (checkCredError(st.error())) return Fail(errTransferPaused());
    return failStep(s, "storage_error", st.error());
  }
  setCurrentUpload(file.upload_id, key);
  return Ok();
}

Status Worker::openFileUpload(const Context& s, storage::Backend& backend, const std::string& key,
                              db::TransferFile& file) {
  if (file.upload_id.empty()) {
    TV_RETURN_IF_ERROR(startFileUpload(s, backend, key, file));
  } else {
    setCurrentUpload(file.upload_id, key);
  }
  if (Status st = db_->UpdateFileStatus(transfer_.id, file.file_index, StatusName(FileStatus::kActive)); !st) {
    return failStep(s, "db_error", st.error());
  }
  return Ok();
}

Result<std::map<int, std::string>> Worker::listedPartsOrRestart(const Context& s, storage::Backend& backend,
                                                                const std::string& key, db::TransferFile& file) {
  const std::string& id = transfer_.id;
  bool gone = false;
  auto listed = listUploadedParts(s, backend, key, file.upload_id, gone);
  if (!listed) {
    if (s.Done()) return Fail(*s.Err());
    if (checkCredError(listed.error())) {
      log::Default()->Warn("credential expired listing parts",
                           {{"transfer_id", id}, {"file_index", file.file_index}, {"err", listed.error()}});
      return Fail(errTransferPaused());
    }
    return Fail(failStep(s, "storage_error", listed.error()).error());
  }
  if (!gone) return listed;
  // The store dropped the upload (aborted or expired): its parts are gone
  // with it, so every chunk of the file is sent again under a new upload.
  log::Default()->Warn("multipart upload no longer known, starting a new one",
                       {{"transfer_id", id}, {"file_index", file.file_index}, {"upload_id", file.upload_id}});
  TV_RETURN_IF_ERROR(forgetUpload(s, file));
  TV_RETURN_IF_ERROR(startFileUpload(s, backend, key, file));
  return std::map<int, std::string>{};
}

Result<std::vector<db::Chunk>> Worker::forgetUpload(const Context& s, db::TransferFile& file) {
  const std::string& id = transfer_.id;
  auto rows = db_->ListChunksByFile(id, file.file_index);
  if (!rows) return Fail(failStep(s, "db_error", rows.error()).error());
  for (db::Chunk c : *rows) {
    c.status = StatusName(ChunkStatus::kPending);
    c.etag.clear();
    if (Status st = db_->UpsertChunk(c); !st) return Fail(failStep(s, "db_error", st.error()).error());
  }
  (void)db_->UpdateFileUploadID(id, file.file_index, "");
  file.upload_id.clear();
  return rows;
}

Status Worker::openFileSources(const Context& s, const db::TransferFile& file, const std::vector<db::Chunk>& chunks,
                               fileRun& fr) {
  const bool resumed =
      std::any_of(chunks.begin(), chunks.end(), [](const db::Chunk& c) { return c.status == "complete"; });
  auto fd = openSource(file, resumed, fr.source);
  if (!fd) {
    if (As<LocalFileError>(fd.error())) return failStep(s, "storage_error", fd.error());
    return failStep(s, "file_not_found", fd.error());
  }
  fr.fd = *fd;
  fr.sums = std::make_shared<fileSums>(fr.fd, chunks);
  return Ok();
}

void Worker::classifyChunks(uploadRun& run, const std::vector<db::Chunk>& chunks,
                            const std::map<int, std::string>& listed, std::vector<storage::Part>& done,
                            std::vector<pendingUpload>& pending) {
  // Rows numbered from 1 in chunk-index order are the parts.
  int number = 0;
  for (const db::Chunk& c : chunks) {
    ++number;
    if (c.status == StatusName(ChunkStatus::kComplete)) {
      auto it = listed.find(number);
      done.push_back(storage::Part{number, it != listed.end() ? it->second : c.etag});
      run.bytesDone += c.byte_length;
    } else {
      pending.push_back(pendingUpload{c, number});
    }
  }
}

Status Worker::initFileUploadID(const Context& ctx, storage::Backend& backend, const std::string& key,
                                db::TransferFile& file) {
  std::string upload_id;
  Status st = retryWithBackoff(
      ctx,
      [&](int attempt) -> Status {
        auto r = backend.StartUpload(ctx, transfer_.bucket, key);
        if (r) {
          upload_id = std::move(*r);
          return Ok();
        }
        if (WillRetry(ctx, attempt, r.error())) {
          log::Default()->Warn("StartUpload failed, retrying", {{"transfer_id", transfer_.id},
                                                                {"file_index", file.file_index},
                                                                {"attempt", attempt + 1},
                                                                {"retry_in_ms", Backoff(attempt).count()},
                                                                {"err", r.error()}});
        }
        return Fail(r.error());
      },
      options_.sleep);
  if (!st) return st;
  log::Default()->Debug("multipart upload initiated",
                        {{"transfer_id", transfer_.id}, {"file_index", file.file_index}, {"upload_id", upload_id}});
  file.upload_id = upload_id;
  (void)db_->UpdateFileUploadID(transfer_.id, file.file_index, upload_id);
  return Ok();
}

Result<std::map<int, std::string>> Worker::listUploadedParts(const Context& ctx, storage::Backend& backend,
                                                             const std::string& key, const std::string& upload_id,
                                                             bool& gone) {
  std::vector<storage::Part> parts;
  gone = false;
  Status st = retryWithBackoff(
      ctx,
      [&](int attempt) -> Status {
        auto r = backend.ListParts(ctx, transfer_.bucket, key, upload_id);
        if (r) {
          parts = std::move(*r);
          return Ok();
        }
        if (IsNoSuchUpload(r.error())) {
          gone = true;  // no attempt can bring it back
          return Ok();
        }
        if (WillRetry(ctx, attempt, r.error())) {
          log::Default()->Warn("ListParts failed, retrying", {{"transfer_id", transfer_.id},
                                                              {"attempt", attempt + 1},
                                                              {"retry_in_ms", Backoff(attempt).count()},
                                                              {"err", r.error()}});
        }
        return Fail(r.error());
      },
      options_.sleep);
  if (!st) return Fail(st.error());
  std::map<int, std::string> listed;
  for (storage::Part& p : parts) listed[p.part_number] = std::move(p.etag);
  return listed;
}

Result<storage::Part> Worker::uploadChunk(const Context& c, uploadRun& run, const fileRun& file, int partNumber,
                                          const db::Chunk& chunk) {
  auto md5 = file.sums->contentMd5(c, static_cast<size_t>(partNumber - 1));
  if (!md5) {
    if (c.Done()) return Fail(*c.Err());
    return Fail(ReadFailed(file.path, Wrap(md5.error(), fmt::format("checksums of chunk {}", chunk.chunk_index))));
  }
  log::Default()->Debug("uploading chunk", {{"transfer_id", transfer_.id},
                                            {"file_index", file.fileIndex},
                                            {"chunk", chunk.chunk_index},
                                            {"part", partNumber},
                                            {"bytes", chunk.byte_length}});
  // The body reads the file at the part's offset each time it is sent, so a
  // retry resends the part from its start without any copy of it.
  const http::BodySource body = storage::FileSectionBody(file.fd, static_cast<uint64_t>(chunk.byte_offset),
                                                         static_cast<uint64_t>(chunk.byte_length));
  std::string etag;
  bool changed = false;
  Status st = retryWithBackoff(
      c,
      [&](int attempt) -> Status {
        auto r = run.backend->UploadPart(c, transfer_.bucket, file.key, file.uploadID, partNumber, body, *md5);
        if (r) {
          etag = std::move(*r);
          return Ok();
        }
        // The part's checksums were taken before it was sent: a file written
        // since then is refused by the store (BadDigest) or ends early, and
        // no later attempt can do better.
        if (!IsCredentialError(r.error()) && sourceChanged(file)) {
          changed = true;
          return Ok();
        }
        if (WillRetry(c, attempt, r.error())) {
          announceChunkRetry(chunk, attempt, r.error(), userFacingMessage("network_timeout", r.error()),
                             "chunk upload error, retrying");
        }
        return Fail(r.error());
      },
      options_.sleep);
  if (changed) return Fail(SourceChanged(file.path));
  if (!st) {
    if (!IsCredentialError(st.error())) (void)db_->IncrementChunkAttempts(transfer_.id, chunk.chunk_index);
    return Fail(st.error());
  }
  (void)db_->MarkChunkComplete(transfer_.id, chunk.chunk_index, etag);
  countFinishedChunk(run, file, chunk);
  return storage::Part{partNumber, etag};
}

Status Worker::finalizeFileUpload(const Context& s, uploadRun& run, const fileRun& file,
                                  std::vector<storage::Part> parts, completion how, bool& gone) {
  const std::string& id = transfer_.id;
  std::sort(parts.begin(), parts.end(),
            [](const storage::Part& a, const storage::Part& b) { return a.part_number < b.part_number; });
  Clock::time_point t = Clock::now();
  Result<std::string> sum = file.sums->checksum(s);
  log::Default()->Debug("postamble: BLAKE3 done",
                        {{"transfer_id", id}, {"file_index", file.fileIndex}, {"elapsed_ms", MillisSince(t)}});
  // The parts and the checksum must both be of the file as it was opened;
  // otherwise the stored object may mix old and new bytes.
  if (sourceChanged(file)) return failStep(s, "storage_error", SourceChanged(file.path));
  if (!sum) return failStep(s, "storage_error", ReadFailed(file.path, sum.error()));

  t = Clock::now();
  if (Status st = db_->UpdateFileChecksum(id, file.fileIndex, *sum); !st) {
    return failStep(s, "db_error", st.error());
  }
  log::Default()->Debug("postamble: checksum persisted",
                        {{"transfer_id", id}, {"file_index", file.fileIndex}, {"elapsed_ms", MillisSince(t)}});

  t = Clock::now();
  log::Default()->Debug("postamble: completing multipart upload",
                        {{"transfer_id", id}, {"file_index", file.fileIndex}, {"parts", parts.size()}});
  bool stands = how == completion::kObjectStands;
  if (!stands) {
    if (Status st = run.backend->CompleteUpload(s, transfer_.bucket, file.key, file.uploadID, parts); !st) {
      if (s.Done()) return Fail(*s.Err());
      // The answer may have been lost while the store made the object, or
      // the store may have made it from an earlier run's completion.
      stands = objectStands(s, *run.backend, file.key, file.fileIndex, file.sizeBytes, parts);
      if (!stands) {
        if (IsNoSuchUpload(st.error())) {
          // Given up on: sent anew, or the transfer fails. Should the store
          // still hold the upload after all, its parts go with it.
          (void)run.backend->AbortUpload(s, transfer_.bucket, file.key, file.uploadID);
          if (how == completion::kOrAnew) {
            gone = true;
            return Fail(st.error());
          }
        }
        return failStep(s, "storage_error", st.error());
      }
    }
  }
  if (stands) {
    // Made by an earlier completion; an upload of the same parts that is
    // still open (the object stood before it) goes.
    (void)run.backend->AbortUpload(s, transfer_.bucket, file.key, file.uploadID);
  }
  {
    std::lock_guard<std::mutex> lock(currentMu_);
    currentUploadID_.clear();
    currentKey_.clear();
  }
  log::Default()->Debug("postamble: CompleteUpload done",
                        {{"transfer_id", id}, {"file_index", file.fileIndex}, {"elapsed_ms", MillisSince(t)}});

  t = Clock::now();
  if (Status st = db_->UpdateFileStatus(id, file.fileIndex, StatusName(FileStatus::kComplete)); !st) {
    return failStep(s, "db_error", st.error());
  }
  log::Default()->Debug("postamble: DB file status updated",
                        {{"transfer_id", id}, {"file_index", file.fileIndex}, {"elapsed_ms", MillisSince(t)}});
  log::Default()->Info("file upload complete", {{"transfer_id", id},
                                                {"file_index", file.fileIndex},
                                                {"file_name", file.fileName},
                                                {"checksum", *sum},
                                                {"size_bytes", file.sizeBytes}});
  emit(CompletedFile{id, file.fileIndex, file.fileName, *sum, file.sizeBytes});
  return Ok();
}

}  // namespace tv::transfer
