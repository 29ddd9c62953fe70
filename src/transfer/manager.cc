#include "transfer/manager.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <limits>

#include "core/log.h"
#include "core/text.h"
#include "storage/multipart.h"
#include "transfer/start_fields.h"

namespace tv::transfer {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The object key of a file: the prefix followed directly by its name.
std::string ObjectKey(const std::string& prefix, const FileSpec& f) {
  return prefix + (f.name.empty() ? std::filesystem::path(f.path).filename().string() : f.name);
}

}  // namespace

// An id held in starting_: taken under mu_ when made, given back (and the
// waiters for it woken) by Release under mu_, or by the destructor, which
// takes mu_ itself, on a way out that did not release it.
class Manager::Admission {
 public:
  Admission(Manager& m, std::string id) : m_(m), id_(std::move(id)) { m_.starting_.insert(id_); }
  ~Admission() {
    if (!held_) return;
    std::lock_guard<std::mutex> lock(m_.mu_);
    Release();
  }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  void Release() {
    m_.starting_.erase(id_);
    m_.started_.notify_all();
    held_ = false;
  }

 private:
  Manager& m_;
  const std::string id_;
  bool held_ = true;
};

Manager::Manager(DB* db, BackendFactory factory, EventSink events, ManagerOptions options)
    : db_(db),
      factory_(std::move(factory)),
      events_(std::move(events)),
      options_(std::move(options)),
      startTime_(UnixSeconds(options_.wall_clock())) {
  std::tie(root_, stop_) = Context::WithCancel(Context::Background());
}

Manager::~Manager() {
  stop_();
  runs_.Wait();
}

std::unique_ptr<Manager> NewManager(DB* db, BackendFactory factory, EventSink events, ManagerOptions options) {
  return std::make_unique<Manager>(db, std::move(factory), std::move(events), std::move(options));
}

void Manager::SetCompletionFactory(CompletionFactory factory) {
  std::lock_guard<std::mutex> lock(mu_);
  completionFactory_ = std::move(factory);
}

int64_t Manager::UptimeSeconds() const { return UnixSeconds(options_.wall_clock()) - startTime_; }

CompletionCallback Manager::completionFor(const db::Transfer& t, const CompletionFactory& factory) {
  if (t.completion_kind.empty()) return nullptr;
  if (factory) {
    if (auto cb = factory(t.completion_kind, t.id)) return cb;
  }
  return [id = t.id, kind = t.completion_kind](const std::vector<CompletedFile>&) -> Status {
    return Fail(Errorf("transfer {} requires unsupported completion kind {}", id, Quote(kind)));
  };
}

std::shared_ptr<Worker> Manager::newWorker(const db::Transfer& t, storage::Credentials cred,
                                           CompletionCallback on_complete) {
  // A transfer that no request started with others is a group of its own;
  // the keys of the two kinds never meet.
  std::shared_ptr<RequestFolds> folds =
      folds_.For(t.request_group.empty() ? "transfer " + t.id : "group " + t.request_group);
  return std::make_shared<Worker>(t, std::move(cred), db_, factory_, events_, std::move(on_complete), options_.worker,
                                  std::move(folds));
}

Result<std::shared_ptr<Worker>> Manager::findWorker(std::unique_lock<std::mutex>& lock, const std::string& id) {
  started_.wait(lock, [&] { return !starting_.contains(id); });
  if (auto it = workers_.find(id); it != workers_.end()) return it->second;
  auto r = recovered_.find(id);
  if (r == recovered_.end()) return nullptr;
  // Other calls for the id wait while its row is read; a start of it is
  // refused, as it is still recovered.
  Admission reading(*this, id);
  lock.unlock();
  auto t = db_->GetTransfer(id);
  lock.lock();
  reading.Release();
  if (!t) return Fail(Wrap(t.error(), fmt::format("transfer {}: read stored row", id)));
  auto w = newWorker(*t, storage::Credentials{}, completionFor(*t, *r->second));
  workers_.emplace(id, w);
  recovered_.erase(r);
  return w;
}

