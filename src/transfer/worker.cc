/*
 * Runs one transfer from start to end: it marks the transfer active, obtains a storage backend,
 * works through the file rows and stores the outcome. Each file's chunks go through
 * dispatchChunks, which spreads them over a small thread pool, and endChunkPhase turns the result
 * into go on, paused or failed. Other threads steer a run through pause(), cancel() and
 * updateCredentials(), which touch shared fields only under dispatchMu_, cancelMu_, backendMu_ or
 * currentMu_. An outcome is written to the database before its event is emitted, so a listener
 * that reads the row finds it up to date.
 */
#include "transfer/worker.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <thread>

#include "core/log.h"
#include "core/sync.h"
#include "core/text.h"

namespace tv::transfer {
namespace {

// Part of a millisecond is dropped: 1.9 ms gives 1.
int64_t MillisSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

}  // namespace

// A single shared value that endChunkPhase returns to unwind a run whose pause has already been
// recorded and announced, so callers need not report it again.
const Error& errTransferPaused() {
  static const Error err("transfer paused");
  return err;
}

// Without a folds object the worker makes its own, so folds_ is never null and run() may
// dereference it. Workers given the same object share it.
Worker::Worker(db::Transfer transfer, storage::Credentials cred, DB* db, BackendFactory factory, EventSink events,
               CompletionCallback on_complete, WorkerOptions options, std::shared_ptr<RequestFolds> folds)
    : transfer_(std::move(transfer)),
      db_(db),
      factory_(std::move(factory)),
      events_(std::move(events)),
      onComplete_(std::move(on_complete)),
      options_(std::move(options)),
      folds_(folds ? std::move(folds) : std::make_shared<RequestFolds>()),
      cred_(std::move(cred)) {
  // With a limit of 0 the dispatcher's condition busy < limit could never hold, and no chunk would
  // ever be handed out.
  if (options_.parallel_chunks < 1) options_.parallel_chunks = 1;
  if (!options_.sleep) options_.sleep = SleepWithContext;
}

// Builds the backend on first use and keeps it. The lock is held across the factory call, so two
// callers can't each build one. A failure leaves backend_ empty, and the next call tries again.
Result<std::shared_ptr<storage::Backend>> Worker::ensureBackend(const Context& ctx) {
  std::lock_guard<std::mutex> lock(backendMu_);
  if (backend_) return backend_;
  auto made = factory_(ctx, transfer_.backend, transfer_.endpoint, transfer_.region, cred_);
  if (!made) return Fail(made.error());
  if (!*made) return Fail(Error("backend factory returned no backend"));
  backend_ = std::move(*made);
  return backend_;
}

// Dropping the cached backend makes the next ensureBackend() build one from the new credentials. A
// run that already holds the old backend keeps it alive through its own shared_ptr.
void Worker::updateCredentials(std::string access_key, std::string secret_key, std::string session_token) {
  std::lock_guard<std::mutex> lock(backendMu_);
  cred_ = storage::Credentials{std::move(access_key), std::move(secret_key), std::move(session_token)};
  backend_.reset();
}

Status Worker::storeStatus(TransferStatus s) {
  Status st = db_->UpdateTransferStatus(transfer_.id, StatusName(s));
  // Remembers the status the database refused until a later write succeeds. If storing kPaused
  // fails, unstoredStatus() returns kPaused; after the next successful storeStatus() it returns
  // nullopt.
  unstored_.store(st ? kAllStored : static_cast<int32_t>(s));
  return st;
}

std::optional<TransferStatus> Worker::unstoredStatus() const {
  const int32_t s = unstored_.load();
  if (s == kAllStored) return std::nullopt;
  return static_cast<TransferStatus>(s);
}

void Worker::emit(Event ev) {
  if (events_) events_(std::move(ev));
}

// A cancel stays pending after it is made, so without this call a later run() would cancel itself
// at its start.
void Worker::clearPendingCancel() {
  std::lock_guard<std::mutex> lock(cancelMu_);
  cancelPending_ = false;
}

void Worker::failUnstarted(const Error& err) { failTransfer("server_error", err); }

void Worker::run(const Context& ctx) {
  auto [s, cancel_s] = Context::WithCancel(ctx);
  {
    // Publishing the cancel function and testing the pending flag under one lock closes the gap
    // between them: cancel() either finds the function and calls it, or has set the flag that is
    // read here.
    std::lock_guard<std::mutex> lock(cancelMu_);
    cancelCtx_ = cancel_s;
    hasCancelCtx_ = true;
    if (cancelPending_) cancel_s();
  }
  // Cancels the derived context on every way out of run(), early returns included.
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel_s};
  // Must come before kActive is stored, which would otherwise overwrite the status written by an
  // earlier cancel().
  if (s.Done()) return;

