// The upload file step of a worker: one multipart upload per file, one part
// per stored chunk, parts streamed from the file with positional reads.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/files.h"
#include "core/log.h"
#include "core/sync.h"
#include "storage/checksum.h"
#include "storage/s3_client.h"
#include "storage/s3_error.h"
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

Result<int> OpenReadOnly(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Make<PathError>("open", path, errno));
  return fd;
}

}  // namespace

Status Worker::uploadFile(const Context& s, uploadRun& run, db::TransferFile file) {
  const std::string& id = transfer_.id;
  const std::string name =
      file.name.empty() ? std::filesystem::path(file.src_path).filename().string() : file.name;
  const std::string key = transfer_.prefix + name;
  log::Default()->Info("upload file started", {{"transfer_id", id},
                                               {"file_index", file.file_index},
                                               {"src_path", file.src_path},
                                               {"size_bytes", file.size_bytes},
                                               {"bucket", transfer_.bucket},
                                               {"prefix", transfer_.prefix}});
  storage::Backend& backend = *run.backend;
  auto start_upload = [&]() -> Status {
    if (Status st = initFileUploadID(s, backend, key, file); !st) {
      if (s.Done()) return Fail(*s.Err());
      if (checkCredError(st.error())) return Fail(errTransferPaused());
      return failStep(s, "storage_error", st.error());
    }
    std::lock_guard<std::mutex> lock(currentMu_);
    currentUploadID_ = file.upload_id;
    currentKey_ = key;
    return Ok();
  };

  if (file.upload_id.empty()) {
    TV_RETURN_IF_ERROR(start_upload());
  } else {
    std::lock_guard<std::mutex> lock(currentMu_);
    currentUploadID_ = file.upload_id;
    currentKey_ = key;
  }
  if (Status st = db_->UpdateFileStatus(id, file.file_index, StatusName(FileStatus::kActive)); !st) {
    return failStep(s, "db_error", st.error());
  }

  bool gone = false;
  auto listed = listUploadedParts(s, backend, key, file.upload_id, gone);
  if (!listed) {
    if (s.Done()) return Fail(*s.Err());
    if (checkCredError(listed.error())) {
      log::Default()->Warn("credential expired listing parts",
                           {{"transfer_id", id}, {"file_index", file.file_index}, {"err", listed.error()}});
      return Fail(errTransferPaused());
    }
    return failStep(s, "storage_error", listed.error());
  }
  if (gone) {
    // The store dropped the upload (aborted or expired): its parts are gone
    // with it, so every chunk of the file is sent again under a new upload.
    log::Default()->Warn(
        "multipart upload no longer known, starting a new one",
        {{"transfer_id", id}, {"file_index", file.file_index}, {"upload_id", file.upload_id}});
    auto rows = db_->ListChunksByFile(id, file.file_index);
    if (!rows) return failStep(s, "db_error", rows.error());
    for (db::Chunk c : *rows) {
      c.status = StatusName(ChunkStatus::kPending);
      c.etag.clear();
      if (Status st = db_->UpsertChunk(c); !st) return failStep(s, "db_error", st.error());
    }
    (void)db_->UpdateFileUploadID(id, file.file_index, "");
    file.upload_id.clear();
    TV_RETURN_IF_ERROR(start_upload());
    listed->clear();
  }

  auto chunks = db_->ListChunksByFile(id, file.file_index);
  if (!chunks) return failStep(s, "db_error", chunks.error());

  auto fd = OpenReadOnly(file.src_path);
  if (!fd) return failStep(s, "file_not_found", fd.error());
  FdCloser close_fd(*fd);
  auto sum_fd = OpenReadOnly(file.src_path);
  if (!sum_fd) return failStep(s, "file_not_found", sum_fd.error());

  // The whole-file checksum runs beside the part uploads on its own handle.
  auto checksum_ch = std::make_shared<Channel<checksumResult>>(1);
  SpawnDetached([ch = checksum_ch, sfd = *sum_fd, size = file.size_bytes] {
    auto sum = storage::FileBlake3(sfd, size);
    ::close(sfd);
    ch->TrySend(sum ? checksumResult{*sum, std::nullopt} : checksumResult{"", sum.error()});
  });

  fileRun fr;
  fr.fd = *fd;
  fr.key = key;
  fr.uploadID = file.upload_id;
  fr.fileIndex = file.file_index;
  fr.fileName = name;
  fr.sizeBytes = file.size_bytes;
  fr.checksumCh = checksum_ch;

  // classifyChunks: rows numbered from 1 in chunk-index order are the parts.
  std::vector<storage::Part> done_parts;
  std::vector<pendingUpload> pending;
  int number = 0;
  for (const db::Chunk& c : *chunks) {
    ++number;
    if (c.status == StatusName(ChunkStatus::kComplete)) {
      auto it = listed->find(number);
      done_parts.push_back(storage::Part{number, it != listed->end() ? it->second : c.etag});
      run.bytesDone += c.byte_length;
    } else {
      pending.push_back(pendingUpload{c, number});
    }
  }

  Clock::time_point dispatch_start = Clock::now();
  dispatchResult result = dispatchChunks(s, pending, [&](const Context& c, const pendingUpload& p) {
    return uploadChunk(c, run, fr, p.partNumber, p.chunk);
  });
  if (auto end = endChunkPhase(s, run, fr, result, Direction::kUpload, dispatch_start)) return Fail(*end);

  done_parts.insert(done_parts.end(), result.parts.begin(), result.parts.end());
  return finalizeFileUpload(s, run, fr, std::move(done_parts));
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
  log::Default()->Debug(
      "multipart upload initiated",
      {{"transfer_id", transfer_.id}, {"file_index", file.file_index}, {"upload_id", upload_id}});
  file.upload_id = upload_id;
  (void)db_->UpdateFileUploadID(transfer_.id, file.file_index, upload_id);
  return Ok();
}