Status Manager::fillDownloadSizes(const Context& ctx, StartRequest& req) {
  bool any = std::any_of(req.files.begin(), req.files.end(), [](const FileSpec& f) { return f.size == 0; });
  if (!any) return Ok();
  auto backend = factory_(ctx, req.backend, req.endpoint, req.region, req.credentials);
  if (!backend) return Fail(Wrap(backend.error(), "create backend to resolve object sizes"));
  if (!*backend) return Fail(Error("create backend to resolve object sizes: factory returned no backend"));
  for (FileSpec& f : req.files) {
    if (f.size != 0) continue;
    const std::string key = ObjectKey(req.prefix, f);
    auto size = (*backend)->GetObjectSize(ctx, req.bucket, key);
    if (!size) return Fail(Wrap(size.error(), "get object size " + key));
    f.size = *size;
  }
  return Ok();
}

Status Manager::checkCompletion(const StartRequest& req) {
  if (static_cast<bool>(req.on_complete) != !req.completion_kind.empty()) {
    return Fail(Errorf("transfer {} must set OnComplete and CompletionKind together", req.transfer_id));
  }
  return Ok();
}

std::string ChunkSizeAdvice(int64_t chunk_len, std::span<const int64_t> sizes) {
  if (chunk_len > storage::kMaxPartSize) {
    return fmt::format("a chunk_size_mb of at most {}", storage::kMaxPartSize / kMiB);
  }
  // The advice fits every file, not only the one refused.
  int64_t fits = 0;
  for (int64_t size : sizes) {
    if (size <= storage::kMaxObjectSize) fits = std::max(fits, storage::SmallestPartSize(size));
  }
  return fmt::format("a chunk_size_mb of at least {}", (fits - 1) / kMiB + 1);
}

Status CheckPlan(const StartRequest& req, int64_t chunk_len) {
  int64_t rows = 0;
  for (size_t k = 0; k < req.files.size(); ++k) {
    const FileSpec& f = req.files[k];
    const std::string what = fmt::format("file {} ({})", k, f.path);
    TV_RETURN_IF_ERROR(storage::CheckObjectSize(what, f.size));
    if (req.direction == Direction::kUpload) {
      if (Status st = storage::CheckMultipartUpload(what, f.size, chunk_len); !st) {
        std::vector<int64_t> sizes;
        for (const FileSpec& g : req.files) sizes.push_back(g.size);
        return Fail(Errorf("{}; use {}", st.error().Message(), ChunkSizeAdvice(chunk_len, sizes)));
      }
    }
    rows += storage::PartLayout(f.size, chunk_len).Count();  // never more than kMaxTransferChunks plus one file's
    if (rows > kMaxTransferChunks) {
      return Fail(
          Errorf("{} takes the transfer past the {} chunks of one transfer at {} a chunk; "
                 "use a larger chunk_size_mb or split the transfer",
                 what, kMaxTransferChunks, storage::PartSizeText(chunk_len)));
    }
  }
  return Ok();
}

Status CheckStart(const StartRequest& req, int64_t default_chunk_len) {
  TV_RETURN_IF_ERROR(CheckStartFields(req));
  if (req.chunk_size_mb > std::numeric_limits<int64_t>::max() / kMiB) {
    return Fail(Errorf("chunk_size_mb {} is too large", req.chunk_size_mb));
  }
  for (size_t k = 0; k < req.files.size(); ++k) {
    if (req.files[k].size < 0) return Fail(Errorf("file {} has negative size", k));
  }
  return CheckPlan(req, req.chunk_size_mb >= 1 ? req.chunk_size_mb * kMiB : default_chunk_len);
}

Status Manager::checkPlan(const StartRequest& req, int64_t chunk_len) const {
  if (Status st = CheckPlan(req, chunk_len); !st) return Fail(Wrap(st.error(), "transfer " + req.transfer_id));
  return Ok();
}

