// Chat turns, the search summary stream, previews and collection statistics
// through the real daemon against the fake platform. The platform streams
// its answers in pieces that the test releases only once it has seen the
// previous piece's effect, so a relayed frame is shown to reach the console
// before the stream goes on.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/channel.h"
#include "core/context.h"
#include "core/encoding.h"
#include "daemon/daemon_child.h"
#include "support/fake_server.h"
#include "support/ipc_client.h"

namespace tv::daemon {
namespace {

using namespace std::chrono_literals;
using tv::testing::Answer;
using tv::testing::IpcClient;
using tv::testing::IpcMessage;
using tv::testing::RecordedRequest;
using json = nlohmann::json;

// Each wait gets a fresh 20 seconds from this, so a stalled exchange ends as a failed expectation
// instead of a hang. It bounds one wait, not a whole test.
constexpr auto kWait = 20s;
const std::string kThread = "7d1e0c2a-1111-4111-8111-000000000001";
// The length 8 covers exactly the PNG signature. What follows is plain text and no valid image
// data, so the preview test compares bytes that were passed on, not decoded.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-image";

// A gate the platform's stream waits on; shared with the server's thread,
// which may outlive a failed test's expectations.
using Gate = std::shared_ptr<Channel<int>>;
// Four tokens are the most that a test here sends through one gate: one for each piece of the
// summary stream.
Gate NewGate() { return std::make_shared<Channel<int>>(4); }
// Takes one token and ignores its value. False means that none came within kWait; the stream
// callbacks then return false themselves, so the server's thread is not left waiting on a test
// that has already failed.
bool Pass(const Gate& g) {
  auto [ctx, cancel] = Context::WithTimeout(Context(), kWait);
  bool ok = g->Receive(ctx).has_value();
  cancel();
  return ok;
}

// Call and Next are static and reach client_ and daemon_, so these are shared by the tests of this
// suite rather than built anew for each. Tests therefore keep to their own request ids, thread ids
// and collection ids.
class StreamE2E : public SignedInDaemonSuite {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // the caller gets an empty message, whose type then fails the caller's own ASSERT_EQ on
  // env.type. The error text is streamed only on failure, so reply.error() is not touched when a
  // reply exists.
  static IpcMessage Call(const std::string& type, const json& payload) {
    auto reply = client_->Call(type, payload.dump(), kWait);
    EXPECT_TRUE(reply) << type << ": " << reply.error().Message() << daemon_->Log();
    return reply ? *reply : IpcMessage{};
  }
  // Fetches the next message that answers a request sent with SendRequest. Calling it again with
  // the same id yields the following one, which is how the summary tests walk through several
  // frames and the closing response.
  static IpcMessage Next(const std::string& id) {
    auto m = client_->AwaitReply(id, kWait);
    EXPECT_TRUE(m) << id << ": " << m.error().Message() << daemon_->Log();
    return m ? *m : IpcMessage{};
  }
};

// The request names no thread, so the daemon has to create one first and then post the turn to the
// path built from the returned id.
TEST_F(StreamE2E, ChatTurnInANewThreadThatBreaksOff) {
  platform_->Route("POST", "/api/chat/threads/", {Answer::Json(201, json{{"id", kThread}}.dump())});
  const std::string turn = "/api/chat/threads/" + kThread + "/messages/";
  Gate go = NewGate();
  // The callback captures the gate by value, so the channel lives as long as either the test or
  // the server's thread still holds it.
  platform_->Route("POST", turn, {Answer::Stream(200, "text/event-stream", [go](const Answer::StreamWrite& w) {
                     if (!w("event: meta\ndata: {\"message_id\":\"m1\"}\n\n")) return false;
                     if (!w("event: tool_call\ndata: {\"name\":\"find\",\"ok\":true,\"elapsed_ms\":4}\n\n")) {
                       return false;
                     }
                     // Holds the answer back until the test has seen the turn request arrive.
                     if (!Pass(go)) return false;
                     // The first chunk is split inside a word, so the daemon has to join "Half an
                     // ans" and "wer" across two writes. The second chunk, "and", never gets the
                     // blank line that ends an event, yet its text is still expected in the reply.
                     w("event: chunk\ndata: Half an ans");
                     w("wer\n\nevent: chunk\ndata: and");
                     return false;  // the platform goes away mid-answer
                   })});
  // Sent without waiting for the reply, because the reply cannot come until the test opens the
  // gate below.
  ASSERT_TRUE(client_->SendRequest("chat1", "console.chat", R"({"content":"  why?  "})"));
  ASSERT_TRUE(platform_->AwaitRequests(turn, 1, kWait));
  go->TrySend(1);
  IpcMessage reply = Next("chat1");
  ASSERT_EQ(reply.env.type, "console.chat_response") << reply.text;
  // The two chunks are joined with nothing between them: "Half an answer" plus "and" gives "Half
  // an answerand". The tool_call event carried no result_count, so the trace shows null. With no
  // done event the turn is incomplete, but the partial text is kept.
  EXPECT_EQ(reply.Payload(), json::parse(R"({"thread_id":")" + kThread + R"(","message_id":"m1",
      "content":"Half an answerand","tool_trace":[{"name":"find","ok":true,"result_count":null,"elapsed_ms":4}],
      "status":"incomplete","reason":"stream_incomplete"})"));
  auto sent = platform_->RequestsTo(turn);
  ASSERT_EQ(sent.size(), 1u);
  // The spaces around "  why?  " are trimmed before the platform sees the question.
  EXPECT_EQ(sent[0].body, R"({"content":"why?"})");
}

TEST_F(StreamE2E, ChatTurnThatSucceedsOrFails) {
  const std::string thread = "7d1e0c2a-1111-4111-8111-000000000002";
  const std::string turn = "/api/chat/threads/" + thread + "/messages/";
  // Both events arrive in one write, so the daemon must also split a single piece into several
  // events.
  platform_->Route("POST", turn, {Answer::Stream(200, "text/event-stream", [](const Answer::StreamWrite& w) {
                     return w("event: chunk\ndata: Done.\n\nevent: done\ndata: {}\n\n");
                   })});
  IpcMessage ok = Call("console.chat", {{"thread_id", thread}, {"content", "q"}});
  ASSERT_EQ(ok.env.type, "console.chat_response") << ok.text;
  EXPECT_EQ(ok.Payload()["status"], "succeeded");
  EXPECT_EQ(ok.Payload()["content"], "Done.");
  // Without tool calls the trace is an empty array, not null or a missing key.
  EXPECT_EQ(ok.Payload()["tool_trace"], json::array());

  const std::string gone = "7d1e0c2a-1111-4111-8111-000000000003";
  platform_->Route("POST", "/api/chat/threads/" + gone + "/messages/", {Answer::Json(404, R"({"detail":"no"})")});
  IpcMessage missing = Call("console.chat", {{"thread_id", gone}, {"content", "q"}});
  ASSERT_EQ(missing.env.type, "daemon.error") << missing.text;
  EXPECT_EQ(missing.Payload()["code"], "ERR_TRASH_ENTRY_NOT_FOUND");

  IpcMessage bad = Call("console.chat", {{"thread_id", "NOT-A-UUID"}, {"content", "q"}});
  ASSERT_EQ(bad.env.type, "daemon.error") << bad.text;
  // Each layer puts its own prefix before the cause, and the whole text is pinned here, so
  // rewording any of these layers breaks the test.
  EXPECT_EQ(bad.Payload()["message"], "console chat: chat turn: thread id is not a uuid");
}

TEST_F(StreamE2E, SummaryFramesAreRelayedAsTheyArrive) {
  // The capital A at the end matters: the last expectation checks that the id goes out with its
  // case unchanged.
  const std::string asset = "5a5a5a5a-0000-4000-8000-00000000000A";
  Gate next = NewGate();
  platform_->Route("POST", "/api/search/llm/summarize/",
                   {Answer::Stream(200, "text/event-stream", [next](const Answer::StreamWrite& w) {
                     // Each piece waits until the console has seen the frame before it.
                     const char* pieces[] = {"event: chunk\ndata: The first\n\n",
                                             "event: meta\ndata: {\"sources\":[1]}\n\n",
                                             "event: chunk\ndata: the second\n\n", "event: done\ndata: {}\n\n"};
                     for (const char* p : pieces) {
                       // The last piece waits for a token too, so the stream stays open until the
                       // test has received the done frame.
                       if (!w(p) || !Pass(next)) return false;
                     }
                     return true;
                   })});
  ASSERT_TRUE(client_->SendRequest("sum1", "search.summary", json{{"asset_ids", {asset}}}.dump()));
  // A chunk's data is relayed as plain text under "text", while meta and done carry their parsed
  // JSON under "data".
  const json want[] = {
      json{{"type", "chunk"}, {"text", "The first"}}, json{{"type", "meta"}, {"data", {{"sources", {1}}}}},
      json{{"type", "chunk"}, {"text", "the second"}}, json{{"type", "done"}, {"data", json::object()}}};
  for (const json& w : want) {
    IpcMessage frame = Next("sum1");
    ASSERT_EQ(frame.env.type, "search.summary.frame") << frame.text;
    EXPECT_EQ(frame.Payload(), w);
    // The token is sent only after the frame was checked. A daemon that held frames back until the
    // stream ended would leave Next and the platform waiting for each other until a timeout.
    next->TrySend(1);
  }
  // The done frame does not end the exchange; a separate response with the same id closes it.
  IpcMessage end = Next("sum1");
  EXPECT_EQ(end.env.type, "search.summary.response") << end.text;
  EXPECT_EQ(end.Payload(), json::parse(R"({"finished":true})"));
  // Looks at the last request instead of counting, since the cut-off test posts to the same path
  // on the shared platform.
  auto sent = platform_->RequestsTo("/api/search/llm/summarize/");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().body, R"({"asset_ids":["5a5a5a5a-0000-4000-8000-00000000000A"]})");
}

TEST_F(StreamE2E, SummaryCutOffAndRefusal) {
  const std::string asset = "5a5a5a5a-0000-4000-8000-00000000000b";
  Gate next = NewGate();
  platform_->Route("POST", "/api/search/llm/summarize/",
                   {Answer::Stream(200, "text/event-stream", [next](const Answer::StreamWrite& w) {
                     if (!w("event: chunk\ndata: partial\n\n") || !Pass(next)) return false;
                     // This event is never finished. Unlike a chat turn, which keeps such a tail,
                     // the summary drops it: the next message must be the error, not a frame with
                     // "lo".
                     w("event: chunk\ndata: lo");
                     return false;
                   })});
  ASSERT_TRUE(client_->SendRequest("sum2", "search.summary", json{{"asset_ids", {asset}}}.dump()));
  IpcMessage frame = Next("sum2");
  ASSERT_EQ(frame.env.type, "search.summary.frame") << frame.text;
  EXPECT_EQ(frame.Payload()["text"], "partial");
  next->TrySend(1);
  IpcMessage end = Next("sum2");
  ASSERT_EQ(end.env.type, "daemon.error") << end.text;
  EXPECT_EQ(end.Payload()["code"], "ERR_SERVER_ERROR");

  // Scripting the same path again has to replace the stream set up above, or the next call would
  // not see the 403.
  platform_->Route("POST", "/api/search/llm/summarize/", {Answer::Json(403, R"({"detail":"nope"})")});
  IpcMessage denied = Call("search.summary", {{"asset_ids", {asset}}});
  ASSERT_EQ(denied.env.type, "daemon.error") << denied.text;
  EXPECT_EQ(denied.Payload()["code"], "ERR_PERMISSION_DENIED");
}

TEST_F(StreamE2E, PreviewsOfAnImageAndOfAnEmptyFile) {
  // The answer depends on the headers of each request, so this needs a handler instead of a fixed
  // list of answers.
  platform_->Handle("GET", "/objects/pic", [](const RecordedRequest& r) { return Answer::Ranged(kPNG, r.headers); });
  platform_->Handle("GET", "/objects/empty", [](const RecordedRequest& r) { return Answer::Ranged("", r.headers); });
  const std::string pic =
      json{{"transfer_id", "t"},
           {"files",
            {{{"filename", "pic.png"}, {"size", kPNG.size()}, {"download_url", platform_->Url() + "/objects/pic"}}}}}
          .dump();
  const std::string empty =
      json{{"transfer_id", "t"},
           {"files", {{{"filename", "e.txt"}, {"size", 0}, {"download_url", platform_->Url() + "/objects/empty"}}}}}
          .dump();
  // Answers are used in order, one transfer per preview: the image request gets the first and the
  // text request the second, so the calls below must keep this order.
  platform_->Route("POST", "/api/transfers/", {Answer::Json(201, pic), Answer::Json(201, empty)});

  IpcMessage image = Call("asset.preview.bytes", {{"asset_id", "p1"}, {"content_id", "c1"}, {"kind", "image"}});
  ASSERT_EQ(image.env.type, "asset.preview.bytes_response") << image.text;
  // The size counts the raw bytes, not the longer Base64 text. The cap for images is 8 MiB.
  EXPECT_EQ(image.Payload(), json({{"kind", "image"},
                                   {"content_type", "image/png"},
                                   {"filename", "pic.png"},
                                   {"data", Base64Encode(kPNG)},
                                   {"size", kPNG.size()},
                                   {"cap", 8 * 1024 * 1024}}));

  IpcMessage none = Call("asset.preview.bytes", {{"asset_id", "p1"}, {"content_id", "c2"}, {"kind", "text"}});
  ASSERT_EQ(none.env.type, "asset.preview.bytes_response") << none.text;
  // An empty file is a valid preview, but the reply leaves out both content_type and data. Text
  // has a smaller cap of 1 MiB.
  EXPECT_EQ(none.Payload(), json({{"kind", "text"}, {"filename", "e.txt"}, {"size", 0}, {"cap", 1024 * 1024}}));

  // The code in the body decides here: the 403 without one in the summary test becomes
  // ERR_PERMISSION_DENIED instead.
  platform_->Route("POST", "/api/transfers/", {Answer::Json(403, R"({"code":"terms_acceptance_required"})")});
  IpcMessage terms = Call("asset.preview.bytes", {{"asset_id", "p1"}, {"content_id", "c3"}, {"kind", "table"}});
  ASSERT_EQ(terms.env.type, "daemon.error") << terms.text;
  EXPECT_EQ(terms.Payload()["code"], "ERR_TERMS_ACCEPTANCE_REQUIRED");

  // The request also lacks a content_id, yet the error is about the kind.
  IpcMessage kind = Call("asset.preview.bytes", {{"asset_id", "p1"}, {"kind", "video"}});
  ASSERT_EQ(kind.env.type, "daemon.error") << kind.text;
  EXPECT_EQ(kind.Payload()["message"], "asset preview bytes video: unknown preview kind: video");
}

TEST_F(StreamE2E, CollectionStatisticsSendsBothFlags) {
  // One scripted answer serves both calls below.
  platform_->Route("POST", "/api/collections/col1/statistics/", {Answer::Json(202, R"({"job":"j1"})")});
  IpcMessage got = Call("collection.statistics", {{"collection_id", "col1"}});
  ASSERT_EQ(got.env.type, "collection.statistics_response") << got.text;
  EXPECT_EQ(got.Payload(), json::parse(R"({"status":202,"data":{"job":"j1"}})"));
  IpcMessage forced = Call("collection.statistics", {{"collection_id", "col1"}, {"force", true}});
  ASSERT_EQ(forced.env.type, "collection.statistics_response") << forced.text;
  auto sent = platform_->RequestsTo("/api/collections/col1/statistics/");
  // The exact count holds because no other test here uses col1.
  ASSERT_EQ(sent.size(), 2u);
  // Both flags are sent even when the console gives neither, with false as the default.
  EXPECT_EQ(sent[0].body, R"({"force":false,"include_descendants":false})");
  EXPECT_EQ(sent[1].body, R"({"force":true,"include_descendants":false})");

  platform_->Route("POST", "/api/collections/col2/statistics/", {Answer::Status(500, "down")});
  IpcMessage failed = Call("collection.statistics", {{"collection_id", "col2"}});
  ASSERT_EQ(failed.env.type, "daemon.error") << failed.text;
  // The platform's status and body text end up in the message.
  EXPECT_EQ(failed.Payload()["message"], "collection statistics: POST collection statistics: HTTP 500: down");
}

}  // namespace
}  // namespace tv::daemon
