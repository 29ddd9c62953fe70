// The worker of one managed transfer.
//
// A Worker carries one transfer of the daemon from its start to its end: it
// marks the transfer active, builds its storage backend, moves the files one
// after another (uploads as one multipart upload per file, downloads as
// ranged reads written at their offsets), hands the finished files to the
// completion callback and marks the transfer complete. It posts the transfer
// events on the daemon's event queue without ever waiting, and records
// statuses in the transfer store.
//
// The manager creates one worker per transfer it knows and keeps it for the
// life of the daemon; it never starts two runs of one worker at once. pause,
// cancel and updateCredentials may be called from any thread at any time.

#ifndef TOLVENAR_TRANSFER_WORKER_H_
#define TOLVENAR_TRANSFER_WORKER_H_

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/files.h"
#include "core/fold_guard.h"
#include "core/version_record.h"
#include "db/db.h"
#include "storage/backend.h"
#include "transfer/db.h"
#include "transfer/request_folds.h"
#include "transfer/retry.h"
#include "transfer/types.h"

namespace tv::transfer {

// Builds a storage backend: (scope, backend kind, endpoint, region,
// credentials). Errors are reported by the caller unchanged.
using BackendFactory = std::function<Result<std::shared_ptr<storage::Backend>>(
    const Context& ctx, std::string_view kind, std::string_view endpoint, std::string_view region,
    const storage::Credentials& credentials)>;

// "transfer paused": a file step's answer when the transfer has paused, by a
// pause request or on refused credentials.
const Error& errTransferPaused();

// Values of Worker::state().
enum class WorkerState : int32_t {
  kNew = 0,
  kRunning = 1,
  kPaused = 2,
  kComplete = 3,
  kFailed = 4,
  kCancelled = 5,
};

// Knobs for tests and benchmarks; the defaults are the daemon's.
struct WorkerOptions {
  int parallel_chunks = 10;          // chunk transfers of one file in flight at once
  Sleeper sleep = SleepWithContext;  // the waits between retried attempts
  // Called with a download's destination once every chunk of it is on disk,
  // before its checksum is read from it (tests stand in for the file system
  // there). May be empty.
  std::function<void(const std::string& path)> before_download_checksum;
  // The user's download records, whose locks let one download at a time
  // write a file (core/version_record.h); empty: none are kept.
  std::filesystem::path records_dir = DefaultRecordsDir();
};

class Worker {
 public:
  // A worker in state kNew over the transfer row. `db` is not owned and must
  // outlive the worker; `events` and `on_complete` may be empty. `folds` is
  // the record shared by the transfers of the row's request_group (the
  // manager's); null: the transfer is a group of its own.
  Worker(db::Transfer transfer, storage::Credentials cred, DB* db, BackendFactory factory, EventSink events,
         CompletionCallback on_complete, WorkerOptions options = {}, std::shared_ptr<RequestFolds> folds = nullptr);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Carries the transfer until it completes, fails, pauses or `ctx` ends.
  // Everything is taken from the store again, so a later run continues from
  // the chunks stored as complete.
  void run(const Context& ctx);

  // Asks the transfer to pause at its next chunk boundary. At most one
  // request is kept pending; it waits for the next chunk dispatch.
  void pause();

  // Cancels the latest run, aborts the open multipart upload (best effort),
  // stores "failed" and posts "transfer.failed" with code "cancelled". Does
  // not wait for the run to end. The abort belongs to the transfer, not to
  // the request that asked for the cancel: it keeps the values of `ctx` but
  // not its end, so a client that has gone meanwhile leaves no upload open.
  void cancel(const Context& ctx);

  // Replaces the credentials and drops the cached backend; the next run
  // builds one with the new credentials.
  void updateCredentials(std::string access_key, std::string secret_key, std::string session_token);

  // Forgets a cancel that no run has seen yet; the manager calls it when a
  // resume starts the worker again. (A cancel that comes while a run is being
  // launched stops that run as soon as it begins.)
  void clearPendingCancel();

  // Ends a transfer whose run could not be started (the manager got no
  // thread for it): stores "failed" and posts "transfer.failed" with code
  // "server_error", so that no client waits for events of a run that never
  // began. A resume starts it again from its stored chunks.
  void failUnstarted(const Error& err);

  WorkerState state() const { return static_cast<WorkerState>(state_.load()); }
  const db::Transfer& transfer() const { return transfer_; }

  // The status this worker has made known (by its events) but could not
  // store, because the store refused the write; none once a later status
  // write of it succeeds. The listing shows it in place of the stored one,
  // so that it agrees with the events already sent.
  std::optional<TransferStatus> unstoredStatus() const;

