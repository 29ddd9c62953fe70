// The search summary stream: frames under the request's id, exactly one
// final message whether the stream finishes, fails, is cancelled or runs out
// of time, and one stream per connection.

#include "ipc/summary_stream.h"

#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "fakes.h"

namespace tv::ipc {
namespace {

using namespace std::chrono_literals;
using testing::IpcMessage;

// An asset executor that can summarise: each stream reports its first asset
// id on `started`, then runs `run`.
class SummaryExecutor : public ScriptedExecutors, public SearchSummaryExecutor {
 public:
  using Run = std::function<Status(const Context&, const SummaryFrameFunc&)>;

  // Runs on a thread of the handler, so a test has to set `run` before it sends a request; calling
  // an empty std::function throws.
  Status SearchSummary(const Context& ctx, const SearchSummaryPayload& req, const SummaryFrameFunc& frame) override {
    // TrySend does not wait for a receiver, so a test that never calls Started() does not hold up
    // its stream.
    started.TrySend(req.asset_ids.empty() ? "" : req.asset_ids[0]);
    return run(ctx, frame);
  }

  Channel<std::string> started{16};
  Run run;
};

// Waits, for a bounded time, until the stream's scope ends; its end
// condition.
Status WaitForEnd(const Context& ctx) {
  // The child scope ends with ctx or after 60 seconds, whichever is first, so a stream that is
  // never ended fails the test instead of hanging it.
  auto [bounded, cancel] = Context::WithTimeout(ctx, 60s);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(mu);
  bounded.Wait(lk, cv, [] { return false; });  // wakes when the scope ends
  cancel();
  // Asks ctx and not the child: if only the child's 60 seconds ran out, ctx is still live and the
  // other error is returned.
  return ctx.Done() ? Status(Fail(*ctx.Err())) : Status(Fail(Error("stream never ended")));
}

class SummaryStreamTest : public HandlerFixture {
 protected:
  SummaryStreamTest() { handler_->WithAssetExecutor(exec_); }
  // MakeHandler replaces the handler, and the new one does not have the executor yet.
  void Remake(HandlerOptions o) {
    MakeHandler(std::move(o));
    handler_->WithAssetExecutor(exec_);
  }

  // Waits until a stream has entered the executor; its first asset id.
  std::string Started() {
    auto [ctx, cancel] = Context::WithTimeout(Context(), 5s);
    auto id = exec_->started.Receive(ctx);
    cancel();
    return id.value_or("<none>");
  }

  // The messages under `id` until its final one; then checks that nothing
  // else follows under that id.
  std::vector<IpcMessage> Stream(testing::IpcClient& c, const std::string& id) {
    std::vector<IpcMessage> got;
    // The bound stops a stream that sends frames without end.
    for (int i = 0; i < 100; ++i) {
      auto m = c.AwaitReply(id);
      if (!m) {
        ADD_FAILURE() << m.error().Message();
        return got;
      }
      got.push_back(*m);
      // Whatever is not a frame counts as final, an error as well as the finished answer. The
      // final message is therefore the last element of the result.
      if (m->env.type != "search.summary.frame") break;
    }
    EXPECT_TRUE(c.NoReply(id, 50ms)) << "a message after the final one";
    return got;
  }

