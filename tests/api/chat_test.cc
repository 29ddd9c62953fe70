// The event-stream line rules, the chat stream's condensing and the chat
// turn against the fake platform server, which streams its answers in
// pieces that the test releases.

#include "api/chat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/event_stream.h"
#include "api/policy.h"
#include "api/request.h"
#include "core/channel.h"
#include "platform_test.h"

namespace tv::api {
namespace {

using tv::testing::Answer;

// The tests work on two layers. Some feed text pieces straight into LineSplitter or
// ChatStreamDecoder and compare what comes out, which pins the line cutting, the event rules and
// the size limits without a network. The ChatTurnTest cases call ConsoleChatTurn against routes
// set on srv_, then check the returned result and HTTP status as well as the requests the server
// recorded. A route must be set before the call that uses it, since the call blocks until the turn
// is over. kWait bounds the waits between threads, so a lost signal becomes a failure and not a
// hang.
constexpr auto kWait = std::chrono::seconds(10);
constexpr const char* kThread = "0a1b2c3d-0000-4000-8000-00000000abcd";

// Ignores what Feed returns, so the pieces after a refused one are still offered;
// OverLongLineEndsQuietly needs this to show that a later done event no longer counts.
std::string Decode(const std::vector<std::string>& pieces, ChatTurnResult* out) {
  ChatStreamDecoder d;
  for (const std::string& p : pieces) d.Feed(p);
  *out = d.Finish();
  return out->content;
}

TEST(ChatStreamDecoderTest, Table) {
  struct Case {
    const char* name;
    // The cuts between pieces must not show in the result. In the second row CR ends one piece and
    // LF starts the next, and the two still count as one line end, so "data:a" belongs to the
    // chunk event named before it.
    std::vector<std::string> pieces;
    // Chunks are appended with nothing between them, while data lines within one event are joined
    // by a line feed. One blank after the colon is dropped and a second is kept, so "x", " x" and
    // "  x" add up to "xx x".
    std::string content;
    // A done event gives succeeded, even after an error; an error without done gives failed; a
    // stream with neither gives incomplete.
    std::string status;
    std::string reason;
    std::string detail = "";
    std::string message_id = "";
  } cases[] = {
      {"two chunks then done",
       {"event: chunk\ndata: Hel", "lo\n\nevent: chunk\ndata: , world\n\nevent: done\ndata: {}\n\n"},
       "Hello, world",
       "succeeded",
       ""},
      {"lines cut anywhere, CR LF ends",
       {"ev", "ent: chu", "nk\r", "\ndata:", "a\r\n", "\r\n", "event:done\r\n\r\n"},
       "a",
       "succeeded",
       ""},
      {"data lines joined by line feeds",
       {"event: chunk\ndata: one\ndata: two\n\n"},
       "one\ntwo",
       "incomplete",
       "stream_incomplete"},
      {"no blank, one blank and two blanks after the colon",
       {"event: chunk\ndata:x\n\nevent: chunk\ndata: x\n\nevent: chunk\ndata:  x\n\n"},
       "xx x",
       "incomplete",
       "stream_incomplete"},
      {"other fields, comments, capitals and indentation are ignored",
       {": hello\nid: 7\nretry: 10\nevent: chunk\nData: no\n data: no\ndata: yes\n\n"},
       "yes",
       "incomplete",
       "stream_incomplete"},
      {"done without a blank line at the end",
       {"event: chunk\ndata: a\n\nevent: done\ndata: {}"},
       "a",
       "succeeded",
       ""},
      {"chunks without done",
       {"event: chunk\ndata: a\n\nevent: chunk\ndata: b\n\n"},
       "ab",
       "incomplete",
       "stream_incomplete"},
      {"error frame",
       {"event: error\ndata: {\"reason\":\"quota\",\"detail\":\"too many\"}\n\n"},
       "",
       "failed",
       "quota",
       "too many"},
      {"error frame that is not JSON", {"event: error\ndata: boom\n\n"}, "", "failed", ""},
      {"error frame with a wrong member type keeps the other",
       {"event: error\ndata: {\"reason\":3,\"detail\":\"d\"}\n\n"},
       "",
       "failed",
       "",
       "d"},
      {"done after error keeps the error's reason",
       {"event: error\ndata: {\"reason\":\"r\"}\n\nevent: done\ndata: {}\n\n"},
       "",
       "succeeded",
       "r"},
      {"meta sets the message id, not the thread",
       {"event: meta\ndata: {\"thread_id\":\"other\",\"message_id\":\"m1\"}\n\nevent: done\n\n"},
       "",
       "succeeded",
       "",
       "",
       "m1"},
      {"data without a name is no event", {"data: lost\n\nevent: done\n\n"}, "", "succeeded", ""},
  };
  for (const Case& c : cases) {
    ChatTurnResult r;
    Decode(c.pieces, &r);
    EXPECT_EQ(r.content, c.content) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_EQ(r.detail, c.detail) << c.name;
    EXPECT_EQ(r.message_id, c.message_id) << c.name;
    // The decoder leaves the thread id empty even when a meta event names one, as the row with
    // "other" shows; the id in a turn's result comes from ConsoleChatTurn.
    EXPECT_TRUE(r.thread_id.empty()) << c.name;
  }
}

// A tool_call event whose data is not JSON is dropped and does not end the stream: of three
// events, the first and the third make the trace.
TEST(ChatStreamDecoderTest, ToolTrace) {
  ChatTurnResult r;
  Decode({"event: tool_call\ndata: {\"name\":\"search\",\"ok\":true,\"result_count\":null,\"elapsed_ms\":12}\n\n"
          "event: tool_call\ndata: not json\n\n"
          "event: tool_call\ndata: {\"name\":\"fetch\",\"ok\":false,\"result_count\":3,\"elapsed_ms\":5}\n\n"},
         &r);
  ASSERT_EQ(r.tool_trace.size(), 2u);
  EXPECT_EQ(r.tool_trace[0].name, "search");
  EXPECT_TRUE(r.tool_trace[0].ok);
  EXPECT_FALSE(r.tool_trace[0].result_count.has_value());
  EXPECT_EQ(r.tool_trace[0].elapsed_ms, 12);
  EXPECT_EQ(r.tool_trace[1].result_count, 3);
}

TEST(ChatStreamDecoderTest, OverLongLineEndsQuietly) {
  ChatTurnResult r;
  // The line with its line feed takes one byte more than allowed.
  std::string big = "data: " + std::string(kChatLineLimit - 6, 'x') + "\n";
  // The long line counts 6 + (kChatLineLimit - 6) + 1 = kChatLineLimit + 1 bytes. Its text is
  // dropped, and the done event after it changes nothing, so the turn ends incomplete with the
  // earlier chunk.
  Decode({"event: chunk\ndata: kept\n\n", "event: chunk\n", big, "\nevent: done\n\n"}, &r);
  EXPECT_EQ(r.content, "kept");
  EXPECT_EQ(r.status, "incomplete");
  EXPECT_EQ(r.reason, "stream_incomplete");

  // One byte shorter fits.
  ChatTurnResult fits;
  std::string edge = "data: " + std::string(kChatLineLimit - 7, 'y') + "\n";
  Decode({"event: chunk\n", edge, "\nevent: done\n\n"}, &fits);
  EXPECT_EQ(fits.content.size(), kChatLineLimit - 7);
  EXPECT_EQ(fits.status, "succeeded");
}

TEST(ChatStreamDecoderTest, KeptContentIsCapped) {
  // Chunks of 1 MiB each: the fifth would take the answer past the cap.
  const std::string piece(1024 * 1024, 'z');
  ChatStreamDecoder d;
  bool going = true;
  for (int i = 0; i < 8 && going; ++i) going = d.Feed("event: chunk\ndata: " + piece + "\n\n");
  EXPECT_FALSE(going);
  // Once refused, the decoder stays refused: the done event must not turn a cut answer into a
  // succeeded one.
  EXPECT_FALSE(d.Feed("event: done\n\n"));
  ChatTurnResult r = d.Finish();
  EXPECT_EQ(r.content.size(), 4 * piece.size());
  EXPECT_EQ(r.status, "incomplete");
  EXPECT_EQ(r.reason, "stream_incomplete");
}

TEST(LineSplitterTest, LastLineWithoutLineFeed) {
  LineSplitter s(16);
  std::vector<std::string> got;
  auto keep = [&](std::string_view l) {
    got.emplace_back(l);
    return true;
  };
  // After this piece the CR behind "b" is still open, as its LF comes only with the next piece.
  // That LF ends "b", the one after it gives the empty line, and Finish hands out "c", which has
  // no line end.
  EXPECT_TRUE(s.Feed("a\r\nb\r", keep));
  EXPECT_TRUE(s.Feed("\n\nc", keep));
  EXPECT_TRUE(s.Finish(keep));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "c"}));
}