Result<Manager::Plan> Manager::planStart(const StartRequest& req) const {
  const std::string& id = req.transfer_id;
  const int64_t chunk_len = req.chunk_size_mb >= 1 ? req.chunk_size_mb * kMiB : options_.default_chunk_size;
  // CheckStart held the rest of the plan to its bounds; a download's sizes
  // may have come from the store since.
  if (req.direction == Direction::kDownload) TV_RETURN_IF_ERROR(checkPlan(req, chunk_len));
  const std::string pending_file(StatusName(FileStatus::kPending));
  const std::string pending_chunk(StatusName(ChunkStatus::kPending));
  Plan plan;
  int64_t total = 0;
  for (size_t k = 0; k < req.files.size(); ++k) {
    const FileSpec& f = req.files[k];
    if (__builtin_add_overflow(total, f.size, &total)) {
      return Fail(Errorf("transfer {}: total size does not fit", id));
    }
    const auto file_index = static_cast<int64_t>(k);
    plan.files.push_back(db::TransferFile{id, file_index, f.path, f.name, f.size, "", "", pending_file, "", f.root});
    const storage::PartLayout layout(f.size, chunk_len);
    for (int64_t i = 0; i < layout.Count(); ++i) {
      plan.chunks.push_back(db::Chunk{id, static_cast<int64_t>(plan.chunks.size()), file_index, layout.Offset(i),
                                      layout.Length(i), pending_chunk, "", "", 0});
    }
  }

  db::Transfer& t = plan.transfer;
  t.id = id;
  t.status = StatusName(TransferStatus::kQueued);
  t.backend = req.backend;
  t.direction = DirectionName(req.direction);
  t.endpoint = req.endpoint;
  t.bucket = req.bucket;
  t.region = req.region;
  t.prefix = req.prefix;
  t.total_bytes = total;
  t.chunk_size = chunk_len;
  t.chunk_count = req.files.empty() ? 1 : static_cast<int64_t>(plan.chunks.size());
  t.completion_kind = req.completion_kind;
  t.request_group = req.group;
  return plan;
}

Result<Accepted> Manager::Start(const Context& ctx, StartRequest req) {
  // Errors are the manager's answers; an exception (an allocation that
  // failed) ends the start like any other failure.
  std::string id;
  try {
    // An id beyond its bound is refused by start; the message never repeats it.
    id = req.transfer_id.size() <= kMaxTransferIDBytes ? req.transfer_id : "(oversized id)";
    return start(ctx, std::move(req));
  } catch (const std::exception& e) {
    return Fail(Errorf("transfer {}: start failed: {}", id, e.what()));
  } catch (...) {
    return Fail(Errorf("transfer {}: start failed", id));
  }
}

Result<Accepted> Manager::start(const Context& ctx, StartRequest req) {
  // First of all: no field beyond its bound is reserved, planned, stored or
  // logged, and no refusal repeats one.
  if (Status st = CheckStart(req, options_.default_chunk_size); !st) {
    if (req.transfer_id.size() > kMaxTransferIDBytes) return Fail(st.error());  // it names the bound, not the id
    return Fail(Wrap(st.error(), "transfer " + req.transfer_id));
  }
  const std::string id = req.transfer_id;
  std::optional<Admission> admission;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (workers_.contains(id) || recovered_.contains(id) || starting_.contains(id)) {
      return Fail(Errorf("transfer {} already running", id));
    }
    admission.emplace(*this, id);
  }
  // Checked, sized and stored without the lock; the id stays reserved.
  auto admitted = [&]() -> Result<Plan> {
    TV_RETURN_IF_ERROR(checkCompletion(req));
    if (req.direction == Direction::kDownload) {
      // Answered with the lookup's own text; the log names whose start it
      // refused, also when no client reads the reply.
      if (Status st = fillDownloadSizes(ctx, req); !st) {
        log::Default()->Warn("transfer start refused", {{"transfer_id", id}, {"err", st.error()}});
        return Fail(st.error());
      }
    }
    TV_ASSIGN_OR_RETURN(Plan plan, planStart(req));
    TV_RETURN_IF_ERROR(db_->ReplacePlan(plan.transfer, plan.files, plan.chunks));
    return plan;
  }();

  std::optional<Unstarted> unstarted;
  Accepted accepted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    admission->Release();
    if (!admitted) return Fail(admitted.error());
    const db::Transfer& t = admitted->transfer;
    workers_[id] = newWorker(t, std::move(req.credentials), std::move(req.on_complete));
    log::Default()->Info("transfer started", {{"transfer_id", id},
                                              {"total_bytes", t.total_bytes},
                                              {"chunks", t.chunk_count},
                                              {"files", req.files.size()},
                                              {"backend", req.backend}});
    unstarted = launchOrQueue(id);
    accepted = Accepted{id, t.total_bytes, t.chunk_count};
  }
  // The start is accepted even so: its plan is stored and the failed
  // transfer can be resumed. Its client learns of the failure by the event.
  endUnstarted(unstarted);
  return accepted;
}

std::optional<Manager::Unstarted> Manager::launchOrQueue(const std::string& id) {
  if (static_cast<int>(running_.size()) < options_.max_concurrent) return launch(id);
  queue_.push_back(id);
  log::Default()->Info("transfer queued", {{"transfer_id", id}, {"queue_depth", queue_.size()}});
  return std::nullopt;
}

