#include "ipc/broker.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "core/text.h"

namespace tv::ipc {

namespace {

// The envelope's text before its id, and around its time when that is 0.
constexpr std::string_view kBeforeId = R"({"id":")";
constexpr std::string_view kBeforeTime = R"(,"ts":)";
constexpr std::string_view kAroundZeroTime = R"(,"ts":0,"payload":)";

// Whether the writer puts `type` between quotes as it is, as it does every
// event type of the daemon.
bool QuotesAsItIs(std::string_view type) { return std::all_of(type.begin(), type.end(), IsPlainQuotable); }

}  // namespace

Result<OutgoingEvent> OutgoingEvent::Make(const Event& ev) {
  TV_ASSIGN_OR_RETURN(json::Raw payload, std::visit([](const auto& p) { return json::EncodeRaw(p); }, ev.payload));
  if (!payload.empty() && QuotesAsItIs(ev.type)) {
    // The envelope writer's text, put together without a second writer: the
    // type needs no escapes and the payload is written as it is.
    constexpr std::string_view kAfterId = R"(","type":")";
    std::string text;
    text.reserve(kBeforeId.size() + kAfterId.size() + ev.type.size() + 1 + kAroundZeroTime.size() +
                 payload.text().size() + 1);
    text.append(kBeforeId).append(kAfterId).append(ev.type).append(1, '"');
    const size_t time_at = text.size() + kBeforeTime.size();
    text.append(kAroundZeroTime).append(payload.text()).append(1, '}');
    return OutgoingEvent(std::move(text), time_at);
  }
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
  return OutgoingEvent(std::move(text), time_at);
}

void OutgoingEvent::AppendMessage(std::string& out, std::string_view id, int64_t ts) const {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, ts).ptr;
  const std::string_view text = text_;
  out.append(text.substr(0, kBeforeId.size()));
  out.append(id);
  out.append(text.substr(kBeforeId.size(), time_at_ - kBeforeId.size()));
  out.append(digits, end);
  out.append(text.substr(time_at_ + 1));  // after the 0
}

void EventQueue::Offer(const SharedRun& run) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || !run || run->empty()) return;
    const size_t room = capacity_ - std::min(capacity_, queued_);
    const size_t count = std::min(room, run->size());
    if (count == 0) return;
    was_empty = parts_.empty();
    parts_.push_back(RunPart{run, count});
    queued_ += count;
  }
  if (was_empty) cv_.notify_one();  // the taker waits only while the queue is empty
}

bool EventQueue::TakeAll(std::vector<RunPart>& out) {
  out.clear();
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !parts_.empty(); });
  out.swap(parts_);
  queued_ = 0;
  return !out.empty();
}

void EventQueue::Close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

Subscription EventBroker::Subscribe() {
  auto sub = std::make_shared<EventQueue>(subscription_size_);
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
  std::vector<SharedEvent> run;
  Encode(events, run);
  Offer(std::move(run));
}

void EventBroker::Encode(std::span<const Event> events, std::vector<SharedEvent>& run) {
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    if (subs_.empty()) return;  // no one to encode for
  }
  run.reserve(run.size() + events.size());
  for (const Event& ev : events) {
    auto encoded = OutgoingEvent::Make(ev);
    if (encoded) run.push_back(std::make_shared<const OutgoingEvent>(std::move(*encoded)));
  }
}

void EventBroker::Offer(std::vector<SharedEvent> run) {
  if (run.empty()) return;
  const SharedRun shared = std::make_shared<const std::vector<SharedEvent>>(std::move(run));
  std::shared_lock<std::shared_mutex> g(mu_);
  for (const Subscription& sub : subs_) sub->Offer(shared);
}

}  // namespace tv::ipc
