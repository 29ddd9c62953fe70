// The daemon's transfer manager.
//
// Manager admits transfers (checks the request, fills in missing download
// sizes, plans the chunks and stores the transfer with its files and chunks
// in one transaction), gives each transfer one Worker, runs at most four
// workers at once and keeps the others in a first-in-first-out queue. It
// relays pause, resume and cancel to the workers, lists the stored transfers
// with their progress and takes over the transfers of an earlier daemon run
// after a crash or restart. It posts no events itself: the workers post on
// the event sink it hands them. The workers of the transfers of one request
// (StartRequest::group) share one record of the files their downloads hold
// (transfer/request_folds.h).
//
// All operations are safe to call from any number of threads; one lock
// guards the worker table, the queue and the running set. It is held only
// around that state, never across the store or the object store: a start
// checks, sizes and stores its plan without it and takes it to admit.
//
// The workers of transfers taken over by Recover are built on first use
// (pause, resume, cancel), from their row read then, so that start-up over a
// large store keeps no more of a transfer than its id.

#ifndef TOLVENAR_TRANSFER_MANAGER_H_
#define TOLVENAR_TRANSFER_MANAGER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"
#include "storage/backend.h"
#include "transfer/db.h"
#include "transfer/request_folds.h"
#include "transfer/types.h"
#include "transfer/worker.h"

namespace tv::transfer {

// Rebuilds the completion callback of a stored transfer from its completion
// kind and id; an empty function when the kind is unknown.
using CompletionFactory = std::function<CompletionCallback(const std::string& kind, const std::string& transfer_id)>;

inline constexpr int64_t kDefaultChunkSize = 64LL * 1024 * 1024;

// The most chunk rows one transfer may have. A start is held to it before
// its plan is built, so that no declared size makes the manager build or
// store rows in proportion to it; the largest object at the default chunk
// length has 81,920.
inline constexpr int64_t kMaxTransferChunks = 1000000;

// Holds the plan of `req` in chunks of `chunk_len` bytes (> 0) to the object
// store's bounds and to this engine's, before anything of it is built or
// sent: every file to storage::CheckObjectSize, every upload file to
// storage::CheckMultipartUpload (the refusal ends "; use a chunk_size_mb of
// at least <n>", the smallest with which every upload file of the plan
// keeps those bounds, never below the smallest part), and the whole plan to
// kMaxTransferChunks rows ("... takes the transfer past the 1000000 chunks
// of one transfer at <len> a chunk; use a larger chunk_size_mb or split the
// transfer"). Files are named "file <k> (<path>)".
Status CheckPlan(const StartRequest& req, int64_t chunk_len);

// What CheckPlan advises for upload files of these sizes that chunks of
// `chunk_len` bytes cannot send: "a chunk_size_mb of at most <n>" when the
// chunks are above the largest part, else "a chunk_size_mb of at least
// <n>", the smallest with which every one of them keeps the store's bounds.
std::string ChunkSizeAdvice(int64_t chunk_len, std::span<const int64_t> sizes);

// Holds `req` to every bound that Manager::Start holds a start to, before
// anything of it is reserved, planned, stored or sent: its fields to
// CheckStartFields, its chunk_size_mb to a chunk length that fits in bytes
// (`default_chunk_len` when it names none), its file sizes to 0 or more and
// its plan to CheckPlan. A download file of size 0 passes here as one
// chunk; Start holds it to the plan's bounds again once the store has given
// its size. No refusal names the transfer: Start puts "transfer <id>: "
// before each but that of the id itself. The daemon's asset uploads hold
// their start to it before they ask the platform for anything, with what
// they know then: without the session's prefix, each name alone is held to
// the bound of an object key.
Status CheckStart(const StartRequest& req, int64_t default_chunk_len);

// Knobs for tests and benchmarks; the defaults are the daemon's.
struct ManagerOptions {
  int max_concurrent = 4;
  // Chunk length when a start gives no chunk_size_mb.
  int64_t default_chunk_size = kDefaultChunkSize;
  WorkerOptions worker;
  // The wall clock that UptimeSeconds reads; safe to call from any thread.
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
  // Starts the thread of each run. Null: TrySpawn. Tests inject failures.
  std::function<Result<std::thread>(std::function<void()>)> spawn;
};

class Manager {
 public:
  // Use NewManager.
  Manager(DB* db, BackendFactory factory, EventSink events, ManagerOptions options);
  // Stops every run under way (their scopes end, nothing is stored for
  // them) and waits for them. The daemon never destroys its manager.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replaces the completion factory; only callbacks built afterwards use it.
  void SetCompletionFactory(CompletionFactory factory);

  // Admits a transfer and starts or queues its worker. Refused, before
  // anything else, by CheckStart (after "transfer <id>: "): a field beyond
  // the bounds of CheckStartFields (transfer/start_fields.h), a local path
  // with a NUL byte among them, a negative file size or a chunk size that
  // does not fit, and a plan beyond the object store's bounds or this
  // manager's (CheckPlan): a file above storage::kMaxObjectSize, an upload
  // file of more than storage::kMaxUploadParts chunks or of several chunks
  // shorter than storage::MinPartSize() (the refusal names the chunk_size_mb
  // that would do), more than kMaxTransferChunks chunks in all. Then: an id
  // this run already holds or is admitting ("transfer <id> already
  // running"), a callback without a kind or the reverse. Download files of
  // size 0 get their size from the store (bounded by `ctx`) and are then
  // held to the plan's bounds again; a failed lookup is answered "get object
  // size <key>: %w" (the transfer is named in the log, not the answer). A start that reuses the id of a stored
  // transfer replaces its whole plan. Pause, resume and cancel of the id
  // wait for the admission, which ends on every way out (an exception
  // becomes the start's error); other transfers are not held up by it.
  Result<Accepted> Start(const Context& ctx, StartRequest req);