void Manager::endUnstarted(const std::optional<Unstarted>& run) {
  if (run) run->worker->failUnstarted(run->err);
}

std::optional<Manager::Unstarted> Manager::launch(const std::string& id) {
  std::shared_ptr<Worker> w = workers_.at(id);
  running_.insert(id);
  runs_.Add();
  std::function<void()> body = [this, w, id] {
    // The slot and the count in runs_ are given back however the run ends.
    struct Finish {
      Manager* m;
      const std::string& id;
      ~Finish() {
        try {
          m->runDone(id);
        } catch (...) {
          log::Default()->Error("transfer run not closed", {{"transfer_id", id}});
        }
        m->runs_.Done();
      }
    } finish{this, id};
    try {
      w->run(root_);
    } catch (...) {
      log::Default()->Error("transfer run threw", {{"transfer_id", id}});
    }
  };
  auto started = options_.spawn ? options_.spawn(std::move(body)) : TrySpawn(std::move(body));
  if (started) {
    started->detach();
    return std::nullopt;
  }
  // No thread for the run: the slot is free again and the transfer is to be
  // failed (by the caller, without the lock).
  running_.erase(id);
  runs_.Done();
  log::Default()->Error("transfer run not started", {{"transfer_id", id}, {"err", started.error()}});
  return Unstarted{std::move(w), Wrap(started.error(), "transfer run not started")};
}

void Manager::runDone(const std::string& id) {
  std::vector<Unstarted> unstarted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_.erase(id);
    // A resume that came while the run was ending on a pause, or after it
    // failed, starts it again.
    const WorkerState state = workers_.at(id)->state();
    const bool after_pause = rerun_.erase(id) > 0 && state == WorkerState::kPaused;
    const bool after_failure = restart_.erase(id) > 0 && state == WorkerState::kFailed;
    if ((after_pause || after_failure) && !root_.Done()) queue_.push_back(id);
    // One queued transfer starts in the freed slot; one that gets no thread
    // is failed and the next one tried, so that the queue never stalls with
    // no run left to advance it.
    while (!queue_.empty() && !root_.Done()) {
      std::string next = queue_.front();
      queue_.pop_front();
      auto it = workers_.find(next);
      if (it == workers_.end() || running_.contains(next)) continue;
      auto failed = launch(next);
      if (!failed) break;
      unstarted.push_back(std::move(*failed));
    }
  }
  for (const Unstarted& run : unstarted) endUnstarted(run);
}

Status Manager::Pause(const std::string& id) {
  std::shared_ptr<Worker> w;
  {
    std::unique_lock<std::mutex> lock(mu_);
    TV_ASSIGN_OR_RETURN(w, findWorker(lock, id));
    if (!w) return Fail(Errorf("transfer {} not found", id));
    // A resume that came while the run was under way no longer holds: the
    // run this pause ends must not be started again.
    rerun_.erase(id);
  }
  w->pause();
  log::Default()->Info("transfer paused", {{"transfer_id", id}});
  return Ok();
}

Status Manager::Resume(const Context&, const std::string& id, std::optional<storage::Credentials> credentials) {
  std::unique_lock<std::mutex> lock(mu_);
  TV_ASSIGN_OR_RETURN(std::shared_ptr<Worker> w, findWorker(lock, id));
  if (!w) {
    // Read from the store without the lock; a start or resume of the id
    // that registered a worker meanwhile wins.
    lock.unlock();
    auto t = db_->GetTransfer(id);
    if (!t) return Fail(Wrap(t.error(), fmt::format("transfer {} not found", id)));
    lock.lock();
    TV_ASSIGN_OR_RETURN(w, findWorker(lock, id));
    if (!w) {
      w = newWorker(*t, storage::Credentials{}, completionFor(*t, completionFactory_));
      workers_[id] = w;
    }
  }
  if (credentials) {
    w->updateCredentials(std::move(credentials->access_key), std::move(credentials->secret_key),
                         std::move(credentials->session_token));
  }
  log::Default()->Info("transfer resumed", {{"transfer_id", id}});
  if (running_.contains(id)) {
    // A run that has failed, and is still ending, is started again once it
    // has ended, as the resume of a failed transfer is; one still under way
    // only should it end paused.
    (w->state() == WorkerState::kFailed ? restart_ : rerun_).insert(id);
    return Ok();
  }
  if (std::find(queue_.begin(), queue_.end(), id) != queue_.end()) return Ok();
  w->clearPendingCancel();
  auto unstarted = launchOrQueue(id);
  lock.unlock();
  endUnstarted(unstarted);
  return Ok();
}

