#include "ipc/broker.h"

#include <mutex>

namespace tv::ipc {

Subscription EventBroker::Subscribe() {
  auto sub = std::make_shared<Channel<Event>>(subscription_size_);
  std::unique_lock<std::shared_mutex> g(mu_);
  subs_.insert(sub);
  return sub;
}

void EventBroker::Unsubscribe(const Subscription& sub) {
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    subs_.erase(sub);
  }
  sub->Close();
}

void EventBroker::Broadcast(const Event& ev) {
  std::shared_lock<std::shared_mutex> g(mu_);
  for (const Subscription& sub : subs_) sub->TrySend(ev);
}

}  // namespace tv::ipc
