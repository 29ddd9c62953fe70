#include "ipc/summary_stream.h"

#include <atomic>
#include <exception>
#include <memory>
#include <string>

#include "ipc/handler_impl.h"

namespace tv::ipc {

bool SummaryRequests::Start(const std::string& id, CancelFunc cancel) {
  std::lock_guard<std::mutex> g(mu_);
  if (!active_.empty()) return false;
  active_.emplace(id, std::move(cancel));
  return true;
}

void SummaryRequests::Finish(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  active_.erase(id);
}

bool SummaryRequests::Cancel(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = active_.find(id);
  if (it == active_.end()) return false;
  it->second();  // never waits
  return true;
}

namespace {

// The key of a summary stream's scope value: the release of the
// connection's summary slot, which the stream's task gives up before it
// writes its final message, so that a client that has read that message may
// start its next summary at once.
const char kSlotKey = 0;

struct SlotRelease {
  SlotRelease(SummaryRequests* summaries, std::string id) : summaries(summaries), id(std::move(id)) {}
  SummaryRequests* summaries;
  std::string id;
  std::atomic<bool> released{true};  // until the stream has the slot
  void operator()() {
    if (!released.exchange(true)) summaries->Finish(id);
  }
};

// Gives up the slot of the stream whose scope `ctx` is in, if any.
void ReleaseSlot(const Context& ctx) {
  if (auto release = std::static_pointer_cast<SlotRelease>(ctx.Value(&kSlotKey))) (*release)();
}

}  // namespace

void Handler::StartSearchSummary(const Context& conn_ctx, ConnWriter& w, SummaryRequests& summaries, Envelope env) {
  AuthSnapshot snap = authSnapshot();
  if (!snap.stable) return WriteError(w, env, kErrBusy, "authentication session is changing");
  auto [stream_ctx, cancel] = Context::WithCancel(conn_ctx);
  const std::string id = env.id;
  // The stream's hold on the connection: its summary slot (given back early,
  // before the final message, through the scope's value), its scope and its
  // count among the summary tasks that the teardown waits for. All of it is
  // given back when the last copy of the task is gone, however the task
  // ends, or here when it is refused or cannot be started.
  struct Hold {
    Hold(SummaryRequests& summaries, std::shared_ptr<SlotRelease> slot, CancelFunc cancel)
        : summaries(summaries), slot(std::move(slot)), cancel(std::move(cancel)) {
      summaries.TaskStarted();
    }
    ~Hold() {
      (*slot)();
      cancel();
      summaries.TaskDone();
    }
    SummaryRequests& summaries;
    std::shared_ptr<SlotRelease> slot;
    CancelFunc cancel;
  };
  auto release = std::make_shared<SlotRelease>(&summaries, id);
  auto hold = std::make_shared<Hold>(summaries, release, cancel);
  if (!summaries.Start(id, cancel))
    return WriteError(w, {id, "search.summary"}, kErrBusy, "a summary is already running");
  release->released = false;  // the slot is the stream's now
  Context slot_ctx = Context::WithValue(stream_ctx, &kSlotKey, release);
  auto task = SpawnTask([this, &w, hold, ctx = slot_ctx, snap, env = std::move(env)] {
    try {
      // The stream's scope ends at the first of: the connection's end, a
      // cancel request, the deadline, a sign-in change.
      AuthBoundCommand cmd{env, Clock::now() + options_.summary_timeout, snap.generation, snap.session};
      DispatchAuthBound(ctx, w, "summary expired before execution", cmd);
    } catch (const std::exception& e) {
      logger_->Error("request failed", {{"type", env.type}, {"err", e.what()}});
    } catch (...) {
      logger_->Error("request failed", {{"type", env.type}});
    }
  });
  if (task) {
    task->detach();
    return;
  }
  // No thread for the stream: refuse it, so the connection's teardown does
  // not wait for a task that never ran.
  logger_->Warn("summary task not started", {{"err", task.error()}});
  hold.reset();
  WriteError(w, {id, "search.summary"}, kErrBusy, "summary could not be started");
}

void Handler::AnswerSummaryCancel(ConnWriter& w, SummaryRequests& summaries, const Envelope& env, const Method& m) {
  auto req = json::Decode<SearchSummaryCancelPayload>(env.payload.text());
  const bool ok = req && summaries.Cancel(req->request_id);
  WriteMsg(w, env, m.reply, SearchSummaryCancelledPayload{ok});
}

void Handler::HandleSearchSummary(const Context& ctx, ConnWriter& w, const Envelope& env, const Method& m) {
  auto* exec = Find<SearchSummaryExecutor>();
  if (exec == nullptr) return WriteError(w, env, m.missing_code, m.missing_message);
  SearchSummaryPayload req;
  if (auto st = json::DecodeInto(env.payload.text(), req); !st) {
    return WriteError(w, env, kErrParse, st.error().Message());
  }
  Status st = exec->SearchSummary(ctx, req, [&](const SearchSummaryFramePayload& frame) -> Status {
    // Once the stream's scope has ended nothing more is written.
    if (auto err = ctx.Err()) return Fail(*err);
    WriteMsg(w, env, "search.summary.frame", frame);
    return {};
  });
  ReleaseSlot(ctx);  // what follows is the stream's final message
  if (!st) return WriteError(w, env, executorErrCode(st.error()), st.error().Message());
  if (ctx.Done()) return WriteError(w, env, kErrReauth, "summary session ended");
  WriteMsg(w, env, m.reply, SearchSummaryResponsePayload{true});
}

}  // namespace tv::ipc
