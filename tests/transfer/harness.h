// Shared pieces of the transfer tests: an event log over the manager's event
// queue, a sleeper that records the retry schedule without waiting, backend
// factories over the fake or a real S3 server, and waits on stored status.

#ifndef TOLVENAR_TESTS_TRANSFER_HARNESS_H_
#define TOLVENAR_TESTS_TRANSFER_HARNESS_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "storage/backend.h"
#include "storage/s3_client.h"
#include "support/test_data.h"
#include "transfer/db.h"
#include "transfer/types.h"
#include "transfer/worker.h"

namespace tv::transfer::testing {

// Bytes that differ at every offset, so a misplaced chunk shows.
inline std::string Pattern(size_t n, int seed = 0) { return tv::testing::Pattern(n, seed * 7); }

// Collects the events posted on its queue.
class EventLog {
 public:
  // A sink that keeps every event, in the order posted, and never blocks
  // for longer than the log's lock.
  EventSink queue() {
    return [this](transfer::Event e) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(std::move(e));
      posted_.notify_all();
    };
  }

  std::vector<transfer::Event> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Events of one type for one transfer.
  std::vector<transfer::Event> Of(const std::string& type, const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    return ofLocked(type, id);
  }
  // Waits (at most `timeout`) until `count` events of the type for the id have been posted.
  bool WaitFor(const std::string& type, const std::string& id, size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return waitUntil([&] { return ofLocked(type, id).size() >= count; }, timeout);
  }
  // The first terminal event of the transfer ("transfer.complete" or "transfer.failed").
  bool WaitTerminal(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return WaitEnds(id, 1, timeout);
  }
  // The `count`-th terminal event of the transfer, of either kind.
  bool WaitEnds(const std::string& id, size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return waitUntil(
        [&] { return ofLocked("transfer.complete", id).size() + ofLocked("transfer.failed", id).size() >= count; },
        timeout);
  }

  static std::string Id(const transfer::Event& e) {
    return std::visit([](const auto& p) { return p.transfer_id; }, e);
  }
  // The event's name in the daemon's protocol.
  static std::string Type(const transfer::Event& e) {
    struct Name {
      const char* operator()(const ProgressEvent&) const { return "transfer.progress"; }
      const char* operator()(const PausedEvent&) const { return "transfer.paused"; }
      const char* operator()(const ErrorEvent&) const { return "transfer.error"; }
      const char* operator()(const CompletedFile&) const { return "transfer.file_complete"; }
      const char* operator()(const CompleteEvent&) const { return "transfer.complete"; }
      const char* operator()(const FailedEvent&) const { return "transfer.failed"; }
    };
    return std::visit(Name{}, e);
  }

 private:
  std::vector<transfer::Event> ofLocked(const std::string& type, const std::string& id) const {
    std::vector<transfer::Event> out;
    for (const transfer::Event& e : events_) {
      if (Type(e) == type && Id(e) == id) out.push_back(e);
    }
    return out;
  }
  // Whether `done()` (called under the lock) holds by `timeout`.
  template <class Pred>
  bool waitUntil(Pred done, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return posted_.wait_for(lock, timeout, done);
  }

  std::mutex mu_;  // guards events_
  std::condition_variable posted_;
  std::vector<transfer::Event> events_;
};

template <class T>
const T& Payload(const transfer::Event& e) {
  return std::get<T>(e);
}

// Records every retry wait and returns at once (false once the scope ended).
class RecordingSleeper {
 public:
  Sleeper AsSleeper() {
    return [this](const Context& ctx, std::chrono::milliseconds d) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        waits_.push_back(d);
      }
      return !ctx.Done();
    };
  }
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

