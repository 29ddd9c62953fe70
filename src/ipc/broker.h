// The event broker: fans every event out to every connected client.

#ifndef TOLVENAR_IPC_BROKER_H_
#define TOLVENAR_IPC_BROKER_H_

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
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

// One client's queue of events, holding at most `capacity` of them. The
// broker offers a run of events in one go and the client's pusher takes all
// that are queued at one wake-up, so a run costs one lock and one wake-up on
// each side, not one per event. Safe for concurrent use.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Queues the run's events in order, as many as there is room for, without
  // waiting: those that find the queue full, or closed, are dropped.
  void Offer(const SharedRun& run);
  // Moves every queued part of a run into `out`, oldest first, which it
  // clears first, waiting while there is none. False, with `out` empty, once
  // the queue is closed and what it held has been taken.
  bool TakeAll(std::vector<RunPart>& out);
  // Wakes the taker; later offers are dropped.
  void Close();
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RunPart> parts_;
  size_t queued_ = 0;  // events in parts_
  bool closed_ = false;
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
  // full. An event that cannot be encoded goes to no one. Each subscription
  // is offered the whole run in one go, so its reader can take the run at
  // one wake-up.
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
  const size_t subscription_size_;
  std::shared_mutex mu_;
  std::set<Subscription> subs_;
};

}  // namespace tv::ipc

#endif  // TOLVENAR_IPC_BROKER_H_
