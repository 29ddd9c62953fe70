// The platform's calls that may hold their answer back while it thinks (the
// event streams, the AI search, a chat turn's thread) run until it ends:
// neither the stall guard of object-store traffic nor the idle guard of the
// other platform calls applies to them (their callers' scopes bound them). Both limits are lowered to 1 s, and guarded
// requests to the same fake server, held without an answer, are the clock:
// once the guards have cut them, a guarded stream would have been cut too,
// and only then does the fake answer.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "api/chat.h"
#include "api/console.h"
#include "api/summary.h"
#include "core/channel.h"
#include "core/http.h"
#include "platform_test.h"

namespace tv::api {
namespace {

using tv::testing::Answer;
using tv::testing::RecordedRequest;

constexpr auto kWait = std::chrono::seconds(60);  // the deadline of every wait
constexpr const char* kThread = "0a1b2c3d-0000-4000-8000-00000000abcd";
constexpr const char* kAsset = "6f1e2d3c-0000-4000-8000-0000000000aa";

class LongAnswerTest : public PlatformCallTest {
 protected:
  void SetUp() override {
    before_ = http::StallLimit();
    idle_before_ = http::IdleLimit();
    http::SetStallLimit(std::chrono::seconds(1));
    http::SetIdleLimit(std::chrono::seconds(1));
    srv_.Route("*", "/held", {Answer::Hang()});
  }
  void TearDown() override {
    http::SetStallLimit(before_);
    http::SetIdleLimit(idle_before_);
  }

  // An answer that tells the test it has gone silent and waits for the
  // release first.
  std::function<Answer(const RecordedRequest&)> Held(Answer answer) {
    return [silent = silent_, release = release_, answer](const RecordedRequest&) {
      silent->TrySend(1);
      auto [ctx, cancel] = Context::WithTimeout(Context(), kWait);
      if (!release->Receive(ctx)) return Answer::Status(500, "never released");
      return answer;
    };
  }

  // A guarded request of `method` and `body` to the held route: it must end
  // by the stall guard, or by the idle guard when `idle`.
  void CutByTheGuard(const std::string& method, const std::string& body, bool idle = false) {
    const http::Client guarded(http::ClientOptions{.stall_guard = !idle, .idle_guard = idle});
    http::Request req;
    req.method = method;
    req.url = url_ + "/held";
    req.body = body;
    auto [ctx, cancel] = Context::WithTimeout(Context(), kWait);
    auto cut = guarded.Do(ctx, req);
    ASSERT_FALSE(cut);
    const auto* why = As<http::TransportError>(cut.error());
    ASSERT_NE(why, nullptr) << cut.error().Message();
    EXPECT_EQ(why->kind(), idle ? http::TransportErrorKind::kIdle : http::TransportErrorKind::kTimeout)
        << cut.error().Message();
  }

