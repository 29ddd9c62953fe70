#include "ipc/broker.h"

#include <charconv>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

namespace tv::ipc {

namespace {

// The envelope's text before its id, and around its time when that is 0.
constexpr std::string_view kBeforeId = R"({"id":")";
constexpr std::string_view kBeforeTime = R"(,"ts":)";
constexpr std::string_view kAroundZeroTime = R"(,"ts":0,"payload":)";

}  // namespace

Result<OutgoingEvent> OutgoingEvent::Make(const Event& ev) {
  TV_ASSIGN_OR_RETURN(json::Raw payload, std::visit([](const auto& p) { return json::EncodeRaw(p); }, ev.payload));
  // The pieces are cut from the envelope's own encoding with an empty id and
  // time 0, so the messages keep its keys, order and escapes. The cut is
  // unambiguous: inside the encoded type every quote is escaped, so the
  // first `,"ts":0,"payload":` is the envelope's own.
  TV_ASSIGN_OR_RETURN(std::string text, EncodeEnvelope(Envelope{"", ev.type, 0, std::move(payload)}));
  const size_t at = text.find(kAroundZeroTime);
  if (!text.starts_with(kBeforeId) || at == std::string::npos) {
    return Fail(Error("event envelope is not of the expected form"));
  }
  const size_t time_at = at + kBeforeTime.size();
  return OutgoingEvent(text.substr(kBeforeId.size(), time_at - kBeforeId.size()), text.substr(time_at + 1));
}

void OutgoingEvent::AppendMessage(std::string& out, std::string_view id, int64_t ts) const {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, ts).ptr;
  out.append(kBeforeId);
  out.append(id);
  out.append(head_);
  out.append(digits, end);
  out.append(tail_);
}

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
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    if (subs_.empty()) return;  // no one to encode for
  }
  std::vector<SharedEvent> out;
  out.reserve(events.size());
  for (const Event& ev : events) {
    auto encoded = OutgoingEvent::Make(ev);
    if (encoded) out.push_back(std::make_shared<const OutgoingEvent>(std::move(*encoded)));
  }
  std::shared_lock<std::shared_mutex> g(mu_);
  for (const Subscription& sub : subs_) {
    for (const SharedEvent& ev : out) sub->TrySend(ev);
  }
}

}  // namespace tv::ipc