class ChatTurnTest : public PlatformCallTest {
 protected:
  std::string TurnPath(const std::string& thread) { return "/api/chat/threads/" + thread + "/messages/"; }
};

TEST_F(ChatTurnTest, CreatesThreadAndReadsPacedStream) {
  srv_.Route("POST", "/api/chat/threads/", {Answer::Json(201, R"({"id":"0a1b2c3d-0000-4000-8000-00000000abcd"})")});
  // The second piece is sent only once the test has seen the turn arrive,
  // so the answer really comes in two parts.
  auto go = std::make_shared<Channel<int>>(1);
  srv_.Route("POST", TurnPath(kThread),
             {Answer::Stream(200, "text/event-stream", [go](const Answer::StreamWrite& write) {
               if (!write("event: meta\ndata: {\"message_id\":\"m7\"}\n\nevent: chunk\ndata: Hel")) return false;
               // The wait runs on the server's side and must end by itself: without a release the
               // handler returns false after kWait and the stream ends without its done event.
               auto [ctx, cancel] = Context::WithTimeout(Context(), kWait);
               bool released = go->Receive(ctx).has_value();
               cancel();
               return released && write("lo\n\nevent: done\ndata: {}\n\n");
             })});
  // ConsoleChatTurn blocks until the stream ends, so the release has to come from a second thread.
  // The channel has room for one value, so TrySend succeeds even if the handler is not yet
  // waiting.
  std::thread releaser([&] {
    if (srv_.AwaitRequests(TurnPath(kThread), 1, kWait)) go->TrySend(1);
  });
  // The slash at the end of the URL must not double in the paths, a blank thread id means a new
  // thread, and the message is sent without the blanks around it.
  auto got = ConsoleChatTurn(ctx_, url_ + "/", "tok", "  ", "  hi there  ");
  // Joined before the first ASSERT, because a failed ASSERT returns at once and destroying a
  // joinable std::thread ends the program.
  releaser.join();
  ASSERT_TRUE(got.result) << got.result.error().Message();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.result->thread_id, kThread);
  EXPECT_EQ(got.result->message_id, "m7");
  EXPECT_EQ(got.result->content, "Hello");
  EXPECT_EQ(got.result->status, "succeeded");
  EXPECT_TRUE(got.result->tool_trace.empty());

  auto create = srv_.RequestsTo("/api/chat/threads/");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].body, "{}");
  auto turn = srv_.RequestsTo(TurnPath(kThread));
  ASSERT_EQ(turn.size(), 1u);
  EXPECT_EQ(turn[0].body, R"({"content":"hi there"})");
  EXPECT_EQ(turn[0].headers.Get("Accept"), "text/event-stream");
  EXPECT_EQ(turn[0].headers.Get("Authorization"), "Bearer tok");
}

