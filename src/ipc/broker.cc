#include "ipc/broker.h"

#include <mutex>
#include <utility>
#include <variant>
#include <vector>

namespace tv::ipc {

Subscription EventBroker::Subscribe() {
  auto sub = std::make_shared<Channel<SharedEvent>>(subscription_size_);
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

void EventBroker::Broadcast(std::span<const Event> events) {
  std::shared_lock<std::shared_mutex> g(mu_);
  if (subs_.empty()) return;
  std::vector<SharedEvent> out;
  out.reserve(events.size());
  for (const Event& ev : events) {
    auto payload = std::visit([](const auto& p) { return json::EncodeRaw(p); }, ev.payload);
    if (!payload) continue;
    out.push_back(std::make_shared<const OutgoingEvent>(OutgoingEvent{ev.type, std::move(*payload)}));
  }
  for (const Subscription& sub : subs_) {
    for (const SharedEvent& ev : out) sub->TrySend(ev);
  }
}

}  // namespace tv::ipc