  std::shared_ptr<SummaryExecutor> exec_ = std::make_shared<SummaryExecutor>();
};

constexpr std::string_view kRequest = R"({"asset_ids":["a1","a2"],"context":"short"})";

TEST_F(SummaryStreamTest, FramesGoOutInOrderUnderTheRequestIdThenOneFinishedAnswer) {
  exec_->run = [](const Context&, const SummaryFrameFunc& frame) -> Status {
    TV_RETURN_IF_ERROR(frame({"chunk", "Hel", {}}));
    // The blank after the colon is gone on the wire: raw data is sent compacted.
    TV_RETURN_IF_ERROR(frame({"meta", "", json::Raw::Parse(R"({"sources": 2})").value()}));
    TV_RETURN_IF_ERROR(frame({"chunk", "lo", {}}));
    // The "done" frame is a frame like the others. The final message is sent by the handler once
    // this function has returned success, which makes five messages out of four frames.
    return frame({"done", "", json::Raw::Parse("{}").value()});
  };
  auto& c = Connect();
  ASSERT_TRUE(c.SendRequest("s1", "search.summary", kRequest));
  auto got = Stream(c, "s1");
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(WirePayload(got[0]), R"({"type":"chunk","text":"Hel"})");
  // A frame without text has no text key, and one without data no data key.
  EXPECT_EQ(WirePayload(got[1]), R"({"type":"meta","data":{"sources":2}})");
  EXPECT_EQ(WirePayload(got[2]), R"({"type":"chunk","text":"lo"})");
  EXPECT_EQ(WirePayload(got[3]), R"({"type":"done","data":{}})");
  EXPECT_EQ(got[4].env.type, "search.summary.response");
  EXPECT_EQ(WirePayload(got[4]), R"({"finished":true})");
  // Read after the stream is over, which works because the channel buffers the id.
  EXPECT_EQ(Started(), "a1");

  // The entry is gone: the next stream runs.
  ASSERT_TRUE(c.SendRequest("s2", "search.summary", kRequest));
  EXPECT_EQ(Stream(c, "s2").back().env.type, "search.summary.response");

  // A payload that can't be decoded gets one error as its final message and no frames before it.
  ASSERT_TRUE(c.SendRequest("bad", "search.summary", R"({"asset_ids":"a1"})"));
  auto bad = Stream(c, "bad");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].Payload()["code"], "ERR_PARSE_ERROR");
}

TEST_F(SummaryStreamTest, OneStreamPerConnectionAndACancelEndsItWithItsOwnFinalMessage) {
  exec_->run = [](const Context& ctx, const SummaryFrameFunc& frame) -> Status {
    TV_RETURN_IF_ERROR(frame({"chunk", "x", {}}));
    // Holds the stream open until its scope ends, so that a second request meets a running one.
    return WaitForEnd(ctx);
  };
  auto& a = Connect();
  auto& b = Connect();
  ASSERT_TRUE(a.SendRequest("s1", "search.summary", kRequest));
  // Makes sure the first stream is running; otherwise the second request might be the one that
  // gets the place.
  EXPECT_EQ(Started(), "a1");
  ExpectError(a.Call("search.summary", kRequest), "ERR_DAEMON_BUSY", "a summary is already running");
  // Another connection has a stream of its own.
  ASSERT_TRUE(b.SendRequest("s1", "search.summary", R"({"asset_ids":["b1"]})"));
  EXPECT_EQ(Started(), "b1");

  // Another id, a payload of the wrong type and an empty one are all answered with ok false, not
  // with an error, and none of them ends the running stream.
  for (const char* no : {R"({"request_id":"s2"})", "[]", ""}) {
    auto answer = a.Call("search.summary.cancel", no);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->env.type, "search.summary.cancelled");
    EXPECT_EQ(WirePayload(*answer), R"({"ok":false})");
  }
  // Sent under a chosen id and awaited by it, since the cancelled stream's final message can
  // arrive before or after this answer.
  ASSERT_TRUE(a.SendRequest("c1", "search.summary.cancel", R"({"request_id":"s1"})"));
  auto cancelled = a.AwaitReply("c1");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(WirePayload(*cancelled), R"({"ok":true})");
  auto got = Stream(a, "s1");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].env.type, "search.summary.frame");
  // The cancel has an answer of its own, and s1 still gets its final message: the status that
  // WaitForEnd took from the ended scope.
  ExpectError(got[1], "ERR_SERVER_ERROR", "context canceled");

  // The other connection's stream ran on; closing the connection ends it.
  auto still = b.AwaitReply("s1");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->env.type, "search.summary.frame");
  // Both connections used the id s1, so a cancel that looked at the id alone could have ended this
  // stream too.
  EXPECT_TRUE(b.NoReply("s1", 20ms));
}

TEST_F(SummaryStreamTest, ASuccessAfterTheScopeEndedIsASessionEndNotAFinishedStream) {
  exec_->run = [](const Context& ctx, const SummaryFrameFunc&) -> Status {
    (void)WaitForEnd(ctx);
    // Reports success although the scope has ended. The handler has to check the scope itself, or
    // the client would be told that a cancelled summary is finished.
    return Ok();
  };
  auto& c = Connect();
  ASSERT_TRUE(c.SendRequest("s1", "search.summary", kRequest));
  EXPECT_EQ(Started(), "a1");
  ASSERT_TRUE(c.Call("search.summary.cancel", R"({"request_id":"s1"})"));
  auto got = Stream(c, "s1");
  ASSERT_EQ(got.size(), 1u);
  ExpectError(got[0], "ERR_AUTH_REAUTH_REQUIRED", "summary session ended");
}