Status Manager::Cancel(const Context& ctx, const std::string& id) {
  std::shared_ptr<Worker> w;
  {
    std::unique_lock<std::mutex> lock(mu_);
    TV_ASSIGN_OR_RETURN(w, findWorker(lock, id));
    if (!w) return Fail(Errorf("transfer {} not found", id));
    queue_.erase(std::remove(queue_.begin(), queue_.end(), id), queue_.end());
    rerun_.erase(id);
    restart_.erase(id);
  }
  w->cancel(ctx);
  log::Default()->Info("transfer cancelled", {{"transfer_id", id}});
  return Ok();
}

Result<std::vector<Summary>> Manager::List() {
  // The statuses that workers made known but could not store, taken before
  // the store is read: a status write that succeeds meanwhile is then in
  // what the store returns.
  std::map<std::string, TransferStatus> unstored;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, w] : workers_) {
      if (std::optional<TransferStatus> s = w->unstoredStatus()) unstored.emplace(id, *s);
    }
  }
  TV_ASSIGN_OR_RETURN(std::vector<db::Transfer> transfers, db_->ListTransfers());
  // The progress of all transfers in two queries; should that fail, each
  // transfer's rows are read on their own (and a failure there is ignored).
  auto progress = db_->ListTransferProgress();
  std::vector<Summary> out;
  out.reserve(transfers.size());
  for (db::Transfer& t : transfers) {
    Summary s;
    auto u = unstored.find(t.id);
    s.status = u != unstored.end() ? std::string(StatusName(u->second)) : std::move(t.status);
    s.direction = std::move(t.direction);
    s.bytes_total = t.total_bytes;
    s.chunk_count = t.chunk_count;
    if (progress) {
      auto p =
          std::lower_bound(progress->begin(), progress->end(), t.id,
                           [](const db::TransferProgress& a, const std::string& id) { return a.transfer_id < id; });
      if (p != progress->end() && p->transfer_id == t.id) {
        s.bytes_done = p->bytes_done;
        s.src_paths = std::move(p->src_paths);
      }
    } else {
      if (auto chunks = db_->ListChunks(t.id)) {
        for (const db::Chunk& c : *chunks) {
          if (c.status == StatusName(ChunkStatus::kComplete)) s.bytes_done += c.byte_length;
        }
      }
      if (auto files = db_->GetTransferFiles(t.id)) {
        for (db::TransferFile& f : *files) s.src_paths.push_back(std::move(f.src_path));
      }
    }
    s.transfer_id = std::move(t.id);
    out.push_back(std::move(s));
  }
  return out;
}

Status Manager::Recover() {
  auto transfers = db_->ListUnfinishedTransfers();
  if (!transfers) return Fail(Wrap(transfers.error(), "recover: list transfers"));
  // The report of the transfers taken over goes out in one write, after the
  // lock is released.
  log::Logger::Batch report(log::Default());
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string*> taken;
  std::vector<std::string> resets;
  for (db::UnfinishedTransfer& t : *transfers) {
    const std::optional<TransferStatus> status = ParseTransferStatus(t.status);
    if (status != TransferStatus::kActive && status != TransferStatus::kQueued && status != TransferStatus::kPaused) {
      continue;
    }
    if (workers_.contains(t.id) || recovered_.contains(t.id)) continue;  // already carried by this run
    if (status != TransferStatus::kPaused) resets.push_back(t.id);
    taken.push_back(&t.id);
  }
  // All resets in one commit. Should that fail, row by row, so that a row
  // that cannot be written costs only its own transfer.
  std::set<std::string> not_reset;
  const std::string_view paused = StatusName(TransferStatus::kPaused);
  if (!resets.empty() && !db_->UpdateTransferStatuses(resets, paused)) {
    for (const std::string& id : resets) {
      if (Status st = db_->UpdateTransferStatus(id, paused); !st) {
        log::Default()->Warn("recover: failed to reset status", {{"transfer_id", id}, {"err", st.error()}});
        not_reset.insert(id);
      }
    }
  }
  const auto factory = std::make_shared<const CompletionFactory>(completionFactory_);
  for (std::string* id : taken) {
    if (not_reset.contains(*id)) continue;
    report.Info("recover: transfer registered as paused", {{"transfer_id", *id}});
    recovered_.try_emplace(std::move(*id), factory);
  }
  return Ok();
}

}  // namespace tv::transfer
