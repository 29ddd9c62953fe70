/*
 * Follows events from their one-time encoding to the frames that several clients receive. Numbered
 * and AsRun build runs of shared, encoded events, which the queue tests push in with Offer and
 * read back with TakeAll; FakeDirectWriter stands for the write that bypasses a waiting taker.
 * Encoded messages are compared byte for byte with EnvelopeText, the slower path through the
 * envelope writer. Queues are compared by shared pointer, so a test passes only if the very
 * objects offered come out, in order. A direct writer is installed before the first Offer, and
 * Close comes before any TakeAll that is meant to report the end.
 */
#include "ipc/broker.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/json.h"
#include "ipc/frame.h"
#include "ipc/messages.h"

namespace tv::ipc {
namespace {

// Strings that the writer must escape or pass through as UTF-8, and one that
// looks like the envelope's own keys.
const std::vector<std::string> kTexts = {
    "plain",
    "quote \" backslash \\ slash / tab \t newline \n nul-ish \x01 \x1f del \x7f",
    "na\xc3\xafve \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xf0\x9f\x8e\x89 \xe2\x80\xa8 end",
    R"(","ts":0,"payload":{"x":1}})",
    "",
};

// Every kind of event payload, its string fields set to `text`: each record
// is read from one object that holds every field any of them has.
template <size_t... I>
std::vector<EventPayload> EveryPayload(const std::string& text, std::index_sequence<I...>) {
  // Numbers are picked to differ from a field's default where possible; 1 << 40 does not fit in 32
  // bits, so a narrowed byte count would show up in the text.
  nlohmann::json fields = {{"bytes_done", 7}, {"bytes_total", -1}, {"chunk_index", 3}, {"chunk_count", 9},
                           {"rate_bps", 1.5e7}, {"file_index", 2}, {"retrying", true}, {"retry_in_ms", 250},
                           {"duration_ms", 12}, {"files_done", 1}, {"files_total", 4}, {"downloaded", 5},
                           {"relocated", 6}, {"failed", 0}, {"skipped_external", 1}, {"skipped_unverified", 2},
                           {"conflicts", 3}, {"pruned", 4}, {"bytes_downloaded", int64_t{1} << 40},
                           {"elapsed_ms", 99}};
  for (const char* key : {"transfer_id", "file_name", "checksum", "code", "message", "asset_id", "content_id",
                          "dest_dir", "sync_id", "entry_id", "path"}) {
    fields[key] = text;
  }
  const std::string doc = fields.dump();
  std::vector<EventPayload> out;
  // The index is a template argument because each alternative decodes to a different type. The
  // fold below runs left to right, so on success the payload at position N is alternative N.
  auto add = [&]<size_t N>() {
    auto p = json::Decode<std::variant_alternative_t<N, EventPayload>>(doc);
    EXPECT_TRUE(p) << "alternative " << N;
    // A failed decode adds nothing, which leaves the result shorter than the variant; the caller's
    // size check relies on that.
    if (p) out.emplace_back(std::in_place_index<N>, std::move(*p));
  };
  (add.template operator()<I>(), ...);
  return out;
}

// The indices come from the variant's own size, so an alternative added to EventPayload is tried
// without a change here.
std::vector<EventPayload> EveryPayload(const std::string& text) {
  return EveryPayload(text, std::make_index_sequence<std::variant_size_v<EventPayload>>{});
}

// The message as the envelope writer makes it.
std::string EnvelopeText(const Event& ev, const std::string& id, int64_t ts) {
  // Expects an event that can be encoded, since the payload is dereferenced below; the caller has
  // already had OutgoingEvent::Make accept the same event.
  auto payload = std::visit([](const auto& p) { return json::EncodeRaw(p); }, ev.payload);
  EXPECT_TRUE(payload);
  auto text = EncodeEnvelope(Envelope{id, ev.type, ts, *payload});
  EXPECT_TRUE(text);
  return text.value_or("");
}