  std::chrono::seconds before_{};
  std::chrono::milliseconds idle_before_{};
  // Shared with the server's threads.
  std::shared_ptr<Channel<int>> silent_ = std::make_shared<Channel<int>>(2);
  std::shared_ptr<Channel<int>> release_ = std::make_shared<Channel<int>>(2);
};

// A chat turn (the default client) and a summary stream (the client that
// hands redirects back) whose answers keep them waiting for the first byte.
TEST_F(LongAnswerTest, PlatformCallsWaitForTheirAnswers) {
  srv_.Handle("POST", "/api/chat/threads/" + std::string(kThread) + "/messages/",
              Held(Answer::Stream(200, "text/event-stream", [](const Answer::StreamWrite& w) {
                return w("event: chunk\ndata: late\n\nevent: done\ndata: {}\n\n");
              })));
  srv_.Handle("POST", "/api/search/llm/summarize/",
              Held(Answer::Stream(200, "text/event-stream", [](const Answer::StreamWrite& w) {
                return w("event: chunk\ndata: sum\n\nevent: done\ndata: {}\n\n");
              })));
  auto turn = std::async(std::launch::async, [&] { return ConsoleChatTurn(ctx_, url_, "tok", kThread, "q"); });
  std::vector<std::string> events;
  auto summary = std::async(std::launch::async, [&] {
    return StreamSearchSummary(
        ctx_, url_, "tok",
        [&](std::string_view event, std::string_view, std::string_view) -> Status {
          events.emplace_back(event);
          return Ok();
        },
        {kAsset}, "");
  });
  {
    auto [ctx, cancel] = Context::WithTimeout(Context(), kWait);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(silent_->Receive(ctx).has_value()) << "a call never reached the fake";
  }
  // The guard reckons speed over the last seconds, and a request just sent
  // counts as moving: the clock sends a body like theirs, started later, and
  // then waits through one more guarded stall.
  CutByTheGuard("POST", std::string(64, 'q'));
  CutByTheGuard("GET", "");
  CutByTheGuard("GET", "", true);
  release_->TrySend(1);
  release_->TrySend(1);

  auto chat = turn.get();
  ASSERT_TRUE(chat.result) << chat.result.error().Message();
  EXPECT_EQ(chat.result->content, "late");
  EXPECT_EQ(chat.result->status, "succeeded");
  auto streamed = summary.get();
  ASSERT_TRUE(streamed.result) << streamed.result.error().Message();
  EXPECT_EQ(events, (std::vector<std::string>{"chunk", "done"}));
}

// The calls that their callers bound with a limit of their own above the
// idle limit (the AI search, a chat turn that creates its thread) wait
// through a silence longer than the idle limit, within that limit; a call
// without such a limit (another console write) is still cut at the idle
// limit, after which the fake answers.
TEST_F(LongAnswerTest, CallsWithLimitsOfTheirOwnWaitPastTheIdleLimit) {
  const std::string found = R"({"results":[{"id":"a1"}],"query":"scans"})";
  srv_.Handle("POST", "/api/search/llm/", Held(Answer::Json(200, found)));
  srv_.Handle("POST", "/api/chat/threads/", Held(Answer::Json(201, R"({"id":")" + std::string(kThread) + R"("})")));
  srv_.Route("POST", "/api/chat/threads/" + std::string(kThread) + "/messages/",
             {Answer::Stream(200, "text/event-stream", [](const Answer::StreamWrite& w) {
               return w("event: chunk\ndata: hi\n\nevent: done\ndata: {}\n\n");
             })});
  srv_.Route("POST", "/api/transfers/t1/pause/", {Answer::Hang()});
  // The calls' own limit, far beyond the idle limit.
  auto [limited, end] = Context::WithTimeout(Context(), kWait);
  auto search = std::async(std::launch::async, [&, ctx = limited] {
    return ConsoleWrite(ctx, url_, "tok", "search.ai", "", "", R"({"nl_query":"scans"})");
  });
  auto turn = std::async(std::launch::async, [&, ctx = limited] { return ConsoleChatTurn(ctx, url_, "tok", "", "q"); });
  {
    auto [ctx, cancel] = Context::WithTimeout(Context(), kWait);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(silent_->Receive(ctx).has_value()) << "a call never reached the fake";
  }
  auto paused = ConsoleWrite(limited, url_, "tok", "transfer.pause", "t1", "", "");
  ASSERT_FALSE(paused.result);
  EXPECT_TRUE(http::IsIdleCut(paused.result.error())) << paused.result.error().Message();
  EXPECT_EQ(paused.result.error().Message(),
            "POST transfer.pause: Post \"" + url_ + "/api/transfers/t1/pause/\": no answer from the platform for 1 s");
  CutByTheGuard("GET", "", true);
  release_->TrySend(1);
  release_->TrySend(1);

  auto searched = search.get();
  ASSERT_TRUE(searched.result) << searched.result.error().Message();
  EXPECT_EQ(*searched.result, R"({"status":200,"data":)" + found + R"(,"retryAfter":""})");
  auto chat = turn.get();
  ASSERT_TRUE(chat.result) << chat.result.error().Message();
  EXPECT_EQ(chat.result->thread_id, kThread);
  EXPECT_EQ(chat.result->content, "hi");
}

}  // namespace
}  // namespace tv::api
