// One client connection of the handler: the reader loop that takes each
// request and runs it inline, admits it to the connection's metadata lane or
// listing lane, starts or cancels its summary stream, or stops at a
// shutdown request; the metadata lane's task; the event pusher that
// writes the broker's events to the client; and the hang-up watch, which
// ends the client scope as soon as the client has gone, so that a request
// that waits for that client alone (a sign-in waiting for the browser that
// holds the reader, a read of the platform) is cancelled then and not only
// once the reader has ended. A request that changes state runs under the
// connection scope, which only the teardown ends. While the pusher is idle, the
// broker writes a run of events straight to the client's socket instead,
// without waiting, and leaves to the pusher only what the socket would not
// take at once.
//
// Serve() runs on the server's task for the connection. It returns once the
// reader has ended and every task of the connection has finished; the
// descriptor is closed then. A connection whose tasks cannot be started is
// torn down at once, unserved.

#ifndef TOLVENAR_IPC_CONNECTION_H_
#define TOLVENAR_IPC_CONNECTION_H_

#include <atomic>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/channel.h"
#include "core/context.h"
#include "core/sync.h"
#include "ipc/broker.h"
#include "ipc/frame.h"
#include "ipc/handler.h"
#include "ipc/messages.h"
#include "ipc/summary_stream.h"

namespace tv::ipc {

class Connection : private DirectWriter {
 public:
  // Owns `fd` from here on; subscribes to the handler's broker. `handler`
  // must outlive the connection.
  Connection(Handler& handler, int fd);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves until the reader ends, then tears the connection down.
  void Serve();

 private:
  // Starts the metadata lane, the pusher and the hang-up watch; false
  // (logged) when one gets no thread.
  bool StartTasks();
  // Waits until the client has closed its end (or shut both directions) or
  // the teardown shuts the socket, and ends the client scope then (cause
  // "client hung up"). A client that only shut its writing side is served
  // on: it still reads its answers.
  void WatchHangUp();
  // The scope that a request of type `type` runs under: the client scope
  // for the types that a hang-up ends (Method::hang_up), else the
  // connection scope.
  const Context& ScopeFor(std::string_view type) const;
  // The metadata lane: runs admitted requests one by one until the
  // connection scope ends (requests still queued then are dropped
  // unanswered; the connection is going away).
  void RunMetadataLane();
  // Writes the subscription's events, everything queued at one wake-up in
  // one go, until the subscription ends; first the rest that a direct write
  // left it.
  void RunPusher();
  // Writes the events of `parts` as consecutive messages in one go, in one
  // turn of the connection's writer.
  void PushEvents(std::span<const RunPart> parts);
  // The broker's direct write: the messages of `part` as far as the socket
  // takes them now, when no other write has the turn. A rest stays in
  // push_buf_ from rest_at_ on, with the turn, for the pusher.
  Outcome TryWrite(const RunPart& part, RunFrames& frames) override;
  // Puts the events of `parts` into push_buf_ as consecutive messages, each
  // under a fresh UUID, all at one time; a message over the frame limit is
  // left out.
  void FrameEvents(std::span<const RunPart> parts);
  // Empties push_buf_ once its frames are written, or given up.
  void Written();
  // Reads and routes requests until the stream ends, a frame is refused or a
  // shutdown is asked for.
  void ReadLoop();
  // Routes one request; false when the reader must stop.
  bool Route(Envelope env);
  // Queues a request on the metadata lane, or refuses it when the queue is
  // full.
  void AdmitMetadata(Envelope env, const Handler::AuthSnapshot& snap);
  // Runs a request on a listing task of its own, or refuses it when every
  // listing slot is taken or no thread can be had.
  void AdmitListing(Envelope env, const Handler::AuthSnapshot& snap);
  // Ends the subscription (and so the pusher), the connection scope and the
  // lane, then waits for every task that may still write before the
  // descriptor goes.
  void TearDown();

  Handler& handler_;
  const int fd_;
  ConnWriter w_;
  // Ended by the teardown.
  Context conn_ctx_;
  CancelFunc conn_cancel_;
  // Within the connection scope; ended also by the hang-up watch.
  Context client_ctx_;
  CancelFunc client_cancel_;
  Channel<AuthBoundCommand> metadata_queue_;
  std::atomic<int> listing_free_;
  WaitGroup listing_tasks_;
  SummaryRequests summaries_;
  Subscription sub_;
  std::thread lane_;
  std::thread pusher_;
  std::thread watch_;
  // The frames of the pusher or of a direct write; the queue lets only one of
  // them run at a time, and hands push_buf_ over under its lock.
  std::string push_buf_;
  size_t rest_at_ = 0;  // where a direct write's rest starts in push_buf_;
                        // push_buf_ is empty between writes
};

}  // namespace tv::ipc

#endif  // TOLVENAR_IPC_CONNECTION_H_