TEST(OutgoingEventTest, MessagesAreTheEnvelopeWritersTextForEveryKindOfEvent) {
  // The last two types need escaping: one holds a quote, a backslash and a newline, the other
  // would close the type string and forge the next keys if it were copied as it stands.
  const std::vector<std::string> types = {"transfer.progress", "collection.sync_complete", "t\xc3\xa9st \"\\ \n",
                                          R"(x","ts":0,"payload":)"};
  // The smallest value gives the longest text, a sign and 19 digits, and so tests the room kept
  // for the time.
  const int64_t times[] = {0, 1700000000123, -1, std::numeric_limits<int64_t>::max(),
                           std::numeric_limits<int64_t>::min()};
  const std::string uuid = NewUUID();
  for (const std::string& text : kTexts) {
    const std::vector<EventPayload> payloads = EveryPayload(text);
    ASSERT_EQ(payloads.size(), std::variant_size_v<EventPayload>);
    for (const EventPayload& payload : payloads) {
      for (const std::string& type : types) {
        const Event ev{type, payload};
        // One encoding serves all five times below: id and time are supplied at AppendMessage, not
        // at Make.
        auto out = OutgoingEvent::Make(ev);
        ASSERT_TRUE(out) << out.error().Message();
        for (int64_t ts : times) {
          // The five characters of "kept|" must survive, which shows that the message is appended
          // and does not replace the buffer. The same five are skipped before decoding.
          std::string got = "kept|";
          out->AppendMessage(got, uuid, ts);
          ASSERT_EQ(got, "kept|" + EnvelopeText(ev, uuid, ts)) << "payload " << payload.index() << ", type " << type;
          // And a client reads back what was sent.
          auto env = DecodeEnvelope(std::string_view(got).substr(5));
          ASSERT_TRUE(env);
          EXPECT_EQ(env->id, uuid);
          EXPECT_EQ(env->type, type);
          // Exact at both ends of int64_t, so the time cannot have passed through a double, which
          // has 53 bits of precision.
          EXPECT_EQ(env->ts, ts);
        }
      }
    }
  }
}

// Three separate causes: a byte that never occurs in UTF-8 inside the payload, a lead byte without
// its continuation in the type, and NaN, for which JSON has no number.
TEST(OutgoingEventTest, AnEventThatCannotBeEncodedFailsWithoutThrowing) {
  TransferProgressPayload nan;
  nan.rate_bps = std::numeric_limits<double>::quiet_NaN();
  const Event cases[] = {
      {"transfer.progress", TransferProgressPayload{"t", 0, 0, 0, 0, 0, 0, "bad \xff utf-8"}},
      {"bad \xc3 type", TransferPausedPayload{"t", 1}},
      {"transfer.progress", nan},
  };
  for (const Event& ev : cases) EXPECT_FALSE(OutgoingEvent::Make(ev)) << ev.type;
}

// Builds events for the half-open range [from, to), so Numbered(0, 3) and Numbered(3, 6) join
// without overlap. The number goes into the payload to make the messages differ.
std::vector<SharedEvent> Numbered(int from, int to) {
  std::vector<SharedEvent> out;
  for (int i = from; i < to; ++i) {
    auto ev = OutgoingEvent::Make({"transfer.paused", TransferPausedPayload{"t", i}});
    EXPECT_TRUE(ev);
    out.push_back(std::make_shared<const OutgoingEvent>(std::move(*ev)));
  }
  return out;
}

// Takes a copy of the vector but not of the events, so the caller's list can still be compared by
// pointer with what comes out.
SharedRun AsRun(std::vector<SharedEvent> events) {
  return std::make_shared<const std::vector<SharedEvent>>(std::move(events));
}

// The events of what a queue gave, in order.
std::vector<SharedEvent> EventsOf(const std::vector<RunPart>& parts) {
  std::vector<SharedEvent> out;
  for (const RunPart& part : parts) out.insert(out.end(), part.events().begin(), part.events().end());
  return out;
}

// With room for 4, the first run takes 3 places and the second is cut to its first event, 3 + 1 =
// 4. A run is thus split at the limit, not refused whole.
TEST(EventQueueTest, AFullQueueDropsWhatFindsItFullAndKeepsOrder) {
  EventQueue q(4);
  const auto first = Numbered(0, 3), second = Numbered(3, 6);
  q.Offer(AsRun(first));
  q.Offer(AsRun(second));
  q.Offer(AsRun(second));  // finds it full: all dropped
  std::vector<RunPart> got;
  ASSERT_TRUE(q.TakeAll(got));
  const std::vector<SharedEvent> want = {first[0], first[1], first[2], second[0]};
  EXPECT_EQ(EventsOf(got), want);
  q.Offer(AsRun(second));  // room again
  ASSERT_TRUE(q.TakeAll(got));
  // The vector still held the first batch when it was passed in again, so this also shows that
  // TakeAll replaces its content.
  EXPECT_EQ(EventsOf(got), second);
}

