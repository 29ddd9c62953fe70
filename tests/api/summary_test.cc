// The search summary stream against the fake platform server: frames are
// handed on as they arrive (the server sends the next piece only once the
// previous frame was delivered), and every way the stream can end.

#include "api/summary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/policy.h"
#include "core/channel.h"
#include "platform_test.h"

namespace tv::api {
namespace {

using tv::testing::Answer;

constexpr auto kWait = std::chrono::seconds(10);
constexpr const char* kPath = "/api/search/llm/summarize/";
constexpr const char* kAsset = "6f1e2d3c-0000-4000-8000-0000000000aa";

struct Frame {
  std::string event, text, data;
  bool operator==(const Frame&) const = default;
};

class SummaryTest : public PlatformCallTest {
 protected:
  WithStatus<void> Run(const Context& ctx, std::vector<std::string> ids = {kAsset}, std::string context = "") {
    return StreamSearchSummary(
        ctx, url_, "tok",
        [this](std::string_view e, std::string_view t, std::string_view d) -> Status {
          frames_.push_back({std::string(e), std::string(t), std::string(d)});
          if (on_frame_) return on_frame_();
          return Ok();
        },
        ids, context);
  }
  WithStatus<void> Run() { return Run(ctx_); }

  void Serve(std::string body, std::string type = "text/event-stream") {
    srv_.Route("POST", kPath, {Answer::Stream(200, type, [body](const Answer::StreamWrite& w) { return w(body); })});
  }

  std::vector<Frame> frames_;
  std::function<Status()> on_frame_;
};

TEST_F(SummaryTest, FramesArriveOneByOne) {
  // Each piece after the first waits until the frame before it was handed on.
  // Shared with the server's thread, which may still wait after the test's
  // call has returned.
  auto delivered = std::make_shared<Channel<int>>(8);
  on_frame_ = [delivered] {
    delivered->TrySend(1);
    return Ok();
  };
  srv_.Route("POST", kPath,
             {Answer::Stream(200, "text/event-stream; charset=utf-8", [delivered](const Answer::StreamWrite& w) {
               const char* pieces[] = {"event: chunk\ndata: A\n\n", "event: meta\ndata: {\"n\":1}\n\n",
                                       "event: chunk\ndata: B\n\n", "event: done\ndata: {}\n\n"};
               for (const char* p : pieces) {
                 if (!w(p)) return false;
                 auto [ctx, cancel] = Context::WithTimeout(Context(), kWait);
                 bool ok = delivered->Receive(ctx).has_value();
                 cancel();
                 if (!ok) return false;
               }
               return true;
             })});
  auto got = Run(ctx_, {kAsset, "6F1E2D3C-0000-4000-8000-0000000000BB"}, "short");
  ASSERT_TRUE(got.result) << got.result.error().Message();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(frames_, (std::vector<Frame>{
                         {"chunk", "A", ""}, {"meta", "", R"({"n":1})"}, {"chunk", "B", ""}, {"done", "", "{}"}}));
  auto req = Last();
  EXPECT_EQ(req.body, R"({"asset_ids":["6f1e2d3c-0000-4000-8000-0000000000aa","6F1E2D3C-0000-4000-8000-0000000000BB"],)"
                      R"("context":"short"})");
  EXPECT_EQ(req.headers.Get("Accept"), "text/event-stream");
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");
}

TEST_F(SummaryTest, Endings) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // "" for success
    size_t frames;
  } cases[] = {
      {"error event ends it well",
       "event: chunk\ndata: a\n\nevent: error\ndata: {\"reason\":\"x\"}\n\nevent: chunk\ndata: b\n\n", "", 2},
      {"no done", "event: chunk\ndata: a\n\nevent: chunk\ndata: b\n\n", "summary stream ended before completion", 2},
      {"done without a blank line", "event: chunk\ndata: a\n\nevent: done\ndata: {}",
       "summary stream ended before completion", 1},
      {"done without data", "event: done\n\n", "unreadable summary done frame", 0},
      {"meta that is not JSON", "event: meta\ndata: nope\n\n", "unreadable summary meta frame", 0},
      {"unknown events and nameless data are skipped", "event: ping\ndata: 1\n\ndata: 2\n\nevent: done\ndata: {}\n\n",
       "", 1},
  };
  for (const Case& c : cases) {
    frames_.clear();
    Serve(c.body);
    auto got = Run();
    EXPECT_EQ(got.status, 200) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(got.result) << c.name << ": " << got.result.error().Message();
    } else {
      ASSERT_FALSE(got.result) << c.name;
      EXPECT_EQ(got.result.error().Message(), c.error) << c.name;
    }
    EXPECT_EQ(frames_.size(), c.frames) << c.name;
  }
}