 private:
  // What one run shares with its file steps and chunk tasks.
  struct uploadRun {
    std::shared_ptr<storage::Backend> backend;
    db::Transfer tr;
    Clock::time_point startTime;
    std::atomic<int64_t> bytesDone{0};
    // Downloads: the directory that the transfer's files without a root lie
    // in (FoldRootOf); told at the run's first download file.
    std::optional<std::string> foldRoot;
    // Downloads: why a file was left unwritten (another file of the
    // transfer at the destination); the transfer fails with it at its end.
    std::optional<Error> folded;
  };

  // An upload file's checksums (upload_steps.cc): each part's Content-MD5
  // and the file's BLAKE3, taken from one read of the parts.
  class fileSums;

  // What the chunk tasks of one file download share (download_steps.cc).
  struct downloadState;

  // One file step's open file and names.
  struct fileRun {
    int fd = -1;
    std::string path;  // upload source or download destination
    FileState source;  // upload only: the source as its first part was read
    std::string key;
    std::string uploadID;
    int64_t fileIndex = 0;
    std::string fileName;
    int64_t sizeBytes = 0;
    std::shared_ptr<fileSums> sums;     // upload only
    downloadState* download = nullptr;  // download only
  };

  struct pendingUpload {
    db::Chunk chunk;
    int partNumber = 0;
  };

  // What a chunk dispatch answers.
  struct dispatchResult {
    std::vector<storage::Part> parts;  // upload: finished parts, in finishing order
    bool paused = false;
    std::optional<Error> err;
  };

  // The operation of one chunk: the part it finished (upload) or an error.
  using ChunkOp = std::function<Result<storage::Part>(const Context& c, const pendingUpload& p)>;

  Result<std::shared_ptr<storage::Backend>> ensureBackend(const Context& ctx);
  void emit(Event ev);
  void setState(WorkerState s) { state_.store(static_cast<int32_t>(s)); }
  // Stores the transfer's status, and notes it as unstored when the store
  // refuses it (see unstoredStatus).
  Status storeStatus(TransferStatus s);
  void failTransfer(std::string_view code, const Error& err);
  // failTransfer for a step of a run (a file step, the completion step),
  // which answers the error; once the run's scope has ended (a cancel, which
  // has posted its own terminal event) it posts nothing and answers the
  // scope's error.
  Status failStep(const Context& s, std::string_view code, const Error& err);
  bool checkCredError(const Error& err);
  void handleCredentialError(const Error& err);
  void finalizeTransfer(const Context& ctx, Clock::time_point start);
  Result<std::vector<CompletedFile>> completedFileManifest();

  // Chunk dispatch shared by both directions.
  dispatchResult dispatchChunks(const Context& s, const std::vector<pendingUpload>& pending, const ChunkOp& op);
  // The end of a file's chunk phase: nothing when the file step may go on.
  std::optional<Error> endChunkPhase(const Context& s, uploadRun& run, const fileRun& file,
                                     const dispatchResult& result, Direction direction,
                                     Clock::time_point dispatch_start);
  void countFinishedChunk(uploadRun& run, const fileRun& file, const db::Chunk& chunk);
  // The retry notice of a chunk attempt that will be retried.
  void announceChunkRetry(const db::Chunk& chunk, int attempt, const Error& err, std::string message,
                          const char* log_message);

  // Upload steps (upload_steps.cc).
  // How a file's upload is to be finished.
  enum class completion {
    kOrAnew,        // complete it; an upload the store no longer knows is sent anew
    kOnce,          // complete it; the file was already sent anew in this run
    kObjectStands,  // the store made the object already: nothing to complete
  };