TEST_F(ChatTurnTest, CutOffStreamIsIncomplete) {
  srv_.Route("POST", TurnPath(kThread), {Answer::Stream(200, "text/event-stream", [](const Answer::StreamWrite& w) {
               w("event: chunk\ndata: par");
               w("tial\n\nevent: chunk\ndata: cut");
               return false;  // the connection drops mid-line
             })});
  auto got = ConsoleChatTurn(ctx_, url_, "tok", kThread, "q");
  ASSERT_TRUE(got.result) << got.result.error().Message();
  EXPECT_EQ(got.status, 200);
  // What was pending when the stream broke counts, as at its end.
  EXPECT_EQ(got.result->content, "partialcut");
  EXPECT_EQ(got.result->status, "incomplete");
  EXPECT_EQ(got.result->reason, "stream_incomplete");
  EXPECT_EQ(got.result->thread_id, kThread);
}

// Data lines without the blank line that would dispatch them: the pending
// event is bounded like what the turn keeps, so the turn ends as incomplete
// with what came before, and the rest of the stream is not read.
TEST_F(ChatTurnTest, EventThatNeverEndsEndsTheTurn) {
  auto sent = std::make_shared<std::atomic<uint64_t>>(0);
  srv_.Route("POST", TurnPath(kThread),
             {Answer::Endless(200, "text/event-stream", "event: chunk\ndata: kept\n\nevent: chunk\n",
                              "data: " + std::string(64 * 1024, 'd') + "\n", sent)});
  auto got = ConsoleChatTurn(ctx_, url_, "tok", kThread, "q");
  ASSERT_TRUE(got.result) << got.result.error().Message();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.result->content, "kept");
  EXPECT_EQ(got.result->status, "incomplete");
  EXPECT_EQ(got.result->reason, "stream_incomplete");
  // The factor leaves room for what the server had already written into socket buffers when the
  // client stopped reading; a client that read on would let the count grow without bound.
  EXPECT_LT(sent->load(), 16 * kChatKeptLimit);
}

