// The event broker: fans every event out to every connected client.

#ifndef TOLVENAR_IPC_BROKER_H_
#define TOLVENAR_IPC_BROKER_H_

#include <cstddef>
#include <memory>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>

#include "core/channel.h"
#include "core/json.h"
#include "ipc/messages.h"

namespace tv::ipc {

// An event on its way to the clients: its payload is encoded once and the
// one copy is shared by every subscription; each client's message around it
// (fresh id, time) is made when it is written.
struct OutgoingEvent {
  std::string type;
  json::Raw payload;
};
using SharedEvent = std::shared_ptr<const OutgoingEvent>;

// One client's queue of events.
using Subscription = std::shared_ptr<Channel<SharedEvent>>;

class EventBroker {
 public:
  explicit EventBroker(size_t subscription_size = 64) : subscription_size_(subscription_size) {}

  // A new subscription, added to the set.
  Subscription Subscribe();
  // Removes `sub` from the set, then closes it (its reader sees the end).
  void Unsubscribe(const Subscription& sub);
  // Encodes the payload of each event once and offers the events, in order,
  // to every subscription without waiting; a full one does not get those
  // that find it full. An event whose payload cannot be encoded goes to no
  // one. A subscription is offered the whole run before the next one, so its
  // reader can take the run at one wake-up.
  void Broadcast(std::span<const Event> events);
  void Broadcast(const Event& ev) { Broadcast(std::span<const Event>(&ev, 1)); }

 private:
  const size_t subscription_size_;
  std::shared_mutex mu_;
  std::set<Subscription> subs_;
};

}  // namespace tv::ipc

#endif  // TOLVENAR_IPC_BROKER_H_