  const std::string& id = transfer_.id;
  setState(WorkerState::kRunning);
  if (Status st = storeStatus(TransferStatus::kActive); !st) return failTransfer("db_error", st.error());

  auto backend = ensureBackend(s);
  if (!backend) {
    log::Default()->Error("backend init failed", {{"transfer_id", id}, {"err", backend.error()}});
    return failTransfer("backend_init_failed", backend.error());
  }
  const std::optional<Direction> direction = ParseDirection(transfer_.direction);
  if (!direction) return;

  auto files = db_->GetTransferFiles(id);
  if (!files) return failTransfer("db_error", files.error());
  if (files->empty()) return failTransfer("db_error", Error("no transfer_files rows found"));

  if (*direction == Direction::kUpload && !checkUploadPlan(s, **backend, *files)) return;

  // A download's files are judged against those of every transfer of its
  // request (download_steps.cc), while this run lasts.
  std::optional<RequestFolds::Running> judged;
  if (*direction == Direction::kDownload) judged.emplace(*folds_);
  uploadRun run;
  run.backend = *backend;
  run.tr = transfer_;
  run.startTime = Clock::now();
  for (const db::TransferFile& f : *files) {
    // Files finished in an earlier run are skipped, but their bytes count as done. With files of
    // 30 and 70 bytes and the first complete, progress starts at 30.
    if (f.status == StatusName(FileStatus::kComplete)) {
      run.bytesDone += f.size_bytes;
      continue;
    }
    Status st = *direction == Direction::kUpload ? uploadFile(s, run, f) : downloadFile(s, run, f);
    if (!st) return;
  }
  if (s.Done()) return;
  // A recorded fold fails the transfer only here, after the loop, so the remaining files are still
  // worked through first.
  if (run.folded) return (void)failStep(s, "storage_error", *run.folded);
  finalizeTransfer(s, run.startTime);
}

// The completion callback runs before the status becomes complete, so a callback that fails leaves
// the transfer failed and never briefly complete.
void Worker::finalizeTransfer(const Context& ctx, Clock::time_point start) {
  const std::string& id = transfer_.id;
  if (onComplete_) {
    // A cancel that came meanwhile has posted the transfer's end: a failure
    // here (perhaps caused by it) adds nothing.
    auto manifest = completedFileManifest();
    if (!manifest) return (void)failStep(ctx, "db_error", manifest.error());
    Status st;
    try {
      st = onComplete_(*manifest);
    } catch (...) {
      st = Fail(Error("completion callback threw an exception"));
    }
    if (!st) return (void)failStep(ctx, "server_error", st.error());
  }
  log::Default()->Debug("postamble: updating transfer status to complete", {{"transfer_id", id}});
  Clock::time_point write_start = Clock::now();
  Status stored;
  {
    // A cancel that came during the completion step has the last word: its
    // "failed" is the status that stays and its event the last one.
    std::lock_guard<std::mutex> lock(cancelMu_);
    // cancel() cancels the context under this same lock. If it got there first, Done() is true
    // here and kComplete is not written over its result.
    if (ctx.Done()) return;
    stored = storeStatus(TransferStatus::kComplete);
    if (stored) setState(WorkerState::kComplete);
  }
  // Done after cancelMu_ is released, because failTransfer calls the event sink, and a sink that
  // called cancel() would deadlock on the held mutex.
  if (!stored) return failTransfer("db_error", stored.error());
  log::Default()->Debug("postamble: transfer status updated",
                        {{"transfer_id", id}, {"elapsed_ms", MillisSince(write_start)}});
  int64_t duration = MillisSince(start);
  log::Default()->Info("transfer complete",
                       {{"transfer_id", id}, {"duration_ms", duration}, {"bytes", transfer_.total_bytes}});
  emit(CompleteEvent{id, duration, transfer_.total_bytes});
}

