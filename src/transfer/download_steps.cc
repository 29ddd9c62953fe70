// The download file step of a worker: the destination is sized first, each
// stored chunk is fetched as one ranged read and written at its offset as the
// bytes arrive, and the file's checksum is taken from what was written.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/files.h"
#include "core/log.h"
#include "storage/checksum.h"
#include "transfer/worker.h"

namespace tv::transfer {
namespace {

// Bytes a chunk task gathers before one positional write.
constexpr size_t kWriteBuffer = 256 * 1024;

int64_t MillisSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

bool WillRetry(const Context& ctx, int attempt, const Error& err) {
  return attempt < kMaxAttempts - 1 && !IsFatalError(err) && !IsCredentialError(err) && !ctx.Done();
}

// Creates `dir` and its missing parents with mode 0755 (less the umask).
Status MakeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return Ok();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::Make<PathError>("mkdir", dir.string(), ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) TV_RETURN_IF_ERROR(MakeDirs(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(Error::Make<PathError>("mkdir", dir.string(), errno));
  }
  return Ok();
}

Error WriteFailed(const std::string& path, Error cause) {
  return Error::Make<LocalFileError>("Could not write the local file " + path, std::move(cause));
}

// True while `path` still names the open file `fd`.
bool StillNamed(int fd, const std::string& path) {
  struct stat by_fd, by_path;
  if (::fstat(fd, &by_fd) != 0 || ::stat(path.c_str(), &by_path) != 0) return false;
  return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

}  // namespace

Status Worker::downloadFile(const Context& s, uploadRun& run, const db::TransferFile& file) {
  const std::string& id = transfer_.id;
  const std::string name = file.name.empty() ? std::filesystem::path(file.src_path).filename().string() : file.name;
  const std::string key = transfer_.prefix + name;
  log::Default()->Info("download file started", {{"transfer_id", id},
                                                 {"file_index", file.file_index},
                                                 {"dst_path", file.src_path},
                                                 {"size_bytes", file.size_bytes},
                                                 {"bucket", transfer_.bucket},
                                                 {"key", key}});
  if (Status st = db_->UpdateFileStatus(id, file.file_index, StatusName(FileStatus::kActive)); !st) {
    return failStep(s, "db_error", st.error());
  }
  auto chunks = db_->ListChunksByFile(id, file.file_index);
  if (!chunks) return failStep(s, "db_error", chunks.error());

  if (Status st = MakeDirs(std::filesystem::path(file.src_path).parent_path()); !st) {
    return failStep(s, "file_error", st.error());
  }
  int fd = ::open(file.src_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return failStep(s, "file_error", Error::Make<PathError>("open", file.src_path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (file.size_bytes >= 0 && ::ftruncate(fd, file.size_bytes) != 0) {
    return failStep(s, "file_error", Error::Make<PathError>("truncate", file.src_path, errno));
  }

  std::mutex write_mu;
  fileRun fr;
  fr.fd = fd;
  fr.path = file.src_path;
  fr.writeMu = &write_mu;
  fr.key = key;
  fr.fileIndex = file.file_index;
  fr.fileName = name;
  fr.sizeBytes = file.size_bytes;

  std::vector<pendingUpload> pending;
  int number = 0;
  for (const db::Chunk& c : *chunks) {
    ++number;
    if (c.status == StatusName(ChunkStatus::kComplete)) {
      run.bytesDone += c.byte_length;
    } else {
      pending.push_back(pendingUpload{c, number});
    }
  }

  Clock::time_point dispatch_start = Clock::now();
  dispatchResult result =
      dispatchChunks(s, pending, [&](const Context& c, const pendingUpload& p) -> Result<storage::Part> {
        TV_RETURN_IF_ERROR(downloadChunk(c, run, fr, p.chunk));
        return storage::Part{p.partNumber, ""};
      });
  if (auto end = endChunkPhase(s, run, fr, result, Direction::kDownload, dispatch_start)) return Fail(*end);

  // Every chunk is durable already; the sync also covers the file's size.
  if (::fsync(fd) != 0) {
    return failStep(s, "storage_error",
                    WriteFailed(file.src_path, Error::Make<PathError>("fsync", file.src_path, errno)));
  }

  log::Default()->Debug("postamble: computing checksum",
                        {{"transfer_id", id}, {"file_index", file.file_index}, {"size_bytes", file.size_bytes}});
  Clock::time_point t = Clock::now();
  auto sum = storage::FileBlake3(fd, file.size_bytes);
  log::Default()->Debug("postamble: checksum done",
                        {{"transfer_id", id}, {"file_index", file.file_index}, {"elapsed_ms", MillisSince(t)}});
  if (!sum) {
    return failStep(s, "storage_error",
                    Error::Make<LocalFileError>("Could not read the local file " + file.src_path, sum.error()));
  }
  // The bytes are only where the user looks for them if the path still names
  // the file written (its directory may have been removed or replaced).
  if (!StillNamed(fd, file.src_path)) {
    return failStep(s, "storage_error",
                    Error::Make<LocalFileError>("The local file " + file.src_path +
                                                " was removed or replaced while it was downloaded"));
  }

  t = Clock::now();
  if (Status st = db_->UpdateFileChecksum(id, file.file_index, *sum); !st) return failStep(s, "db_error", st.error());
  if (Status st = db_->UpdateFileStatus(id, file.file_index, StatusName(FileStatus::kComplete)); !st) {
    return failStep(s, "db_error", st.error());
  }
  log::Default()->Debug("postamble: DB file status updated",
                        {{"transfer_id", id}, {"file_index", file.file_index}, {"elapsed_ms", MillisSince(t)}});
  log::Default()->Info("file download complete", {{"transfer_id", id},
                                                  {"file_index", file.file_index},
                                                  {"file_name", name},
                                                  {"checksum", *sum},
                                                  {"size_bytes", file.size_bytes}});
  emit(CompletedFile{id, file.file_index, name, *sum, file.size_bytes});
  return Ok();
}

Status Worker::downloadChunk(const Context& c, uploadRun& run, const fileRun& file, const db::Chunk& chunk) {
  log::Default()->Debug("downloading chunk", {{"transfer_id", transfer_.id},
                                              {"file_index", file.fileIndex},
                                              {"chunk", chunk.chunk_index},
                                              {"bytes", chunk.byte_length}});
  if (chunk.byte_length > 0) {
    // Each attempt writes the range from its start as the bytes stream in,
    // so a retried range rewrites its whole span.
    std::optional<Error> write_err;
    std::string buf;
    buf.reserve(std::min<size_t>(kWriteBuffer, static_cast<size_t>(chunk.byte_length)));
    int64_t written = 0;
    auto write = [&](std::string_view data) -> Status {
      Status st = [&] {
        std::lock_guard<std::mutex> lock(*file.writeMu);
        return PWrite(file.fd, data, chunk.byte_offset + written);
      }();
      if (!st) {
        write_err = st.error();
        return st;
      }
      written += static_cast<int64_t>(data.size());
      return Ok();
    };
    auto flush = [&]() -> Status {
      if (buf.empty()) return Ok();
      TV_RETURN_IF_ERROR(write(buf));
      buf.clear();
      return Ok();
    };
    Status st = retryWithBackoff(
        c,
        [&](int attempt) -> Status {
          buf.clear();
          written = 0;
          Status got = run.backend->DownloadPart(c, transfer_.bucket, file.key, chunk.byte_offset, chunk.byte_length,
                                                 [&](std::string_view piece) -> Status {
                                                   // A large piece goes out as it came.
                                                   if (buf.empty() && piece.size() >= kWriteBuffer) return write(piece);
                                                   buf.append(piece);
                                                   if (buf.size() >= kWriteBuffer) return flush();
                                                   return Ok();
                                                 });
          if (got) (void)flush();
          if (write_err) return Ok();  // a local write is not retried; reported below
          if (!got && WillRetry(c, attempt, got.error())) {
            announceChunkRetry(chunk, attempt, got.error(), got.error().Message(), "chunk download error, retrying");
          }
          return got;
        },
        options_.sleep);
    if (write_err) {
      return Fail(WriteFailed(file.path, Wrap(*write_err, fmt::format("write chunk {}", chunk.chunk_index))));
    }
    if (!st) {
      if (!IsCredentialError(st.error())) (void)db_->IncrementChunkAttempts(transfer_.id, chunk.chunk_index);
      return st;
    }
    // The chunk is marked complete only once its bytes are on disk.
    if (::fdatasync(file.fd) != 0) {
      return Fail(WriteFailed(file.path, Wrap(Error::Make<PathError>("fdatasync", file.path, errno),
                                              fmt::format("write chunk {}", chunk.chunk_index))));
    }
  }
  (void)db_->MarkChunkComplete(transfer_.id, chunk.chunk_index, "");
  countFinishedChunk(run, file, chunk);
  return Ok();
}

}  // namespace tv::transfer
