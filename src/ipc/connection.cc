#include "ipc/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "ipc/handler_impl.h"

namespace tv::ipc {

namespace {

// Waits until `fd` has bytes to read, its peer has gone or it has failed;
// the read that follows tells which. A reader blocked in read() on a Unix
// socket is woken, to find nothing, each time its peer takes bytes that this
// side sent, which a client reading events does for every batch; poll wakes
// only for what it asks for.
void AwaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// The cause with which a client's hang-up ends its connection scope.
const Error& ErrClientHungUp() {
  static const Error e("client hung up");
  return e;
}

}  // namespace

Connection::Connection(Handler& handler, int fd)
    : handler_(handler),
      fd_(fd),
      w_(fd),
      metadata_queue_(handler.options_.metadata_queue),
      listing_free_(handler.options_.listing_slots),
      sub_(handler.broker_->Subscribe()) {
  std::tie(conn_ctx_, conn_cancel_) = Context::WithCancel(Context());
  std::tie(client_ctx_, client_cancel_) = Context::WithCancel(conn_ctx_);
}

void Connection::Serve() {
  // Teardown on every way out, an allocation failure included.
  struct TearDownOnExit {
    Connection* c;
    ~TearDownOnExit() { c->TearDown(); }
  } teardown{this};
  if (!StartTasks()) return;
  try {
    ReadLoop();
  } catch (const std::exception& e) {
    handler_.logger_->Error("connection failed", {{"err", e.what()}});
  } catch (...) {
    handler_.logger_->Error("connection failed");
  }
}

bool Connection::StartTasks() {
  auto started = handler_.SpawnTask([this] { RunMetadataLane(); });
  if (started) {
    lane_ = std::move(*started);
    started = handler_.SpawnTask([this] { RunPusher(); });
  }
  if (!started) {
    handler_.logger_->Warn("connection refused", {{"err", started.error()}});
    return false;
  }
  pusher_ = std::move(*started);
  started = handler_.SpawnTask([this] { WatchHangUp(); });
  if (!started) {
    handler_.logger_->Warn("connection refused", {{"err", started.error()}});
    return false;
  }
  watch_ = std::move(*started);
  sub_->WriteDirectly(this);
  return true;
}

void Connection::WatchHangUp() {
  // Asking for no event, poll reports only a hang-up (the peer has closed,
  // or shut both directions) or an error: a peer that only shut its writing
  // side is still there to read its answers. The teardown's own shutdown
  // wakes it too.
  pollfd p{fd_, 0, 0};
  int n;
  while ((n = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
  }
  if (n > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) client_cancel_(ErrClientHungUp());
}

const Context& Connection::ScopeFor(std::string_view type) const {
  const Method* m = Handler::FindMethod(type);
  return m != nullptr && m->hang_up == OnHangUp::kEnd ? client_ctx_ : conn_ctx_;
}

void Connection::RunMetadataLane() {
  while (!conn_ctx_.Done()) {
    // DispatchAuthBound answers a request that throws; what is left here
    // (the queue itself failing) must not end the lane and leave the rest of
    // the queue unanswered.
    try {
      auto cmd = metadata_queue_.Receive(conn_ctx_);
      if (!cmd) break;
      handler_.DispatchAuthBound(ScopeFor(cmd->envelope.type), w_, "metadata request expired before execution", *cmd);
    } catch (const std::exception& e) {
      handler_.logger_->Error("metadata lane failed", {{"err", e.what()}});
    } catch (...) {
      handler_.logger_->Error("metadata lane failed");
    }
  }
}

void Connection::RunPusher() {
  std::vector<RunPart> batch;
  while (sub_->TakeAll(batch)) {
    if (!push_buf_.empty()) {
      // The turn came with the rest.
      (void)w_.WriteHeld(std::string_view(push_buf_).substr(rest_at_));
      w_.End();
      Written();
    }
    PushEvents(batch);
  }
}

void Connection::FrameEvents(std::span<const RunPart> parts) {
  // The messages of a batch are made and sent together, so they share one
  // time.
  push_buf_.clear();
  rest_at_ = 0;
  const int64_t ts = UnixMillisNow();
  std::string id;
  for (const RunPart& part : parts) {
    for (const SharedEvent& ev : part.events()) {
      id.clear();
      AppendNewUUID(id);
      (void)ev->AppendFrame(push_buf_, id, ts);  // an oversized message is left out
    }
  }
}

void Connection::PushEvents(std::span<const RunPart> parts) {
  if (parts.empty()) return;
  FrameEvents(parts);
  if (!push_buf_.empty()) (void)w_.WriteFramed(push_buf_);
  Written();
}

void Connection::Written() {
  // The buffer is kept for the next batch unless a large one has grown it.
  constexpr size_t kKeepCapacity = size_t{256} << 10;
  if (push_buf_.capacity() > kKeepCapacity) std::string().swap(push_buf_);
  push_buf_.clear();
  rest_at_ = 0;
}

DirectWriter::Outcome Connection::TryWrite(const RunPart& part, RunFrames& frames) {
  if (!w_.TryBegin()) return Outcome::kNotWritten;  // a reply is being written
  frames.Put(part.count, push_buf_);
  auto wrote = w_.WriteNow(push_buf_);
  if (wrote && *wrote == 0 && !push_buf_.empty()) {
    w_.End();
    Written();
    return Outcome::kNotWritten;  // the socket is full: the pusher waits for it
  }
  if (!wrote || *wrote == push_buf_.size()) {
    w_.End();  // a failed write loses the events, as the pusher's would
    Written();
    return Outcome::kWritten;
  }
  rest_at_ = *wrote;
  return Outcome::kLeftRest;  // the turn stays taken until the pusher has written the rest
}

void Connection::ReadLoop() {
  while (true) {
    Frame frame;
    AwaitReadable(fd_);
    if (!ReadFrameInto(fd_, frame)) return;  // end of stream, read failure, oversized frame
    auto decoded = DecodeEnvelope(frame.payload);
    if (!decoded) {
      // Only the envelope's own members can fail here (the payload is the
      // request type's to judge), so such a frame is not a request.
      handler_.logger_->Warn("malformed envelope", {{"err", decoded.error()}});
      continue;
    }
    if (!Route(std::move(*decoded))) return;
  }
}

bool Connection::Route(Envelope env) {
  const Method* m = Handler::FindMethod(env.type);
  const Way way = m ? m->way : Way::kInline;
  switch (way) {
    case Way::kReader:
      handler_.AnswerSummaryCancel(w_, summaries_, env, *m);
      return true;
    case Way::kSummaryStream:
      handler_.StartSearchSummary(ScopeFor(env.type), w_, summaries_, std::move(env));
      return true;
    case Way::kMetadataLane:
    case Way::kListingLane: {
      Handler::AuthSnapshot snap = handler_.authSnapshot();
      if (!snap.stable) {
        handler_.WriteError(w_, env, kErrBusy, "authentication session is changing");
      } else if (way == Way::kMetadataLane) {
        AdmitMetadata(std::move(env), snap);
      } else {
        AdmitListing(std::move(env), snap);
      }
      return true;
    }
    case Way::kInline:
      break;
  }
  handler_.SafeDispatch(ScopeFor(env.type), w_, env);
  if (env.type == "daemon.shutdown") {
    if (handler_.shutdown_) handler_.shutdown_->TrySend(ShutdownSignal{});
    return false;
  }
  return true;
}

void Connection::AdmitMetadata(Envelope env, const Handler::AuthSnapshot& snap) {
  const std::string id = env.id, type = env.type;
  AuthBoundCommand cmd{std::move(env), Clock::now() + handler_.options_.metadata_timeout, snap.generation,
                       snap.session};
  if (!metadata_queue_.TrySend(std::move(cmd))) {
    handler_.WriteError(w_, {id, type}, kErrBusy, "metadata command queue is full");
  }
}

void Connection::AdmitListing(Envelope env, const Handler::AuthSnapshot& snap) {
  auto deadline = Clock::now() + handler_.options_.listing_timeout;
  // One of the listing slots, with its count among the listing tasks that
  // the teardown waits for: given back when the last copy of the request's
  // task is gone, however the task ends, or here when it cannot be started.
  struct Slot {
    explicit Slot(Connection& c) : c(c) {}
    ~Slot() {
      if (!taken) return;
      c.listing_free_.fetch_add(1);
      c.listing_tasks_.Done();
    }
    bool Take() {
      if (c.listing_free_.fetch_sub(1) <= 0) {
        c.listing_free_.fetch_add(1);
        return false;
      }
      c.listing_tasks_.Add(1);
      taken = true;
      return true;
    }
    Connection& c;
    bool taken = false;
  };
  auto slot = std::make_shared<Slot>(*this);
  if (!slot->Take()) {
    handler_.WriteError(w_, env, kErrBusy, "listing concurrency limit reached");
    return;
  }
  auto cmd =
      std::make_shared<AuthBoundCommand>(AuthBoundCommand{std::move(env), deadline, snap.generation, snap.session});
  auto task = handler_.SpawnTask([this, cmd, slot] {
    try {
      handler_.DispatchAuthBound(ScopeFor(cmd->envelope.type), w_, "listing expired before execution", *cmd);
    } catch (...) {
    }
  });
  if (task) {
    task->detach();
    return;
  }
  slot.reset();
  handler_.logger_->Warn("listing task not started", {{"err", task.error()}});
  handler_.WriteError(w_, cmd->envelope, kErrBusy, "listing concurrency limit reached");
}

void Connection::TearDown() {
  handler_.broker_->Unsubscribe(sub_);  // ends the pusher once it has written what was queued
  conn_cancel_();
  metadata_queue_.Close();
  ::shutdown(fd_, SHUT_RDWR);  // wakes writes blocked on a client that stopped reading, and the watch
  if (watch_.joinable()) watch_.join();
  if (lane_.joinable()) lane_.join();
  if (pusher_.joinable()) pusher_.join();
  listing_tasks_.Wait();
  summaries_.Wait();
  ::close(fd_);
}

// ---- The handler's side ---------------------------------------------------

Result<std::thread> Handler::SpawnTask(std::function<void()> body) {
  if (options_.spawn) return options_.spawn(std::move(body));
  return TrySpawn(std::move(body));
}

bool Handler::StartBroker() {
  std::lock_guard<std::mutex> g(broker_start_mu_);
  if (broker_thread_.joinable()) return true;
  auto broker = SpawnTask([this] { RunBroker(); });
  if (!broker) {
    logger_->Warn("connection refused", {{"err", broker.error()}});
    return false;
  }
  broker_thread_ = std::move(*broker);
  return true;
}

void Handler::ServeConn(int fd) {
  if (!StartBroker()) {
    ::close(fd);
    return;
  }
  Connection(*this, fd).Serve();
}

}  // namespace tv::ipc
