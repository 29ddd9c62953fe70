#include "ipc/broker.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/encoding.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "ipc/frame.h"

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

size_t OutgoingEvent::MessageSize(size_t id_size) const {
  return text_.size() + id_size + 20;  // the longest time is 20 characters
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

bool OutgoingEvent::AppendFrame(std::string& out, std::string_view id, int64_t ts) const {
  const size_t start = BeginFrame(out, kFrameTypeMessage);
  AppendMessage(out, id, ts);
  return EndFrame(out, start).has_value();
}

void RunFrames::Put(size_t count, std::string& out) {
  if (!made_) {
    // A placeholder of a UUID's length, so that every id is put in place.
    constexpr std::string_view kNoId = "00000000-0000-0000-0000-000000000000";
    const int64_t ts = UnixMillisNow();
    size_t size = 0;
    for (const SharedEvent& ev : *run_) size += kFrameHeaderSize + ev->MessageSize(kNoId.size());
    text_.reserve(size);
    ids_at_.reserve(run_->size());
    ends_.reserve(run_->size());
    for (const SharedEvent& ev : *run_) {
      const size_t start = text_.size();
      const bool kept = ev->AppendFrame(text_, kNoId, ts);  // an oversized message is left out
      ids_at_.push_back(kept ? start + kFrameHeaderSize + kBeforeId.size() : std::string::npos);
      ends_.push_back(text_.size());
    }
    made_ = true;
  }
  count = std::min(count, ends_.size());
  out.assign(text_, 0, count == 0 ? 0 : ends_[count - 1]);
  for (size_t i = 0; i < count; ++i) {
    if (ids_at_[i] == std::string::npos) continue;
    id_.clear();
    AppendNewUUID(id_);
    std::memcpy(out.data() + ids_at_[i], id_.data(), id_.size());
  }
}

void EventQueue::Offer(const SharedRun& run, RunFrames* frames) {
  RunPart part;
  DirectWriter* direct = nullptr;
  bool was_empty;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || !run || run->empty()) return;
    const size_t room = capacity_ - std::min(capacity_, queued_);
    part = RunPart{run, std::min(room, run->size())};
    if (part.count == 0) return;
    queued_ += part.count;
    if (writer_ && parts_.empty() && !taker_busy_ && !direct_busy_ && !rest_left_) {
      direct_busy_ = true;
      direct = writer_;
    } else {
      was_empty = parts_.empty();
      parts_.push_back(std::move(part));
    }
  }
  if (!direct) {
    if (was_empty) cv_.notify_all();  // the taker waits only while the queue is empty
    return;
  }
  std::optional<RunFrames> own;
  if (!frames) frames = &own.emplace(run);
  const DirectWriter::Outcome outcome = direct->TryWrite(part, *frames);
  {
    std::lock_guard<std::mutex> g(mu_);
    direct_busy_ = false;
    if (outcome == DirectWriter::Outcome::kNotWritten) {
      // Ahead of what was offered while it was tried; a closed queue still
      // hands over what it held.
      parts_.insert(parts_.begin(), std::move(part));
    } else {
      queued_ -= part.count;
      rest_left_ = outcome == DirectWriter::Outcome::kLeftRest;
    }
    if (!ReadyLocked()) return;
  }
  cv_.notify_all();  // the taker, and Close waiting for this write
}

bool EventQueue::TakeAll(std::vector<RunPart>& out) {
  out.clear();
  std::unique_lock<std::mutex> lk(mu_);
  taker_busy_ = false;
  cv_.wait(lk, [&] { return ReadyLocked(); });
  out.swap(parts_);
  queued_ = 0;
  taker_busy_ = rest_left_ || !out.empty();
  rest_left_ = false;
  return taker_busy_;
}

void EventQueue::WriteDirectly(DirectWriter* writer) {
  std::lock_guard<std::mutex> g(mu_);
  writer_ = writer;
}

void EventQueue::Close() {
  {
    std::unique_lock<std::mutex> lk(mu_);
    closed_ = true;
    cv_.wait(lk, [&] { return !direct_busy_; });
  }
  cv_.notify_all();
}

Subscription EventBroker::Subscribe() {
  auto sub = std::make_shared<EventQueue>(subscription_size_);
  std::lock_guard<std::mutex> g(mu_);
  auto subs = std::make_shared<std::vector<Subscription>>(*subs_);
  subs->push_back(sub);
  subs_ = std::move(subs);
  return sub;
}

void EventBroker::Unsubscribe(const Subscription& sub) {
  {
    std::lock_guard<std::mutex> g(mu_);
    auto subs = std::make_shared<std::vector<Subscription>>(*subs_);
    std::erase(*subs, sub);
    subs_ = std::move(subs);
  }
  sub->Close();  // after which no offer reaches it
}

EventBroker::Subscriptions EventBroker::Current() {
  std::lock_guard<std::mutex> g(mu_);
  return subs_;
}

void EventBroker::Broadcast(std::span<const Event> events) {
  std::vector<SharedEvent> run;
  Encode(events, run);
  Offer(std::move(run));
}

void EventBroker::Encode(std::span<const Event> events, std::vector<SharedEvent>& run) {
  if (Current()->empty()) return;  // no one to encode for
  run.reserve(run.size() + events.size());
  for (const Event& ev : events) {
    auto encoded = OutgoingEvent::Make(ev);
    if (encoded) run.push_back(std::make_shared<const OutgoingEvent>(std::move(*encoded)));
  }
}

void EventBroker::Offer(std::vector<SharedEvent> run) {
  if (run.empty()) return;
  const SharedRun shared = std::make_shared<const std::vector<SharedEvent>>(std::move(run));
  RunFrames frames(shared);
  const Subscriptions subs = Current();
  for (const Subscription& sub : *subs) sub->Offer(shared, &frames);
}

}  // namespace tv::ipc
