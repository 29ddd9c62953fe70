#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <vector>

#include "core/sync.h"
#include "ipc/handler_impl.h"
#include "ipc/summary_stream.h"

namespace tv::ipc {

void Handler::PushEvents(ConnWriter& w, std::span<const SharedEvent> events) {
  std::vector<std::string> frames;
  frames.reserve(events.size());
  for (const SharedEvent& ev : events) {
    auto text = EncodeEnvelope(Envelope{NewUUID(), ev->type, UnixMillisNow(), ev->payload});
    if (text) frames.push_back(std::move(*text));
  }
  (void)w.WriteBatch(kFrameTypeMessage, frames);
}

// ---- One connection --------------------------------------------------------

Result<std::thread> Handler::SpawnTask(std::function<void()> body) {
  if (options_.spawn) return options_.spawn(std::move(body));
  return TrySpawn(std::move(body));
}

void Handler::ServeConn(int fd) {
  {
    std::lock_guard<std::mutex> g(broker_start_mu_);
    if (!broker_thread_.joinable()) {
      auto broker = SpawnTask([this] { RunBroker(); });
      if (!broker) {
        logger_->Warn("connection refused", {{"err", broker.error()}});
        ::close(fd);
        return;
      }
      broker_thread_ = std::move(*broker);
    }
  }

  auto [conn_ctx, conn_cancel] = Context::WithCancel(Context());
  ConnWriter w(fd);
  Channel<AuthBoundCommand> metadata_queue(options_.metadata_queue);
  std::atomic<int> listing_free{options_.listing_slots};
  WaitGroup listing_tasks;
  SummaryRequests summaries;
  Subscription sub = broker_->Subscribe();
  auto [stop_ctx, stop] = Context::WithCancel(Context());
  std::thread worker, pusher;

  // Teardown, on every way out (an allocation failure included): stop the
  // pusher, end the connection scope and the lane, then wait for every task
  // that may still write before the descriptor goes.
  struct Teardown {
    std::function<void()> fn;
    ~Teardown() { fn(); }
  } teardown{[&] {
    stop();
    broker_->Unsubscribe(sub);
    conn_cancel();
    metadata_queue.Close();
    ::shutdown(fd, SHUT_RDWR);  // wakes writes blocked on a client that stopped reading
    if (worker.joinable()) worker.join();
    if (pusher.joinable()) pusher.join();
    listing_tasks.Wait();
    summaries.Wait();
    ::close(fd);
  }};

  auto started = SpawnTask([&, ctx = conn_ctx] {
    // Stops at the end of the connection scope; commands still queued then
    // are dropped unanswered (the connection is going away).
    while (!ctx.Done()) {
      auto cmd = metadata_queue.Receive(ctx);
      if (!cmd) break;
      DispatchAuthBound(ctx, w, "metadata request expired before execution", *cmd);
    }
  });
  if (started) {
    worker = std::move(*started);
    started = SpawnTask([&, ctx = stop_ctx] {
      // One wake-up takes everything already queued and writes it in one go.
      std::vector<SharedEvent> batch;
      while (auto ev = sub->Receive(ctx)) {
        batch.clear();
        batch.push_back(std::move(*ev));
        while (batch.size() < sub->Capacity()) {
          auto more = sub->TryReceive();
          if (!more) break;
          batch.push_back(std::move(*more));
        }
        PushEvents(w, batch);
      }
    });
  }
  if (!started) {
    logger_->Warn("connection refused", {{"err", started.error()}});
    return;
  }
  pusher = std::move(*started);

  try {
    ReadRequests(fd, w, conn_ctx, metadata_queue, listing_free, listing_tasks, summaries);
  } catch (const std::exception& e) {
    logger_->Error("connection failed", {{"err", e.what()}});
  } catch (...) {
    logger_->Error("connection failed");
  }
}

void Handler::ReadRequests(int fd, ConnWriter& w, const Context& conn_ctx,
                           Channel<AuthBoundCommand>& metadata_queue, std::atomic<int>& listing_free,
                           WaitGroup& listing_tasks, SummaryRequests& summaries) {
  while (true) {
    Frame frame;
    if (!ReadFrameInto(fd, frame)) break;  // end of stream, read failure, oversized frame
    auto decoded = DecodeEnvelope(frame.payload);
    if (!decoded) {
      logger_->Warn("malformed envelope", {{"err", decoded.error()}});
      continue;
    }
    Envelope env = std::move(*decoded);
    const Method* m = FindMethod(env.type);
    const Way way = m ? m->way : Way::kInline;
    if (way == Way::kReader) {
      AnswerSummaryCancel(w, summaries, env, *m);
      continue;
    }
    if (way == Way::kSummaryStream) {
      StartSearchSummary(conn_ctx, w, summaries, std::move(env));
      continue;
    }
    if (way == Way::kMetadataLane || way == Way::kListingLane) {
      AuthSnapshot snap = authSnapshot();
      if (!snap.stable) {
        WriteError(w, env.id, kErrBusy, "authentication session is changing");
        continue;
      }
      if (way == Way::kMetadataLane) {
        std::string id = env.id;
        AuthBoundCommand cmd{std::move(env), Clock::now() + options_.metadata_timeout, snap.generation, snap.session};
        if (!metadata_queue.TrySend(std::move(cmd))) {
          WriteError(w, id, kErrBusy, "metadata command queue is full");
        }
        continue;
      }
      auto deadline = Clock::now() + options_.listing_timeout;
      if (listing_free.fetch_sub(1) <= 0) {
        listing_free.fetch_add(1);
        WriteError(w, env.id, kErrBusy, "listing concurrency limit reached");
        continue;
      }
      listing_tasks.Add(1);
      std::string id = env.id;
      auto cmd = std::make_shared<AuthBoundCommand>(
          AuthBoundCommand{std::move(env), deadline, snap.generation, snap.session});
      auto task = SpawnTask([this, &w, &listing_free, &listing_tasks, ctx = conn_ctx, cmd] {
        try {
          DispatchAuthBound(ctx, w, "listing expired before execution", *cmd);
        } catch (...) {
        }
        listing_free.fetch_add(1);
        listing_tasks.Done();
      });
      if (task) {
        task->detach();
      } else {
        listing_free.fetch_add(1);
        listing_tasks.Done();
        logger_->Warn("listing task not started", {{"err", task.error()}});
        WriteError(w, id, kErrBusy, "listing concurrency limit reached");
      }
      continue;
    }
    SafeDispatch(conn_ctx, w, env);
    if (env.type == "daemon.shutdown") {
      if (shutdown_) shutdown_->TrySend(ShutdownSignal{});
      break;
    }
  }
}

}  // namespace tv::ipc