// Reads the rows afresh, since the list run() loaded predates the status changes of this run. One
// row that is not complete or lacks a checksum fails the whole manifest, so the callback never
// gets a partial list.
Result<std::vector<CompletedFile>> Worker::completedFileManifest() {
  auto files = db_->GetTransferFiles(transfer_.id);
  if (!files) return Fail(Wrap(files.error(), "load completed upload manifest"));
  std::vector<CompletedFile> manifest;
  for (const db::TransferFile& f : *files) {
    if (f.status != StatusName(FileStatus::kComplete)) {
      return Fail(Errorf("upload manifest file {} has status {}", f.file_index, Quote(f.status)));
    }
    if (f.checksum.empty()) return Fail(Errorf("upload manifest file {} has no checksum", f.file_index));
    // A row without a name falls back to the last part of its source path: "/media/a/clip.mov"
    // gives "clip.mov".
    std::string name = f.name.empty() ? std::filesystem::path(f.src_path).filename().string() : f.name;
    manifest.push_back(CompletedFile{transfer_.id, f.file_index, name, f.checksum, f.size_bytes});
  }
  if (manifest.empty()) return Fail(Error("completed upload manifest is empty"));
  return manifest;
}

void Worker::failTransfer(std::string_view code_in, const Error& err) {
  std::string code(code_in);
  std::string message = userFacingMessage(code, err);
  // A CodedError found in err overrides both the caller's code and the message derived from it, so
  // a specific cause isn't hidden behind a general code such as "storage_error".
  if (const auto* coded = As<CodedError>(err)) {
    code = coded->code();
    message = coded->message();
  }
  const std::string& id = transfer_.id;
  log::Default()->Error("transfer failed", {{"transfer_id", id}, {"code", code}, {"err", err}});
  setState(WorkerState::kFailed);
  // A failed write is only logged, and the event still goes out. storeStatus() has kept the status
  // for unstoredStatus().
  if (Status st = storeStatus(TransferStatus::kFailed); !st) {
    log::Default()->Error("failTransfer: failed to persist status", {{"transfer_id", id}, {"err", st.error()}});
  }
  emit(FailedEvent{id, code, message});
}

// Reports a failure unless the run was cancelled. After a cancel the error is probably just its
// effect, and cancel() posts the end itself, so only the context's error is passed back. The
// result is a failure either way, so callers can return it directly.
Status Worker::failStep(const Context& s, std::string_view code, const Error& err) {
  if (s.Done()) return Fail(*s.Err());
  failTransfer(code, err);
  return Fail(err);
}

// True means the error has been handled: the transfer is paused and announced, and the caller must
// not also report it as failed.
bool Worker::checkCredError(const Error& err) {
  if (!IsCredentialError(err)) return false;
  handleCredentialError(err);
  return true;
}

// Expired credentials pause the transfer instead of failing it, which leaves room to continue
// after updateCredentials(). The event's false and 0 say that no automatic retry is coming, unlike
// the event from announceChunkRetry.
void Worker::handleCredentialError(const Error& err) {
  const std::string& id = transfer_.id;
  // Recorded before it is announced, as every end of a run is: a client that
  // lists the transfer on the event finds it paused.
  setState(WorkerState::kPaused);
  if (Status st = storeStatus(TransferStatus::kPaused); !st) {
    log::Default()->Error("handleCredentialError: failed to persist paused status",
                          {{"transfer_id", id}, {"err", st.error()}});
  }
  emit(ErrorEvent{id, "credential_expired", userFacingMessage("credential_expired", err), false, 0});
}

// Only sets a request. The dispatcher takes it up before handing out its next chunk, chunks
// already handed out run to their end, and endChunkPhase stores the status and emits the event. If
// no chunk is left to hand out, the request waits for the next dispatchChunks() call.
void Worker::pause() {
  {
    std::lock_guard<std::mutex> lock(dispatchMu_);
    pausePending_ = true;
  }
  dispatchCv_.notify_all();
}