  // Hands one pause request to the transfer's worker ("transfer <id> not
  // found" for an id this run does not hold). It overrules a resume that
  // came while the transfer was running: the paused run is not started again.
  Status Pause(const std::string& id);

  // Starts or queues the transfer again, rebuilding its worker from the
  // store when this run does not hold it. New credentials replace the old
  // ones and drop the cached backend. A transfer that is running or queued
  // is not started a second time: it only takes the credentials.
  Status Resume(const Context& ctx, const std::string& id, std::optional<storage::Credentials> credentials);

  // Cancels the transfer (see Worker::cancel: the abort of its open upload
  // runs to its end whatever becomes of `ctx`) and takes it out of the queue.
  Status Cancel(const Context& ctx, const std::string& id);

  // Every stored transfer with its progress, in creation order. A transfer
  // whose worker made a status known that the store refused (a failure or a
  // pause announced while its file system was full) is shown with that
  // status, as its events told, not with the stale stored one.
  Result<std::vector<Summary>> List();

  // Takes over the transfers of an earlier run: every "active", "queued" or
  // "paused" one is stored as "paused" and registered without credentials;
  // nothing is started. The status resets are one store transaction; should
  // that fail, they are retried one by one and a transfer whose reset fails
  // is logged and not taken over.
  Status Recover();

  // Whole Unix seconds now minus those at creation, by options.wall_clock: it
  // steps when the clock's second changes.
  int64_t UptimeSeconds() const;

 private:
  class Admission;

  Result<Accepted> start(const Context& ctx, StartRequest req);
  static CompletionCallback completionFor(const db::Transfer& t, const CompletionFactory& factory);
  // The worker this run holds for `id`; null when there is none. Waits
  // (releasing `lock` on mu_) while a start of the id is being admitted. The
  // worker of a recovered transfer is built now, from its row read without
  // the lock; a failed read leaves it recovered and is returned.
  Result<std::shared_ptr<Worker>> findWorker(std::unique_lock<std::mutex>& lock, const std::string& id);
  // Under mu_.
  std::shared_ptr<Worker> newWorker(const db::Transfer& t, storage::Credentials cred, CompletionCallback on_complete);
  // A run that got no thread: its worker and why. The caller, without mu_,
  // ends the transfer with failUnstarted(), so that a start, resume or
  // queued transfer that cannot run is failed instead of left waiting.
  struct Unstarted {
    std::shared_ptr<Worker> worker;
    Error err;
  };
  std::optional<Unstarted> launchOrQueue(const std::string& id);  // under mu_
  std::optional<Unstarted> launch(const std::string& id);         // under mu_
  static void endUnstarted(const std::optional<Unstarted>& run);
  void runDone(const std::string& id);
  // The check of a start that is no bound: a callback goes with its kind.
  static Status checkCompletion(const StartRequest& req);
  Status fillDownloadSizes(const Context& ctx, StartRequest& req);
  // Holds the plan to the bounds of Start before anything of it is built.
  Status checkPlan(const StartRequest& req, int64_t chunk_len) const;
  // The plan's rows; "transfer <id>: total size does not fit" when it overflows.
  struct Plan {
    db::Transfer transfer;
    std::vector<db::TransferFile> files;
    std::vector<db::Chunk> chunks;
  };
  Result<Plan> planStart(const StartRequest& req) const;

  DB* const db_;
  const BackendFactory factory_;
  const EventSink events_;
  const ManagerOptions options_;
  const int64_t startTime_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Worker>> workers_;
  // Ids taken over by Recover whose worker is not built yet, with the
  // completion factory installed at the time; moved to workers_ on first use.
  std::map<std::string, std::shared_ptr<const CompletionFactory>> recovered_;
  std::deque<std::string> queue_;
  std::set<std::string> running_;    // ids whose run is under way; its size is the slot count
  std::set<std::string> rerun_;      // running ids resumed meanwhile (and not paused or cancelled since):
                                     // run again if the run ends paused
  std::set<std::string> restart_;    // running ids resumed after their run failed: run again when it ends
  std::set<std::string> starting_;   // ids whose start is being checked, sized and stored, or
                                     // whose recovered row is being read
  std::condition_variable started_;  // signalled when an id leaves starting_
  CompletionFactory completionFactory_;
  // The record each group of transfers shares (its request's, or the
  // transfer's own), kept as long as its workers are.
  RequestFoldsByGroup folds_;

  // The scope of every run: ended only by the destructor.
  Context root_;
  CancelFunc stop_;
  WaitGroup runs_;
};

// A manager over the store (not owned; must outlive it), the backend factory
// and the sink of its workers' events, with no transfer yet.
std::unique_ptr<Manager> NewManager(DB* db, BackendFactory factory, EventSink events, ManagerOptions options = {});

}  // namespace tv::transfer

#endif  // TOLVENAR_TRANSFER_MANAGER_H_