TEST_F(SummaryTest, CutOffIsAReadError) {
  srv_.Route("POST", kPath, {Answer::Stream(200, "text/event-stream", [](const Answer::StreamWrite& w) {
               w("event: chunk\ndata: a\n\nevent: chu");
               return false;
             })});
  auto got = Run();
  ASSERT_FALSE(got.result);
  EXPECT_NE(got.result.error().Message(), "summary stream ended before completion");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(frames_, (std::vector<Frame>{{"chunk", "a", ""}}));
}

TEST_F(SummaryTest, FrameCallbackFailureStopsReading) {
  on_frame_ = [&]() -> Status {
    if (frames_.size() == 2) return Fail(Error("console went away"));
    return Ok();
  };
  Serve("event: chunk\ndata: 1\n\nevent: chunk\ndata: 2\n\nevent: chunk\ndata: 3\n\nevent: done\ndata: {}\n\n");
  auto got = Run();
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.result.error().Message(), "console went away");
  EXPECT_EQ(frames_.size(), 2u);
}

TEST_F(SummaryTest, CancelBetweenLines) {
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  on_frame_ = [&] {
    cancel();
    return Ok();
  };
  Serve("event: chunk\ndata: 1\n\nevent: chunk\ndata: 2\n\nevent: done\ndata: {}\n\n");
  auto got = Run(ctx);
  ASSERT_FALSE(got.result);
  EXPECT_TRUE(Is(got.result.error(), ErrCanceled()));
  EXPECT_EQ(frames_.size(), 1u);
}

TEST_F(SummaryTest, SizeLimits) {
  // Whole stream: more than 8 MiB of lines, each well under the line limit.
  std::string body;
  const std::string line = "event: chunk\ndata: " + std::string(512 * 1024, 'q') + "\n\n";
  while (body.size() <= kSummaryStreamLimit) body += line;
  Serve(body + "event: done\ndata: {}\n\n");
  auto big = Run();
  ASSERT_FALSE(big.result);
  EXPECT_EQ(big.result.error().Message(), "summary stream exceeds 8 MiB");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(frames_.size(), kSummaryStreamLimit / line.size());

  // One line longer than 1 MiB.
  frames_.clear();
  Serve("event: chunk\ndata: " + std::string(kSummaryLineLimit, 'q') + "\n\nevent: done\ndata: {}\n\n");
  auto longline = Run();
  ASSERT_FALSE(longline.result);
  EXPECT_EQ(longline.status, 200);
  EXPECT_TRUE(frames_.empty());
}

TEST_F(SummaryTest, RefusedBeforeAnyRequest) {
  const std::string dash = "summary requires 1–50 asset UUIDs and at most 2000 context characters";
  std::vector<std::string> fifty(50, kAsset), fiftyone(51, kAsset);
  std::string ctx2000;
  for (int i = 0; i < 2000; ++i) ctx2000 += "\xC3\xA9";
  struct Case {
    std::vector<std::string> ids;
    std::string context;
    std::string want;
  } cases[] = {
      {{}, "", dash},
      {fiftyone, "", dash},
      {{kAsset}, ctx2000 + "x", dash},
      {{"{6f1e2d3c-0000-4000-8000-0000000000aa}"}, "", "invalid summary asset UUID"},
      {{" 6f1e2d3c-0000-4000-8000-0000000000aa"}, "", "invalid summary asset UUID"},
  };
  for (const Case& c : cases) {
    auto got = Run(ctx_, c.ids, c.context);
    ASSERT_FALSE(got.result) << c.want;
    EXPECT_EQ(got.result.error().Message(), c.want);
    EXPECT_EQ(got.status, 0);
  }
  EXPECT_TRUE(srv_.Requests().empty());

  Serve("event: done\ndata: {}\n\n");
  EXPECT_TRUE(Run(ctx_, fifty, ctx2000).result);
}

TEST_F(SummaryTest, NonStreamAnswers) {
  Serve("{}", "application/json");
  auto json = Run();
  ASSERT_FALSE(json.result);
  EXPECT_EQ(json.result.error().Message(), "summary response is not an event stream");
  EXPECT_EQ(json.status, 200);

  srv_.Route("POST", kPath, {Answer::Status(202, "later")});
  auto accepted = Run();
  ASSERT_FALSE(accepted.result);
  EXPECT_EQ(accepted.result.error().Message(), "summary HTTP 202: later");
  EXPECT_EQ(accepted.status, 202);

  srv_.Route("POST", kPath, {Answer::Redirect(302, "/elsewhere")});
  auto moved = Run();
  ASSERT_FALSE(moved.result);
  EXPECT_EQ(moved.status, 302);
  EXPECT_TRUE(srv_.RequestsTo("/elsewhere").empty());

  srv_.Route("POST", kPath, {Answer::Json(403, kTermsRefusal)});
  auto terms = Run();
  ASSERT_FALSE(terms.result);
  EXPECT_TRUE(Is(terms.result.error(), ErrTermsAcceptanceRequired()));
  EXPECT_EQ(terms.status, 403);
}

}  // namespace
}  // namespace tv::api