// Stops the run's context first, then aborts the open upload, then stores and announces the end.
// It does not wait for run() to return.
void Worker::cancel(const Context& ctx) {
  const std::string& id = transfer_.id;
  log::Default()->Info("transfer cancel requested", {{"transfer_id", id}});
  {
    std::lock_guard<std::mutex> lock(cancelMu_);
    setState(WorkerState::kCancelled);
    cancelPending_ = true;
    if (hasCancelCtx_) cancelCtx_();
  }
  std::shared_ptr<storage::Backend> backend;
  {
    // The backend and the upload's identity are copied under their locks and used after release,
    // so the abort request holds up no other thread.
    std::lock_guard<std::mutex> lock(backendMu_);
    backend = backend_;
  }
  std::string upload_id, key;
  {
    std::lock_guard<std::mutex> lock(currentMu_);
    upload_id = currentUploadID_;
    key = currentKey_;
  }
  // The abort runs on a context detached from the caller's cancellation, so it is still sent if
  // the caller has gone away.
  if (backend && !upload_id.empty() && !key.empty()) {
    (void)backend->AbortUpload(Context::WithoutCancel(ctx), transfer_.bucket, key, upload_id);
  }
  if (Status st = storeStatus(TransferStatus::kFailed); !st) {
    log::Default()->Error("cancel: failed to persist status", {{"transfer_id", id}, {"err", st.error()}});
  }
  emit(FailedEvent{id, "cancelled", "transfer cancelled by user"});
}

// Runs op on each pending chunk with at most parallel_chunks at once, and returns when every task
// has ended. The result holds the finished parts in order of completion, not chunk order, or else
// the first error.
Worker::dispatchResult Worker::dispatchChunks(const Context& s, const std::vector<pendingUpload>& pending,
                                              const ChunkOp& op) {
  // A child context lets one failed chunk stop its siblings while s stays live. endChunkPhase
  // relies on this to tell a chunk failure from a cancelled transfer.
  auto [c, cancel_c] = Context::WithCancel(s);
  const int limit = options_.parallel_chunks;

  // The dispatcher hands chunks to a pool of at most `limit` tasks through
  // `jobs`; a chunk is handed over only when a task is free to take it.
  std::deque<const pendingUpload*> jobs;  // guarded by dispatchMu_
  int busy = 0;                           // guarded by dispatchMu_
  bool closing = false;                   // guarded by dispatchMu_
  std::mutex result_mu;
  std::vector<Error> errors;  // in order of arrival
  dispatchResult result;

  auto task = [&] {
    std::unique_lock<std::mutex> lk(dispatchMu_);
    for (;;) {
      dispatchCv_.wait(lk, [&] { return closing || !jobs.empty(); });
      // Reached with an empty queue only when closing is set, so chunks queued before the close
      // are still taken.
      if (jobs.empty()) return;
      const pendingUpload* p = jobs.front();
      jobs.pop_front();
      lk.unlock();
      // Preset to a failure, so an exception from op counts as a failed chunk. Letting it escape
      // would end the process, as this is a thread's top level.
      Result<storage::Part> r = Fail(Error("chunk task threw an exception"));
      try {
        r = op(c, *p);
      } catch (...) {
      }
      {
        std::lock_guard<std::mutex> g(result_mu);
        if (r) {
          result.parts.push_back(std::move(*r));
        } else {
          errors.push_back(r.error());
        }
      }
      // Comes after the error is recorded, so the real cause stands ahead of the cancellation
      // errors it sets off in other chunks.
      if (!r) cancel_c();
      lk.lock();
      // busy counts queued and running chunks alike, so it drops only when a chunk is finished.
      // With a limit of 4, the fifth chunk waits for this line.
      --busy;
      dispatchCv_.notify_all();
    }
  };

  std::vector<std::thread> pool;
  const size_t pool_size = std::min(pending.size(), static_cast<size_t>(limit));
  for (size_t i = 0; i < pool_size; ++i) pool.push_back(Spawn(task));

  {
    std::unique_lock<std::mutex> lk(dispatchMu_);
    for (const pendingUpload& p : pending) {
      c.Wait(lk, dispatchCv_, [&] { return busy < limit || pausePending_; });
      // Tested before the pause flag, so when both apply the stop wins and the pause request is
      // left unconsumed.
      if (c.Done()) break;
      if (pausePending_) {
        pausePending_ = false;
        result.paused = true;
        break;
      }
      ++busy;
      jobs.push_back(&p);
      dispatchCv_.notify_all();
    }
    closing = true;
    dispatchCv_.notify_all();
  }
  // The tasks use this function's locals by reference and point into pending, so all of them must
  // end before it returns.
  for (std::thread& t : pool) t.join();
  cancel_c();

  // Any error outranks a pause and discards the parts, so a caller never sees a failed result that
  // looks usable.
  if (!errors.empty()) {
    for (size_t i = 1; i < errors.size(); ++i) {
      log::Default()->Warn("secondary chunk error dropped", {{"transfer_id", transfer_.id}, {"err", errors[i]}});
    }
    result.err = errors.front();
    result.paused = false;
    result.parts.clear();
  }
  return result;
}