TEST(EventQueueTest, AWaitingTakerWakesForEventsAndForTheEnd) {
  EventQueue q(8);
  const auto events = Numbered(0, 2);
  // Promises let the test thread wait with a time limit, so a missed wake-up fails the test
  // instead of hanging it.
  std::promise<std::vector<SharedEvent>> first;
  std::promise<bool> second;
  std::thread taker([&] {
    std::vector<RunPart> got;
    q.TakeAll(got);
    first.set_value(EventsOf(got));
    // Becomes false only if the call reports the end and also leaves the vector empty.
    second.set_value(q.TakeAll(got) || !got.empty());
  });
  auto got = first.get_future();
  q.Offer(AsRun(events));
  ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(got.get(), events);
  // Offered after the end, an event is dropped; the taker sees the end.
  auto ended = second.get_future();
  // Closing must come first here. In the other order the event would be accepted, and the taker
  // would rightly receive it.
  q.Close();
  q.Offer(AsRun(events));
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(ended.get());
  taker.join();
}

// Close stops new events but keeps the queued ones: one more TakeAll succeeds with all three, and
// the next reports the end.
TEST(EventQueueTest, WhatWasQueuedBeforeTheEndIsStillTaken) {
  EventQueue q(8);
  const auto events = Numbered(0, 3);
  q.Offer(AsRun(events));
  q.Close();
  std::vector<RunPart> got;
  ASSERT_TRUE(q.TakeAll(got));
  EXPECT_EQ(EventsOf(got), events);
  EXPECT_FALSE(q.TakeAll(got));
  EXPECT_TRUE(got.empty());
}

// A direct writer that records what it was given and answers as told; it
// can be held inside a write until let go.
class FakeDirectWriter : public DirectWriter {
 public:
  explicit FakeDirectWriter(Outcome outcome) : outcome_(outcome) {}
  // Runs on the thread that called Offer, so holding a write also holds that Offer. The events are
  // recorded before the wait, which lets written() show a run that is still in progress.
  Outcome TryWrite(const RunPart& part, RunFrames& frames) override {
    std::string text;
    frames.Put(part.count, text);
    std::unique_lock<std::mutex> lk(mu_);
    written_.insert(written_.end(), part.events().begin(), part.events().end());
    in_write_ = true;
    cv_.notify_all();
    // Waiting gives up mu_, so Release can get in. Without a hold it returns at once with the lock
    // still held, so AwaitWrite cannot observe a write that was not held.
    cv_.wait(lk, [&] { return !hold_; });
    in_write_ = false;
    return outcome_;
  }
  void Hold() {
    std::lock_guard<std::mutex> g(mu_);
    hold_ = true;
  }
  // Waits until a held write has begun.
  bool AwaitWrite() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return in_write_; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(mu_);
    hold_ = false;
    // Both the held write and AwaitWrite wait on this one condition variable, so all waiters are
    // woken and each rechecks its own condition.
    cv_.notify_all();
  }
  std::vector<SharedEvent> written() {
    std::lock_guard<std::mutex> g(mu_);
    return written_;
  }

 private:
  const Outcome outcome_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool in_write_ = false;
  std::vector<SharedEvent> written_;
};