// A factory of S3 backends for an endpoint, as the daemon builds them:
// the transfer's credentials, its region ("us-east-1" when empty), path-style.
// `wrap`, when set, decorates every backend it builds; `calls` counts builds.
inline BackendFactory S3Factory(
    std::function<std::shared_ptr<storage::Backend>(std::shared_ptr<storage::Backend>)> wrap = nullptr,
    std::shared_ptr<std::atomic<int>> calls = nullptr) {
  return [wrap, calls](const Context&, std::string_view kind, std::string_view endpoint, std::string_view region,
                       const storage::Credentials& cred) -> Result<std::shared_ptr<storage::Backend>> {
    if (calls) ++*calls;
    if (kind != "s3") return Fail(Errorf("unsupported backend type: \"{}\"", kind));
    storage::S3ClientConfig cfg{{cred.access_key, cred.secret_key, cred.session_token},
                                region.empty() ? "us-east-1" : std::string(region),
                                std::string(endpoint),
                                true};
    auto b = storage::NewS3Backend(std::make_shared<storage::S3Client>(cfg));
    return wrap ? wrap(b) : b;
  };
}

// Holds the tasks that pass it (part uploads, range reads) until it opens,
// their scope ends or `hold` has passed, and lets a test wait for them to
// arrive. With `open_at` set it opens by itself once that many tasks are held
// at the same time.
class Gate {
 public:
  explicit Gate(int open_at = 0, std::chrono::milliseconds hold = std::chrono::seconds(60))
      : open_at_(open_at), hold_(hold) {}

  void Wait(const Context& ctx) {
    auto [held, cancel] = Context::WithTimeout(ctx, hold_);
    std::unique_lock<std::mutex> lk(mu_);
    ++arrived_;
    ++held_;
    if (open_at_ > 0 && held_ >= open_at_) open_ = true;
    cv_.notify_all();
    held.Wait(lk, cv_, [&] { return open_; });
    --held_;
    cv_.notify_all();
    lk.unlock();
    cancel();
  }
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Tasks that have come to the gate so far.
  int waiting() {
    std::lock_guard<std::mutex> g(mu_);
    return arrived_;
  }
  // Waits (at most `timeout`) until `n` tasks have come to the gate.
  bool AwaitArrivals(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return arrived_ >= n; });
  }
  // Waits (at most `timeout`) until no task is held.
  bool AwaitEmpty(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return held_ == 0; });
  }

 private:
  const int open_at_;
  const std::chrono::milliseconds hold_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
  int held_ = 0;
};