// Returns nullopt if the file may go on, otherwise the error to unwind with. The order matters:
// cancellation comes first because it makes chunks fail too, then errors, then a pause.
std::optional<Error> Worker::endChunkPhase(const Context& s, uploadRun& run, const fileRun& file,
                                           const dispatchResult& result, Direction direction,
                                           Clock::time_point dispatch_start) {
  const std::string& id = transfer_.id;
  log::Default()->Debug(
      direction == Direction::kUpload ? "chunk uploads complete" : "chunk downloads complete",
      {{"transfer_id", id}, {"file_index", file.fileIndex}, {"elapsed_ms", MillisSince(dispatch_start)}});
  if (s.Done()) return *s.Err();
  if (result.err) {
    if (checkCredError(*result.err)) {
      log::Default()->Warn(direction == Direction::kUpload ? "credential expired uploading chunk"
                                                           : "credential expired downloading chunk",
                           {{"transfer_id", id}, {"file_index", file.fileIndex}, {"err", *result.err}});
      return errTransferPaused();
    }
    return failStep(s, "storage_error", *result.err).error();
  }
  if (result.paused) {
    setState(WorkerState::kPaused);
    // A pause that can't be stored becomes a failure, so PausedEvent is sent only once the row
    // says paused.
    if (Status st = storeStatus(TransferStatus::kPaused); !st) return failStep(s, "db_error", st.error()).error();
    emit(PausedEvent{id, run.bytesDone.load()});
    return errTransferPaused();
  }
  return std::nullopt;
}

void Worker::countFinishedChunk(uploadRun& run, const fileRun& file, const db::Chunk& chunk) {
  // fetch_add returns the value before the addition, so the length is added again: 10 bytes done
  // plus a chunk of 5 reports 15. Using the returned value gives each chunk its own total even
  // when several finish together.
  int64_t done = run.bytesDone.fetch_add(chunk.byte_length) + chunk.byte_length;
  double elapsed = std::chrono::duration<double>(Clock::now() - run.startTime).count();
  double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  log::Default()->Debug("progress", {{"transfer_id", transfer_.id},
                                     {"bytes_done", done},
                                     {"bytes_total", transfer_.total_bytes},
                                     {"chunk_index", chunk.chunk_index},
                                     {"chunk_count", transfer_.chunk_count},
                                     {"file_index", file.fileIndex},
                                     {"rate", rate}});
  emit(ProgressEvent{transfer_.id, done, transfer_.total_bytes, chunk.chunk_index, transfer_.chunk_count, rate,
                     file.fileIndex, file.fileName});
}

// Only announces the retry and counts it in the database; the waiting is left to the caller.
// attempt starts at 0, hence the + 1 in the log. A failure to store the count is ignored and does
// not stop the retry.
void Worker::announceChunkRetry(const db::Chunk& chunk, int attempt, const Error& err, std::string message,
                                const char* log_message) {
  int64_t wait_ms = Backoff(attempt).count();
  log::Default()->Warn(log_message, {{"transfer_id", transfer_.id},
                                     {"chunk", chunk.chunk_index},
                                     {"attempt", attempt + 1},
                                     {"retry_in_ms", wait_ms},
                                     {"err", err}});
  emit(ErrorEvent{transfer_.id, "network_timeout", std::move(message), true, wait_ms});
  (void)db_->IncrementChunkAttempts(transfer_.id, chunk.chunk_index);
}

}  // namespace tv::transfer