TEST_F(ChatTurnTest, RefusalsBeforeAnyRequest) {
  // One character past the limit. The expected text below spells out 16000, so a change of
  // kChatMessageMaxChars must change it too.
  const std::string long_text(kChatMessageMaxChars + 1, 'a');
  struct Case {
    std::string thread;
    std::string message;
    std::string want;
  } cases[] = {
      {kThread, " \t ", "chat turn requires a message"},
      {kThread, long_text, "chat turn: a message may contain at most 16000 characters"},
      {"0A1B2C3D-0000-4000-8000-00000000ABCD", "q", "chat turn: thread id is not a uuid"},
      {"{0a1b2c3d-0000-4000-8000-00000000abcd}", "q", "chat turn: thread id is not a uuid"},
  };
  for (const Case& c : cases) {
    auto got = ConsoleChatTurn(ctx_, url_, "tok", c.thread, c.message);
    ASSERT_FALSE(got.result) << c.want;
    EXPECT_EQ(got.result.error().Message(), c.want);
    // Zero stands for no HTTP answer, as the refusal comes before any request.
    EXPECT_EQ(got.status, 0);
  }
  EXPECT_TRUE(srv_.Requests().empty());

  // Exactly the limit, counted in characters, is sent.
  srv_.Route(
      "POST", TurnPath(kThread),
      {Answer::Stream(200, "text/event-stream", [](const Answer::StreamWrite& w) { return w("event: done\n\n"); })});
  std::string wide;
  // Two bytes for one character: 16000 characters make 32000 bytes, which a limit counted in bytes
  // would refuse.
  for (size_t i = 0; i < kChatMessageMaxChars; ++i) wide += "\xC3\xA9";  // é
  auto sent = ConsoleChatTurn(ctx_, url_, "tok", kThread, wide);
  ASSERT_TRUE(sent.result) << sent.result.error().Message();
  EXPECT_EQ(sent.result->status, "succeeded");
}

TEST_F(ChatTurnTest, ThreadCreationFailures) {
  srv_.Route("POST", "/api/chat/threads/", {Answer::Json(201, R"({"id":"  "})")});
  auto empty = ConsoleChatTurn(ctx_, url_, "tok", "", "q");
  ASSERT_FALSE(empty.result);
  EXPECT_EQ(empty.result.error().Message(), "POST chat thread: the console returned no thread id");
  // Zero although the server answered 201, unlike the refusal below, which keeps its 403.
  EXPECT_EQ(empty.status, 0);

  srv_.Route("POST", "/api/chat/threads/", {Answer::Json(403, kTermsRefusal)});
  auto terms = ConsoleChatTurn(ctx_, url_, "tok", "", "q");
  ASSERT_FALSE(terms.result);
  EXPECT_TRUE(Is(terms.result.error(), ErrTermsAcceptanceRequired()));
  EXPECT_EQ(terms.status, 403);

  // A created id that is no lower-case UUID is refused like a given one.
  srv_.Route("POST", "/api/chat/threads/", {Answer::Json(201, R"({"id":"0A1B2C3D-0000-4000-8000-00000000ABCD"})")});
  auto upper = ConsoleChatTurn(ctx_, url_, "tok", "", "q");
  ASSERT_FALSE(upper.result);
  EXPECT_EQ(upper.result.error().Message(), "chat turn: thread id is not a uuid");
  EXPECT_EQ(srv_.RequestsTo(TurnPath("0A1B2C3D-0000-4000-8000-00000000ABCD")).size(), 0u);
}

TEST_F(ChatTurnTest, RefusedTurn) {
  srv_.Route("POST", TurnPath(kThread), {Answer::Status(500, "down")});
  auto got = ConsoleChatTurn(ctx_, url_, "tok", kThread, "q");
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.result.error().Message(), "POST chat turn: HTTP 500: down");
  EXPECT_EQ(got.status, 500);
}

}  // namespace
}  // namespace tv::api