TEST(EventQueueTest, AnIdleTakersRunGoesToTheDirectWriterAndOnlyWhatItLeavesReachesTheTaker) {
  using Outcome = DirectWriter::Outcome;
  struct Case {
    Outcome outcome;
    bool taken;        // the taker takes the run's events
    bool taker_wakes;  // the taker wakes before the end
  };
  // A left rest wakes the taker with no events: TakeAll returns true and an empty list, because
  // what remains is the unfinished tail of a write and not a queued run.
  const Case cases[] = {
      {Outcome::kWritten, false, false},
      {Outcome::kNotWritten, true, true},
      {Outcome::kLeftRest, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    EventQueue q(4);
    FakeDirectWriter w(c.outcome);
    q.WriteDirectly(&w);
    const auto events = Numbered(0, 6);
    q.Offer(AsRun(events));  // more than the queue holds: cut to 4
    const std::vector<SharedEvent> first4(events.begin(), events.begin() + 4);
    // Can be checked straight after Offer, since the direct write takes place inside it. A queue
    // that nobody has taken from yet counts as idle.
    EXPECT_EQ(w.written(), first4);
    // Without the end, TakeAll would wait forever in the kWritten case, where nothing is left for
    // the taker.
    q.Close();
    std::vector<RunPart> got;
    EXPECT_EQ(q.TakeAll(got), c.taker_wakes);
    EXPECT_EQ(EventsOf(got), c.taken ? first4 : std::vector<SharedEvent>{});
    EXPECT_FALSE(q.TakeAll(got));
  }
}

TEST(EventQueueTest, RunsOfferedDuringADirectWriteOrWhileTheTakerWritesQueueBehindIt) {
  for (auto outcome : {DirectWriter::Outcome::kNotWritten, DirectWriter::Outcome::kLeftRest}) {
    SCOPED_TRACE(static_cast<int>(outcome));
    EventQueue q(8);
    FakeDirectWriter w(outcome);
    q.WriteDirectly(&w);
    const auto a = Numbered(0, 2), b = Numbered(2, 4), c = Numbered(4, 6);
    w.Hold();
    std::thread direct([&] { q.Offer(AsRun(a)); });
    // Makes sure that the first run is inside the writer before the second is offered; otherwise
    // the second could be the one written directly.
    ASSERT_TRUE(w.AwaitWrite());
    q.Offer(AsRun(b));  // a direct write is under way: queued
    w.Release();
    // After the join the writer's outcome has been acted on, so TakeAll sees the final order and
    // not a state halfway.
    direct.join();
    std::vector<RunPart> got;
    ASSERT_TRUE(q.TakeAll(got));
    // A run the writer did not write comes first; a rest it left is the
    // taker's to write before what it took.
    std::vector<SharedEvent> want = b;
    if (outcome == DirectWriter::Outcome::kNotWritten) want.insert(want.begin(), a.begin(), a.end());
    EXPECT_EQ(EventsOf(got), want);
    // The taker is busy until it comes back: no direct write overtakes it.
    q.Offer(AsRun(c));
    // Still just the first run: the second was queued behind the held write, and the third behind
    // the taker.
    EXPECT_EQ(w.written(), a);
    ASSERT_TRUE(q.TakeAll(got));
    EXPECT_EQ(EventsOf(got), c);
  }
}

TEST(RunFramesTest, EveryClientGetsTheSameMessagesUnderIdsOfItsOwn) {
  std::vector<SharedEvent> events = Numbered(0, 2);
  // One message over the frame limit, between them: left out.
  auto big = OutgoingEvent::Make(
      {"transfer.progress", TransferProgressPayload{"t", 0, 0, 0, 0, 0, 0, std::string(kMaxPayload, 'x')}});
  // The oversized event encodes without error; the limit applies later, when frames are made.
  ASSERT_TRUE(big);
  events.insert(events.begin() + 1, std::make_shared<const OutgoingEvent>(std::move(*big)));
  RunFrames frames(AsRun(events));
  std::string first, second;
  // Both calls pass 3, counting the oversized message too, though each yields two frames.
  frames.Put(3, first);
  frames.Put(3, second);
  std::vector<Envelope> got;
  for (const std::string* text : {&first, &second}) {
    std::string_view rest = *text;
    while (rest.size() >= kFrameHeaderSize) {
      const auto* h = reinterpret_cast<const unsigned char*>(rest.data());
      // The length is little-endian: bytes 0x2c 0x01 0x00 0x00 give 44 + 256 = 300. Reading
      // through unsigned char keeps bytes from 0x80 up from turning negative.
      const size_t len = size_t{h[0]} | size_t{h[1]} << 8 | size_t{h[2]} << 16 | size_t{h[3]} << 24;
      ASSERT_EQ(h[4], kFrameTypeMessage);
      ASSERT_LE(kFrameHeaderSize + len, rest.size());
      auto env = DecodeEnvelope(rest.substr(kFrameHeaderSize, len));
      ASSERT_TRUE(env);
      std::string want;
      // Each client gets events 0 and 2, so an even number of messages read so far means event 0
      // and an odd one event 2.
      events[got.size() % 2 == 0 ? 0 : 2]->AppendMessage(want, env->id, env->ts);
      EXPECT_EQ(rest.substr(kFrameHeaderSize, len), want);
      EXPECT_TRUE(IsUUID(env->id));
      got.push_back(std::move(*env));
      rest.remove_prefix(kFrameHeaderSize + len);
    }
    EXPECT_TRUE(rest.empty());
  }
  ASSERT_EQ(got.size(), 4u);
  const std::set<std::string> ids = {got[0].id, got[1].id, got[2].id, got[3].id};
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(got[0].ts, got[2].ts);  // one time for the run
  // A part of the run is its first events.
  std::string part;
  frames.Put(1, part);
  auto env = DecodeEnvelope(std::string_view(part).substr(kFrameHeaderSize));
  ASSERT_TRUE(env);
  // Payloads are compared instead of whole messages, because this third Put has an id of its own.
  EXPECT_EQ(env->payload.text(), got[0].payload.text());
}

}  // namespace
}  // namespace tv::ipc
