// The event broker: fans every event out to every connected client.

#ifndef TOLVENAR_IPC_BROKER_H_
#define TOLVENAR_IPC_BROKER_H_

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ipc/messages.h"

namespace tv::ipc {

// An event on its way to the clients, encoded once and shared by every
// subscription. Each client's message around it differs only in its fresh id
// and its time, which are filled in when it is written.
class OutgoingEvent {
 public:
  // The event's type and payload encoded; fails when either cannot be (a
  // string that is not valid UTF-8, a number that is not finite).
  static Result<OutgoingEvent> Make(const Event& ev);

  // Appends the message under `id` at time `ts` (Unix milliseconds): the
  // same text as EncodeEnvelope(Envelope{id, type, ts, payload}). `id` must
  // be text that JSON writes as it is, such as a UUID.
  void AppendMessage(std::string& out, std::string_view id, int64_t ts) const;
  // Appends that message as a message frame; false, with `out` as it was,
  // when the message is over the frame limit.
  bool AppendFrame(std::string& out, std::string_view id, int64_t ts) const;
  // No less than the size of a message under an id of `id_size` characters.
  size_t MessageSize(size_t id_size) const;

 private:
  OutgoingEvent(std::string text, size_t time_at) : text_(std::move(text)), time_at_(time_at) {}

  // The envelope with an empty id and time 0; a message is this text with
  // the id put in before the id's closing quote and the time in place of the
  // 0 at time_at_.
  std::string text_;
  size_t time_at_;
};
using SharedEvent = std::shared_ptr<const OutgoingEvent>;

// A run of events offered to every subscription at once, shared by all of
// them: a queue holds the run once, not a reference to each of its events.
using SharedRun = std::shared_ptr<const std::vector<SharedEvent>>;

// The first `count` events of a run: what a queue took of it.
struct RunPart {
  SharedRun run;
  size_t count = 0;
  std::span<const SharedEvent> events() const { return {run->data(), count}; }
};

// The frames of a run's messages, made once for all the clients it is
// written to at one time: a client's frames are a copy of them with fresh ids
// put in. Not safe for concurrent use.
class RunFrames {
 public:
  explicit RunFrames(SharedRun run) : run_(std::move(run)) {}

  // Puts into `out`, which it clears first, the frames of the run's first
  // `count` events, each under a fresh UUID, all at the time of the first
  // call; a message over the frame limit is left out.
  void Put(size_t count, std::string& out);

 private:
  SharedRun run_;
  bool made_ = false;
  std::string text_;            // the frames, with every id a placeholder
  std::vector<size_t> ids_at_;  // where each event's id is in text_
  std::vector<size_t> ends_;    // where each event's frame ends in text_
  std::string id_;              // each fresh id in turn
};

// What writes a queue's events straight to its client, without waiting,
// while the client's taker is idle (see EventQueue::WriteDirectly).
class DirectWriter {
 public:
  enum class Outcome {
    kNotWritten,  // nothing went out: the events are queued for the taker
    kWritten,     // the events are gone: written, or lost to a failed write
    kLeftRest,    // some went out; the taker must write the rest first
  };
  virtual ~DirectWriter() = default;
  // Writes the messages of `part`, taken from `frames`, the frames of
  // part.run, without waiting. kLeftRest leaves the writer holding the
  // unwritten bytes for the taker, which the queue wakes.
  virtual Outcome TryWrite(const RunPart& part, RunFrames& frames) = 0;
};

// One client's queue of events, holding at most `capacity` of them. The
// broker offers a run of events in one go and the client's pusher takes all
// that are queued at one wake-up, so a run costs one lock and one wake-up on
// each side, not one per event. With a direct writer, a run offered while
// the queue is empty and its taker idle is written by the offering thread
// straight away and costs the taker no wake-up at all; only what the client
// cannot take at once is left to the taker. Safe for concurrent use.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Queues the run's events in order, as many as there is room for, without
  // waiting: those that find the queue full, or closed, are dropped. When the
  // queue is empty, its taker idle (waiting in TakeAll or not yet taking) and
  // no direct write under way, the events go to the direct writer instead,
  // on this thread and outside the queue's lock; what it does not write is
  // queued as before, ahead of anything offered meanwhile. `frames`, the
  // run's frames shared by the queues it is offered to at once, is made
  // here when none is given.
  void Offer(const SharedRun& run, RunFrames* frames = nullptr);
  // Moves every queued part of a run into `out`, oldest first, which it
  // clears first, waiting while there is none and no direct write has left
  // its rest. True also with `out` empty when a direct write left its rest,
  // which the taker writes before the parts. False, with `out` empty, once
  // the queue is closed and what it held has been taken. A taker counts as
  // busy, so that no direct write overtakes it, from the moment this returns
  // true until it calls again.
  bool TakeAll(std::vector<RunPart>& out);
  // Sets the writer that writes offered runs straight to the client, or none;
  // set it once the taker runs, and keep it alive until Close returns.
  void WriteDirectly(DirectWriter* writer);
  // Wakes the taker; later offers are dropped. Waits for a direct write under
  // way (it never waits itself) to finish.
  void Close();
  size_t Capacity() const { return capacity_; }

 private:
  // Whether the taker has anything to take, or the end to see.
  bool ReadyLocked() const { return !direct_busy_ && (closed_ || rest_left_ || !parts_.empty()); }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RunPart> parts_;
  size_t queued_ = 0;  // events in parts_ and in a direct write under way
  bool closed_ = false;
  DirectWriter* writer_ = nullptr;
  bool taker_busy_ = false;   // the taker is writing what it took
  bool direct_busy_ = false;  // a direct write is under way
  bool rest_left_ = false;    // a direct write left its rest to the taker
};

using Subscription = std::shared_ptr<EventQueue>;

class EventBroker {
 public:
  explicit EventBroker(size_t subscription_size = 64) : subscription_size_(subscription_size) {}

  // A new subscription, added to the set.
  Subscription Subscribe();
  // Removes `sub` from the set, then closes it (its reader sees the end).
  void Unsubscribe(const Subscription& sub);
  // Encodes each event once and offers the events, in order, to every
  // subscription without waiting; a full one does not get those that find it
  // full. A subscription removed meanwhile may still be offered them. An
  // event that cannot be encoded goes to no one. Each subscription is offered
  // the whole run in one go, so its reader can take the run at one wake-up.
  void Broadcast(std::span<const Event> events);
  void Broadcast(const Event& ev) { Broadcast(std::span<const Event>(&ev, 1)); }

  // Broadcast in two steps, for a caller that gathers a run while it
  // encodes: Encode appends each event, encoded once, to `run` (nothing
  // while there is no subscription; an event that cannot be encoded is left
  // out), and Offer offers the run, in order, to every subscription as
  // Broadcast does.
  void Encode(std::span<const Event> events, std::vector<SharedEvent>& run);
  void Offer(std::vector<SharedEvent> run);
  // How many events a subscription holds.
  size_t SubscriptionSize() const { return subscription_size_; }

 private:
  using Subscriptions = std::shared_ptr<const std::vector<Subscription>>;
  // The subscriptions as they stand, which an offer goes through without the
  // lock: a direct write to a client is I/O.
  Subscriptions Current();

  const size_t subscription_size_;
  std::mutex mu_;
  Subscriptions subs_ = std::make_shared<const std::vector<Subscription>>();  // replaced, never changed
};

}  // namespace tv::ipc

#endif  // TOLVENAR_IPC_BROKER_H_