TEST_F(SummaryStreamTest, TheDeadlineEndsAStreamAndNoFrameFollowsIt) {
  Remake([] {
    HandlerOptions o;
    o.summary_timeout = 200ms;
    return o;
  }());
  // Written on the stream's thread and read by the test, hence atomic.
  std::atomic<bool> refused{false};
  exec_->run = [&](const Context& ctx, const SummaryFrameFunc& frame) -> Status {
    TV_RETURN_IF_ERROR(frame({"chunk", "before", {}}));
    (void)WaitForEnd(ctx);
    // The scope has ended by now, so the frame must be refused and not queued. Its error is
    // returned and becomes the stream's final message.
    Status late = frame({"chunk", "after", {}});
    refused = !late;
    return late;
  };
  auto& c = Connect();
  ASSERT_TRUE(c.SendRequest("s1", "search.summary", kRequest));
  auto got = Stream(c, "s1");
  // The frame sent before the deadline and the final error; a third message would be the late
  // frame.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(WirePayload(got[0]), R"({"type":"chunk","text":"before"})");
  ExpectError(got[1], "ERR_SERVER_ERROR", "context deadline exceeded");
  EXPECT_TRUE(refused.load());
}

TEST_F(SummaryStreamTest, ASignInChangeEndsARunningStream) {
  struct Auth : AuthExecutor {
    Result<AuthLoginResponsePayload> Login(const Context&, const std::string&, const std::string&) override {
      return AuthLoginResponsePayload{};
    }
    Status Logout(const Context&) override { return Ok(); }
  };
  handler_->WithAuthExecutor(std::make_shared<Auth>());
  exec_->run = [](const Context& ctx, const SummaryFrameFunc&) -> Status {
    Status end = WaitForEnd(ctx);
    // The scope's error says only that it was cancelled. The cause tells a sign-in change from a
    // cancel by the client.
    if (auto cause = ctx.Cause(); cause && Is(*cause, errAuthSessionChanged())) {
      return Fail(Coded("ERR_AUTH_REAUTH_REQUIRED", "summary interrupted"));
    }
    return end;
  };
  auto& a = Connect();
  auto& b = Connect();
  ASSERT_TRUE(a.SendRequest("s1", "search.summary", kRequest));
  EXPECT_EQ(Started(), "a1");
  ASSERT_TRUE(b.Call("auth.logout", ""));
  auto got = Stream(a, "s1");
  ASSERT_EQ(got.size(), 1u);
  // The code stands in the message as well because the executor's coded error is passed on with
  // its full text. The handler's own refusal of an ended session has no such prefix.
  ExpectError(got[0], "ERR_AUTH_REAUTH_REQUIRED", "ERR_AUTH_REAUTH_REQUIRED: summary interrupted");
}

TEST_F(SummaryStreamTest, AStreamThatGetsNoThreadIsRefusedAndFreesItsPlace) {
  // Switched by the test and read wherever the handler starts a thread, hence atomic.
  std::atomic<bool> fail{false};
  HandlerOptions o;
  o.spawn = [&](std::function<void()> body) -> Result<std::thread> {
    if (fail.load()) return Fail(Error("start thread: Resource temporarily unavailable"));
    return TrySpawn(std::move(body));
  };
  Remake(std::move(o));
  exec_->run = [](const Context&, const SummaryFrameFunc& frame) -> Status {
    return frame({"done", "", json::Raw::Parse("{}").value()});
  };
  auto& c = Connect();
  // The answer means the connection's own tasks are running.
  ASSERT_TRUE(c.Call("daemon.ping", ""));
  fail = true;
  ExpectError(c.Call("search.summary", kRequest), "ERR_DAEMON_BUSY", "summary could not be started");
  fail = false;
  // Had the failed start kept its entry, this request would be refused with "a summary is already
  // running".
  ASSERT_TRUE(c.SendRequest("s2", "search.summary", kRequest));
  EXPECT_EQ(Stream(c, "s2").back().env.type, "search.summary.response");
}

}  // namespace
}  // namespace tv::ipc
