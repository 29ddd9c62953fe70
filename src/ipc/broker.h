// The event broker: fans every event out to every connected client.

#ifndef TOLVENAR_IPC_BROKER_H_
#define TOLVENAR_IPC_BROKER_H_

#include <cstddef>
#include <memory>
#include <set>
#include <shared_mutex>

#include "core/channel.h"
#include "ipc/messages.h"

namespace tv::ipc {

// One client's queue of events.
using Subscription = std::shared_ptr<Channel<Event>>;

class EventBroker {
 public:
  explicit EventBroker(size_t subscription_size = 64) : subscription_size_(subscription_size) {}

  // A new subscription, added to the set.
  Subscription Subscribe();
  // Removes `sub` from the set, then closes it (its reader sees the end).
  void Unsubscribe(const Subscription& sub);
  // Offers `ev` to every subscription without waiting; a full one does not
  // get it.
  void Broadcast(const Event& ev);

 private:
  const size_t subscription_size_;
  std::shared_mutex mu_;
  std::set<Subscription> subs_;
};

}  // namespace tv::ipc

#endif  // TOLVENAR_IPC_BROKER_H_
