// The search, console, side-panel and preview requests at the handler:
// trimmed checks, capability lookups, time-outs and reply shapes.

#include "ipc/search_requests.h"

#include <string>

#include <gtest/gtest.h>

#include "fakes.h"

namespace tv::ipc {
namespace {

using namespace std::chrono_literals;

class SearchRequestsTest : public ScriptedFixture {};

// A row with an empty code must be accepted, and its last text then names the executor call it
// should reach; with a code set, the last text is the error message. Blank means nothing but
// whitespace: " \t " counts as no q, while " x " passes. An array as query fails in decoding, so
// it gives a parse error and not the "required" one that {} and null get.
TEST_F(SearchRequestsTest, RequiredTextsAreCheckedTrimmedAndPassedOnAsSent) {
  const std::string kInvalid = "ERR_INVALID_INPUT";
  const Case cases[] = {
      {"search.assets", R"({"q":" \t "})", kInvalid, "q is required"},
      {"search.assets", R"({"q":"x","limit":-1})", kInvalid, "limit must not be negative"},
      {"search.assets", R"({"q":" x "})", "", "SearchAssets"},
      {"search.query", R"({"query":{}})", kInvalid, "query is required"},
      {"search.query", R"({"query":null})", kInvalid, "query is required"},
      {"search.query", R"({"query":{"a":1},"limit":-1})", kInvalid, "limit must not be negative"},
      {"search.query", R"({"query":[1]})", "ERR_PARSE_ERROR",
       R"(json: cannot unmarshal array into field "SearchQueryPayload.query" of type object)"},
      {"search.query", R"({"query":{"a":1}})", "", "SearchQuery"},
      {"console.read", R"({"resource":" "})", kInvalid, "resource is required"},
      {"console.read", R"({"resource":"projects","params":["p"],"query":{"page":"2"}})", "", "ConsoleRead"},
      {"console.write", R"({"action":""})", kInvalid, "action is required"},
      {"console.write", R"({"action":"star"})", "", "ConsoleWrite"},
      {"console.chat", R"({"thread_id":"t","content":"\n"})", kInvalid, "content is required"},
      {"console.chat", R"({"content":"hi"})", "", "ConsoleChat"},
      {"asset.sidebar.read", R"({"asset_id":"a","resource":" "})", kInvalid, "asset_id and resource are required"},
      {"asset.sidebar.read", R"({"asset_id":" ","resource":"r"})", kInvalid, "asset_id and resource are required"},
      {"asset.sidebar.read", R"({"asset_id":"a","resource":"r"})", "", "ReadAssetSidebar"},
      {"asset.sidebar.write", R"({"asset_id":"a"})", kInvalid, "asset_id and action are required"},
      {"asset.sidebar.write", R"({"asset_id":"a","action":"tag","body":{"x":[1, 2]}})", "", "WriteAssetSidebar"},
      {"asset.preview.bytes", R"({"asset_id":"a","kind":"  "})", kInvalid, "asset_id and kind are required"},
      {"asset.preview.bytes", R"({"asset_id":"a","kind":"text"})", "", "ReadAssetPreviewBytes"},
  };
  ExpectCases(cases);

  // The texts reach the executor untrimmed, raw bodies compacted.
  auto& c = Connect();
  // The blanks around x and before a below show that trimming serves the check alone. An executor
  // that got "x" here would mean the handler had changed the client's text.
  ASSERT_TRUE(c.Call("search.assets", R"({"q":" x ","tags":"t"})"));
  ASSERT_TRUE(c.Call("asset.sidebar.write", R"({"asset_id":" a","action":"tag","body":{"x":[1, 2]}})"));
  auto calls = exec_->Calls();
  // Exactly two: the calls made by the accepted rows of the table must no longer be in the record
  // at this point.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].req, (nlohmann::json{{"q", " x "}, {"tags", "t"}}));
  EXPECT_EQ(calls[1].req, (nlohmann::json{{"asset_id", " a"}, {"action", "tag"}, {"body", {{"x", {1, 2}}}}}));
}

TEST_F(SearchRequestsTest, OptionalSetsAreLookedForOnTheAssetExecutorBeforeDecoding) {
  // This executor has none of the optional sets, so each lookup below fails. The payloads are
  // wrong on purpose: a string, nothing, an array, or an object without its required fields. Were
  // a payload decoded or checked first, the answer would be a parse or input error and not
  // ERR_NO_EXECUTOR.
  handler_->WithAssetExecutor(std::make_shared<FakeAssetExecutor>());
  auto& c = Connect();
  ExpectError(c.Call("console.write", R"("not a record")"), "ERR_NO_EXECUTOR", "no console write executor configured");
  ExpectError(c.Call("console.chat", ""), "ERR_NO_EXECUTOR", "no console chat executor configured");
  ExpectError(c.Call("search.query", "[]"), "ERR_NO_EXECUTOR", "no structured search executor configured");
  // The side-panel and preview requests answer with the general text although an asset executor is
  // installed; the console and structured search requests name the set they miss.
  ExpectError(c.Call("asset.sidebar.read", "{}"), "ERR_NO_EXECUTOR", "no asset executor configured");
  ExpectError(c.Call("asset.sidebar.write", "{}"), "ERR_NO_EXECUTOR", "no asset executor configured");
  ExpectError(c.Call("asset.preview.bytes", "{}"), "ERR_NO_EXECUTOR", "no asset executor configured");
  // The same object, installed again with its sets, is found at once.
  handler_->WithAssetExecutor(exec_);
  // The connection was opened before the swap, so the executor has to be looked up for each
  // request and not kept from the time of connecting.
  auto chat = c.Call("console.chat", R"({"content":"hi"})");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->env.type, "console.chat_response");
}

TEST_F(SearchRequestsTest, ConsoleWritesOfExactlySearchAiGetTheLongTimeOut) {
  // The three time-outs lie far apart, so the time left on a call's deadline tells which of them
  // it was given.
  Remake([] {
    HandlerOptions o;
    o.metadata_timeout = 1min;
    o.search_ai_timeout = 1h;
    o.chat_timeout = 3h;
    return o;
  }());
  auto& c = Connect();
  // The action is compared exactly: the leading blank of the second and the capital of the third
  // both lead to the one-minute metadata time-out, although a trimmed or case-blind comparison
  // would match.
  const char* writes[] = {R"({"action":"search.ai"})", R"({"action":" search.ai"})", R"({"action":"Search.ai"})"};
  for (const char* w : writes) ASSERT_TRUE(c.Call("console.write", w));
  ASSERT_TRUE(c.Call("console.chat", R"({"content":"hi"})"));
  auto calls = exec_->Calls();
  ASSERT_EQ(calls.size(), 4u);
  // Checked for each call first, because left() dereferences the optional deadline.
  for (const auto& call : calls) ASSERT_TRUE(call.deadline) << call.op;
  // Measured after all four calls have been answered, so some time has gone by and the bounds are
  // loose: one hour must still leave over 50 minutes, three hours over two, and one minute can't
  // reach two.
  auto left = [&](size_t i) { return *calls[i].deadline - Clock::now(); };
  EXPECT_GT(left(0), 50min);
  EXPECT_LT(left(1), 2min);
  EXPECT_LT(left(2), 2min);
  EXPECT_GT(left(3), 2h);
}

TEST_F(SearchRequestsTest, RepliesKeepTheirKeyOrderOmissionsAndAlwaysWrittenNulls) {
  auto& c = Connect();
  // nlohmann::json sorts the keys of its objects, so the order seen on the wire has to come from
  // the reply's own encoding. Asset a has no is_starred and b no size_bytes, and neither may turn
  // up as null or false.
  exec_->Reply("SearchAssets", {{"assets", {{{"id", "a"}, {"size_bytes", 3}}, {{"id", "b"}, {"is_starred", true}}}},
                                {"has_more", false}});
  auto page = c.Call("search.assets", R"({"q":"x"})");
  ASSERT_TRUE(page);
  // Compared as text, because a comparison of parsed values would not see the order of keys.
  EXPECT_EQ(WirePayload(*page),
            R"({"assets":[{"id":"a","size_bytes":3},{"id":"b","is_starred":true}],"has_more":false})");

  // The script leaves out message_id and result_count. Both are still written, as "" and null,
  // unlike the optional fields of an asset, which are dropped.
  exec_->Reply("ConsoleChat", {{"thread_id", "t"},
                               {"content", "ok"},
                               {"tool_trace", {{{"name", "search"}, {"ok", true}, {"elapsed_ms", 4}}}},
                               {"status", "done"}});
  auto chat = c.Call("console.chat", R"({"content":"hi"})");
  ASSERT_TRUE(chat);
  EXPECT_EQ(WirePayload(*chat),
            R"({"thread_id":"t","message_id":"","content":"ok","tool_trace":[{"name":"search","ok":true,)"
            R"("result_count":null,"elapsed_ms":4}],"status":"done"})");

  exec_->Reply("ReadAssetPreviewBytes", {{"kind", "text"}, {"data", "aGk="}, {"size", 2}, {"cap", 65536}});
  auto preview = c.Call("asset.preview.bytes", R"({"asset_id":"a","kind":"text"})");
  ASSERT_TRUE(preview);
  EXPECT_EQ(WirePayload(*preview), R"({"kind":"text","data":"aGk=","size":2,"cap":65536})");

  exec_->Reply("ConsoleRead", {{"resource", "projects"}, {"data", {{"b", 1}, {"a", 2}}}});
  auto read = c.Call("console.read", R"({"resource":"projects"})");
  ASSERT_TRUE(read);
  // Compared by value here: the order of keys inside data is not pinned.
  EXPECT_EQ(read->Payload(), (nlohmann::json{{"resource", "projects"}, {"data", {{"a", 2}, {"b", 1}}}}));
}

TEST_F(SearchRequestsTest, ASearchAnsweredAfterASignInChangeBeganIsRefused) {
  // The two gates fix the order of events: the search is inside the executor, then the sign-out is
  // answered, then the search may return its success.
  Gate entered, release;
  struct SlowSearch : ScriptedExecutors {
    Gate* entered;
    Gate* release;
    Result<SearchQueryResponsePayload> SearchQuery(const Context& ctx, const SearchQueryPayload& r) override {
      entered->Open();
      release->Wait();
      return ScriptedExecutors::SearchQuery(ctx, r);
    }
  };
  auto slow = std::make_shared<SlowSearch>();
  slow->entered = &entered;
  slow->release = &release;
  handler_->WithAssetExecutor(slow);
  struct Auth : AuthExecutor {
    Result<AuthLoginResponsePayload> Login(const Context&, const std::string&, const std::string&) override {
      return AuthLoginResponsePayload{"a@b.c", Time::FromUnix(1700000000, 0)};
    }
    Status Logout(const Context&) override { return Ok(); }
  };
  handler_->WithAuthExecutor(std::make_shared<Auth>());
  auto& a = Connect();
  auto& b = Connect();
  // Sent without waiting, since no answer can come before release opens; Call would block here.
  ASSERT_TRUE(a.SendRequest("q", "search.query", R"({"query":{"a":1}})"));
  // Without this wait the sign-out could overtake the search, which would then begin after the
  // change and prove nothing.
  entered.Wait();
  // The sign-out has to be answered while the search is still held. A sign-out that waited for
  // running searches would never return, as release opens only afterwards.
  ASSERT_TRUE(b.Call("auth.logout", ""));
  release.Open();
  // The executor succeeded, so the refusal comes from the handler, which drops a result that
  // belongs to the earlier session. The change was made on another connection, so the session is
  // shared by both.
  ExpectError(a.AwaitReply("q"), "ERR_AUTH_REAUTH_REQUIRED", "authentication session changed");
}

}  // namespace
}  // namespace tv::ipc