// Waits until the stored status of the transfer is `status`.
inline bool WaitStatus(DB& db, const std::string& id, const std::string& status,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto t = db.GetTransfer(id);
    if (t && t->status == status) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A store over another whose transfer status writes of the statuses in
// `refused` fail, as when the store's file system has filled; every other
// operation, and every other status, goes through.
class StatusRefusingDB : public DB {
 public:
  StatusRefusingDB(DB& inner, std::set<std::string> refused) : inner_(inner), refused_(std::move(refused)) {}

  Status UpdateTransferStatus(std::string_view id, std::string_view status) override {
    if (refused_.contains(std::string(status))) return Fail(Error("database or disk is full"));
    return inner_.UpdateTransferStatus(id, status);
  }
  Status UpdateTransferStatuses(const std::vector<std::string>& ids, std::string_view status) override {
    if (refused_.contains(std::string(status))) return Fail(Error("database or disk is full"));
    return inner_.UpdateTransferStatuses(ids, status);
  }

  Result<db::Chunk> GetChunk(std::string_view t, int64_t i) override { return inner_.GetChunk(t, i); }
  Result<db::Transfer> GetTransfer(std::string_view id) override { return inner_.GetTransfer(id); }
  Result<std::vector<db::TransferFile>> GetTransferFiles(std::string_view t) override {
    return inner_.GetTransferFiles(t);
  }
  Result<std::vector<db::TransferFile>> ListGroupFiles(std::string_view g) override { return inner_.ListGroupFiles(g); }
  Status IncrementChunkAttempts(std::string_view t, int64_t i) override { return inner_.IncrementChunkAttempts(t, i); }
  Result<std::vector<db::Chunk>> ListChunks(std::string_view t) override { return inner_.ListChunks(t); }
  Result<std::vector<db::Chunk>> ListChunksByFile(std::string_view t, int64_t f) override {
    return inner_.ListChunksByFile(t, f);
  }
  Result<std::vector<db::Transfer>> ListTransfers() override { return inner_.ListTransfers(); }
  Result<std::vector<db::UnfinishedTransfer>> ListUnfinishedTransfers() override {
    return inner_.ListUnfinishedTransfers();
  }
  Result<std::vector<db::TransferProgress>> ListTransferProgress() override { return inner_.ListTransferProgress(); }
  Status MarkChunkComplete(std::string_view t, int64_t i, std::string_view etag) override {
    return inner_.MarkChunkComplete(t, i, etag);
  }
  Status UpdateFileChecksum(std::string_view t, int64_t f, std::string_view c) override {
    return inner_.UpdateFileChecksum(t, f, c);
  }
  Status UpdateFileStatus(std::string_view t, int64_t f, std::string_view s) override {
    return inner_.UpdateFileStatus(t, f, s);
  }
  Status UpdateFileUploadID(std::string_view t, int64_t f, std::string_view u) override {
    return inner_.UpdateFileUploadID(t, f, u);
  }
  Status UpdateFileObjectETag(std::string_view t, int64_t f, std::string_view e) override {
    return inner_.UpdateFileObjectETag(t, f, e);
  }
  Status UpsertChunk(const db::Chunk& c) override { return inner_.UpsertChunk(c); }
  Status UpsertTransfer(const db::Transfer& t) override { return inner_.UpsertTransfer(t); }
  Status UpsertTransferFile(const db::TransferFile& f) override { return inner_.UpsertTransferFile(f); }
  Status ReplacePlan(const db::Transfer& t, const std::vector<db::TransferFile>& f,
                     const std::vector<db::Chunk>& c) override {
    return inner_.ReplacePlan(t, f, c);
  }

 private:
  DB& inner_;
  const std::set<std::string> refused_;
};

// A backend decorator: runs `before` ahead of every UploadPart and
// DownloadPart (to slow them, count them or block them) and passes the rest on.
class HookedBackend : public storage::Backend {
 public:
  HookedBackend(std::shared_ptr<storage::Backend> inner, std::function<void(const Context&)> before)
      : inner_(std::move(inner)), before_(std::move(before)) {}
  Status AbortUpload(const Context& c, std::string_view b, std::string_view k, std::string_view u) override {
    return inner_->AbortUpload(c, b, k, u);
  }
  Status CompleteUpload(const Context& c, std::string_view b, std::string_view k, std::string_view u,
                        std::span<const storage::Part> p) override {
    return inner_->CompleteUpload(c, b, k, u, p);
  }
  Status DownloadPart(const Context& c, std::string_view b, std::string_view k, int64_t o, int64_t l,
                      const storage::RangeExpectation& e, const storage::RangeSink& s) override {
    before_(c);
    return inner_->DownloadPart(c, b, k, o, l, e, s);
  }
  Result<int64_t> GetObjectSize(const Context& c, std::string_view b, std::string_view k) override {
    return inner_->GetObjectSize(c, b, k);
  }
  Result<storage::ObjectStat> StatObject(const Context& c, std::string_view b, std::string_view k) override {
    return inner_->StatObject(c, b, k);
  }
  Result<std::vector<storage::Part>> ListParts(const Context& c, std::string_view b, std::string_view k,
                                               std::string_view u) override {
    return inner_->ListParts(c, b, k, u);
  }
  Result<std::string> StartUpload(const Context& c, std::string_view b, std::string_view k) override {
    return inner_->StartUpload(c, b, k);
  }
  Result<std::string> UploadPart(const Context& c, std::string_view b, std::string_view k, std::string_view u, int n,
                                 const http::BodySource& body, std::string_view md5) override {
    before_(c);
    return inner_->UploadPart(c, b, k, u, n, body, md5);
  }

 private:
  std::shared_ptr<storage::Backend> inner_;
  std::function<void(const Context&)> before_;
};

}  // namespace tv::transfer::testing

#endif  // TOLVENAR_TESTS_TRANSFER_HARNESS_H_