  // One file: checks the source, opens (or takes up) its multipart upload,
  // takes the parts the store already holds, opens the source, sends the
  // missing parts and finishes the upload. When the store no longer knows
  // the upload at its completion and holds no object made of its parts, the
  // upload is aborted and the file sent once more from its start under a
  // new upload; when that one fares the same, it is aborted too and the
  // transfer fails.
  Status uploadFile(const Context& s, uploadRun& run, db::TransferFile file);
  // One round of uploadFile; `gone` is set (and nothing reported) when the
  // store did not know the upload at its completion and the round may be
  // followed by one that sends the file anew (not `restarted`).
  Status uploadFileRound(const Context& s, uploadRun& run, db::TransferFile& file, bool restarted, bool& gone);
  // True when the object at `key` is the one that completing the upload of
  // these parts makes: the file's size and the multipart ETag that the
  // parts' ETags determine. A failed lookup, or an answer without an ETag,
  // shows nothing.
  bool objectStands(const Context& s, storage::Backend& backend, const std::string& key, int64_t fileIndex,
                    int64_t size, const std::vector<storage::Part>& parts);
  // Resets the file's chunks to pending and drops its stored upload id, as
  // for an upload the store no longer knows; the rows as they were.
  Result<std::vector<db::Chunk>> forgetUpload(const Context& s, db::TransferFile& file);
  // Holds the stored plan of every file still to upload to the object
  // store's bounds, as a start does (a plan stored by a release that checked
  // less, or under another smallest part): one that cannot complete fails
  // the transfer with "storage_error" before any part is sent, naming its
  // part size and the store's bound, and the files' open multipart uploads
  // are aborted.
  Status checkUploadPlan(const Context& s, storage::Backend& backend, const std::vector<db::TransferFile>& files);
  // Refuses a source that is missing or not a regular file.
  Status checkRegularSource(const Context& s, const db::TransferFile& file);
  // Records the multipart upload in progress, for a cancel to abort.
  void setCurrentUpload(const std::string& upload_id, const std::string& key);
  // Starts the file's multipart upload, or takes up the stored one, and marks
  // the file active.
  Status openFileUpload(const Context& s, storage::Backend& backend, const std::string& key, db::TransferFile& file);
  Status startFileUpload(const Context& s, storage::Backend& backend, const std::string& key, db::TransferFile& file);
  // The parts the store holds; when it no longer knows the upload, every
  // chunk is reset and a new upload started (no parts).
  Result<std::map<int, std::string>> listedPartsOrRestart(const Context& s, storage::Backend& backend,
                                                          const std::string& key, db::TransferFile& file);
  // Opens the source (fr.fd, fr.source) and sets up its checksums over the
  // chunk rows (fr.sums).
  Status openFileSources(const Context& s, const db::TransferFile& file, const std::vector<db::Chunk>& chunks,
                         fileRun& fr);
  // Splits the file's chunk rows into finished parts (with the store's
  // ETag where it listed one; their bytes counted as done) and parts still
  // to send.
  void classifyChunks(uploadRun& run, const std::vector<db::Chunk>& chunks, const std::map<int, std::string>& listed,
                      std::vector<storage::Part>& done, std::vector<pendingUpload>& pending);
  Status initFileUploadID(const Context& ctx, storage::Backend& backend, const std::string& key,
                          db::TransferFile& file);
  // The listed parts; `gone` is set instead when the store no longer knows
  // the upload.
  Result<std::map<int, std::string>> listUploadedParts(const Context& ctx, storage::Backend& backend,
                                                       const std::string& key, const std::string& upload_id,
                                                       bool& gone);
  Result<storage::Part> uploadChunk(const Context& c, uploadRun& run, const fileRun& file, int partNumber,
                                    const db::Chunk& chunk);
  // Checksums and completes the file's upload (unless `how` says the object
  // stands) and marks the file complete. A completion that fails while the
  // object stands as these parts make it counts as done.
  Status finalizeFileUpload(const Context& s, uploadRun& run, const fileRun& file, std::vector<storage::Part> parts,
                            completion how, bool& gone);
  // Opens an upload's source for reading without ever blocking (a FIFO or
  // device is refused) and checks it against what the transfer planned and
  // against what earlier runs of this worker read.
  Result<int> openSource(const db::TransferFile& file, bool resumed, FileState& identity);
  // True when the source no longer is the file whose identity was taken.
  bool sourceChanged(const fileRun& file);

  // Download steps (download_steps.cc).
  Status downloadFile(const Context& s, uploadRun& run, const db::TransferFile& file);
  Status downloadChunk(const Context& c, uploadRun& run, const fileRun& file, const db::Chunk& chunk);

  const db::Transfer transfer_;
  DB* const db_;
  const BackendFactory factory_;
  const EventSink events_;
  const CompletionCallback onComplete_;
  WorkerOptions options_;  // fixed after construction
  // The files that the downloads of the transfer's request hold, shared
  // with the other transfers of its group.
  const std::shared_ptr<RequestFolds> folds_;

  std::mutex backendMu_;  // guards cred_ and backend_
  storage::Credentials cred_;
  std::shared_ptr<storage::Backend> backend_;

  std::mutex currentMu_;  // guards currentUploadID_ and currentKey_
  std::string currentUploadID_;
  std::string currentKey_;

  std::mutex sourcesMu_;  // guards sources_
  // The identity of each upload source (by file index) when a run of this
  // worker first read it; a later run must find the same file.
  std::map<int64_t, FileState> sources_;

  std::atomic<int32_t> state_{0};
  static constexpr int32_t kAllStored = -1;
  std::atomic<int32_t> unstored_{kAllStored};  // a TransferStatus, or kAllStored

  // The pending pause request; dispatchMu_ also guards the slot count of the
  // dispatch under way, so that one condition variable wakes it for both.
  std::mutex dispatchMu_;
  std::condition_variable dispatchCv_;
  bool pausePending_ = false;

  std::mutex cancelMu_;  // guards cancelCtx_; orders a cancel against the final status write
  CancelFunc cancelCtx_;
  bool hasCancelCtx_ = false;
  bool cancelPending_ = false;  // a cancel not yet cleared by a resume
};

}  // namespace tv::transfer

#endif  // TOLVENAR_TRANSFER_WORKER_H_