Result<std::map<int, std::string>> Worker::listUploadedParts(const Context& ctx, storage::Backend& backend,
                                                             const std::string& key,
                                                             const std::string& upload_id, bool& gone) {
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

Result<storage::Part> Worker::uploadChunk(const Context& c, uploadRun& run, const fileRun& file,
                                          int partNumber, const db::Chunk& chunk) {
  auto md5 = storage::SectionMD5(file.fd, chunk.byte_offset, chunk.byte_length);
  if (!md5) return Fail(Wrap(md5.error(), fmt::format("md5 chunk {}", chunk.chunk_index)));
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
  Status st = retryWithBackoff(
      c,
      [&](int attempt) -> Status {
        auto r =
            run.backend->UploadPart(c, transfer_.bucket, file.key, file.uploadID, partNumber, body, *md5);
        if (r) {
          etag = std::move(*r);
          return Ok();
        }
        if (WillRetry(c, attempt, r.error())) {
          announceChunkRetry(chunk, attempt, r.error(), userFacingMessage("network_timeout", r.error()),
                             "chunk upload error, retrying");
        }
        return Fail(r.error());
      },
      options_.sleep);
  if (!st) {
    if (!IsCredentialError(st.error())) (void)db_->IncrementChunkAttempts(transfer_.id, chunk.chunk_index);
    return Fail(st.error());
  }
  (void)db_->MarkChunkComplete(transfer_.id, chunk.chunk_index, etag);
  countFinishedChunk(run, file, chunk);
  return storage::Part{partNumber, etag};
}

Status Worker::finalizeFileUpload(const Context& s, uploadRun& run, const fileRun& file,
                                  std::vector<storage::Part> parts) {
  const std::string& id = transfer_.id;
  std::sort(parts.begin(), parts.end(),
            [](const storage::Part& a, const storage::Part& b) { return a.part_number < b.part_number; });
  log::Default()->Debug("postamble: waiting for BLAKE3",
                        {{"transfer_id", id}, {"file_index", file.fileIndex}});
  Clock::time_point t = Clock::now();
  std::optional<checksumResult> sum = file.checksumCh->Receive();
  log::Default()->Debug(
      "postamble: BLAKE3 done",
      {{"transfer_id", id}, {"file_index", file.fileIndex}, {"elapsed_ms", MillisSince(t)}});
  if (!sum) return failStep(s, "storage_error", Error("checksum task ended without a result"));
  if (sum->err) return failStep(s, "storage_error", *sum->err);

  t = Clock::now();
  if (Status st = db_->UpdateFileChecksum(id, file.fileIndex, sum->hex); !st) {
    return failStep(s, "db_error", st.error());
  }
  log::Default()->Debug(
      "postamble: checksum persisted",
      {{"transfer_id", id}, {"file_index", file.fileIndex}, {"elapsed_ms", MillisSince(t)}});

  t = Clock::now();
  log::Default()->Debug("postamble: completing multipart upload",
                        {{"transfer_id", id}, {"file_index", file.fileIndex}, {"parts", parts.size()}});
  if (Status st = run.backend->CompleteUpload(s, transfer_.bucket, file.key, file.uploadID, parts); !st) {
    return failStep(s, "storage_error", st.error());
  }
  {
    std::lock_guard<std::mutex> lock(currentMu_);
    currentUploadID_.clear();
    currentKey_.clear();
  }
  log::Default()->Debug(
      "postamble: CompleteUpload done",
      {{"transfer_id", id}, {"file_index", file.fileIndex}, {"elapsed_ms", MillisSince(t)}});

  t = Clock::now();
  if (Status st = db_->UpdateFileStatus(id, file.fileIndex, StatusName(FileStatus::kComplete)); !st) {
    return failStep(s, "db_error", st.error());
  }
  log::Default()->Debug(
      "postamble: DB file status updated",
      {{"transfer_id", id}, {"file_index", file.fileIndex}, {"elapsed_ms", MillisSince(t)}});
  log::Default()->Info("file upload complete", {{"transfer_id", id},
                                                {"file_index", file.fileIndex},
                                                {"file_name", file.fileName},
                                                {"checksum", sum->hex},
                                                {"size_bytes", file.sizeBytes}});
  emit(CompletedFile{id, file.fileIndex, file.fileName, sum->hex, file.sizeBytes});
  return Ok();
}

}  // namespace tv::transfer
