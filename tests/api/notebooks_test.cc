// The notebook, cache-manifest and environment calls against the fake
// platform server.

#include "api/notebooks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/platform_test.h"
#include "api/policy.h"
#include "core/context.h"
#include "support/fake_server.h"

namespace tv::api {
namespace {

using tv::testing::Answer;

// Served with status 403, this body makes both the trace access and the manifest call answer
// "organization feature required" instead of an HTTP error.
constexpr const char* kFeatureRefusal = R"({"detail":"This feature is not enabled for your organization."})";

// Adds nothing to the base fixture, which supplies the fake server, its URL, the context and the
// last recorded request; it only gives these tests a suite name.
class NotebooksTest : public PlatformCallTest {};

TEST_F(NotebooksTest, LocalJupyterAccessDecisions) {
  // The id "c 1" must stay one path segment, so its space travels as %20.
  const std::string path = "/api/collections/c%201/local-jupyter-access/";
  const std::string enabled = R"({"feature":"local_jupyter","enabled":true,"collection_id":"c 1",)"
                              R"("organization_id":"o1"})";
  const std::string disabled = R"({"feature":"local_jupyter","enabled":false,"collection_id":"c 1"})";
  const std::string other = R"({"feature":"local_jupyter","enabled":false,"collection_id":"c2"})";
  // An answer counts as a decision only when status and body agree: 200 with enabled true, or 403
  // with enabled false, both for the collection asked about. A 200 that disagrees is an invalid
  // decision, while a 403 that disagrees, or names c2, falls back to the plain HTTP 403 error.
  struct Case {
    Answer answer;
    int enabled;       // 1 enabled, 0 disabled, -1 an error
    std::string want;  // the error text, or its prefix when it ends in ": "
  } cases[] = {
      {Answer::Json(200, enabled), 1, ""},
      {Answer::Json(403, disabled), 0, ""},
      {Answer::Json(200, disabled), -1, "invalid local Jupyter access decision"},
      {Answer::Json(201, R"({"feature":"other","enabled":true,"collection_id":"c 1"})"), -1,
       "invalid local Jupyter access decision"},
      {Answer::Json(200, R"({"feature":"local_jupyter","enabled":true,"collection_id":"c2"})"), -1,
       "invalid local Jupyter access decision"},
      {Answer::Json(200, "[]"), -1, "decode local Jupyter access: "},
      {Answer::Json(403, other), -1, "GET " + url_ + path + ": HTTP 403: " + other},
      {Answer::Json(403, R"({"feature":"local_jupyter","enabled":true,"collection_id":"c 1"})"), -1,
       "GET " + url_ + path + ": HTTP 403: "},
      {Answer::Status(500, "down"), -1, "GET " + url_ + path + ": HTTP 500: down"},
      {Answer::Json(403, kTermsRefusal), -1, "terms acceptance required: "},
  };
  for (const Case& c : cases) {
    // Routes the same path again for each case, so the loop relies on the newest route replacing
    // the one before it.
    srv_.Route("GET", path, {c.answer});
    auto got = GetLocalJupyterAccess(ctx_, url_, "tok", "c 1");
    SCOPED_TRACE(std::to_string(c.answer.status) + " " + c.answer.body);
    // Checked before the outcome is looked at, so the refused cases must have sent the token too.
    EXPECT_EQ(Last().headers.Get("Authorization"), "Bearer tok");
    if (c.enabled >= 0) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->enabled, c.enabled == 1);
      EXPECT_EQ(got->collection_id, "c 1");
      continue;
    }
    ASSERT_FALSE(got);
    // Wants ending in ": " are compared as prefixes because what follows is not fixed here, such
    // as a decoder's own words. "decode local Jupyter access: " therefore compares just the first
    // 29 characters; every other text must match whole.
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(got.error().Message().substr(0, c.want.size()), c.want);
    } else {
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST_F(NotebooksTest, TraceAccess) {
  const std::string path = "/api/collections/c1/notebook-tracing-access/";
  srv_.Route("GET", path,
             {Answer::Json(200, R"({"feature":"notebook_tracing","run_id":"r 1","operation":"write",)"
                                R"("authority":"a","expires_at":"2026-01-01T00:00:00Z","organization_id":"o",)"
                                R"("project_id":"p","collection_id":"c1","requester_id":"u"})")});
  auto got = GetNotebookTraceAccess(ctx_, url_, "tok", "c1", "r 1", "write");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->run_id, "r 1");
  EXPECT_EQ(got->expires_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(got->requester_id, "u");
  // The keys arrive in alphabetical order, not in argument order, and the space of "r 1" becomes a
  // plus sign here, unlike the %20 used in a path.
  EXPECT_EQ(Last().query, "operation=write&run_id=r+1");

  // Both keys are sent even when empty.
  ASSERT_TRUE(GetNotebookTraceAccess(ctx_, url_, "tok", "c1", "", ""));
  EXPECT_EQ(Last().query, "operation=&run_id=");

  // Anything but 200 is refused, even 201. The typed error is reserved for plain HTTP failures: a
  // recognised 403 refusal or a body that does not decode gives another error, hence status 0.
  struct Case {
    Answer answer;
    int status;  // of the NotebookTraceAccessHTTPError, 0 when there is none
    std::string want;
  } cases[] = {
      {Answer::Json(201, "{}"), 201, "GET notebook trace access: HTTP 201: {}"},
      {Answer::Status(404, "no such collection"), 404, "GET notebook trace access: HTTP 404: no such collection"},
      {Answer::Json(403, kTermsRefusal), 0, "terms acceptance required: "},
      {Answer::Json(403, kFeatureRefusal), 0, "organization feature required"},
      {Answer::Json(200, "nope"), 0, "decode notebook trace access: "},
  };
  for (const Case& c : cases) {
    srv_.Route("GET", path, {c.answer});
    auto refused = GetNotebookTraceAccess(ctx_, url_, "tok", "c1", "r", "read");
    ASSERT_FALSE(refused) << c.answer.status;
    EXPECT_EQ(refused.error().Message().substr(0, c.want.size()), c.want);
    const auto* http = As<NotebookTraceAccessHTTPError>(refused.error());
    // As gives null when the typed error is absent, so the 0 lets one check cover both its status
    // and its absence.
    EXPECT_EQ(http ? http->status_code() : 0, c.status) << refused.error().Message();
    if (http) {
      // The wrapped error must read the same as the outer one, so a caller that unwraps it loses
      // no text.
      EXPECT_EQ(http->err().Message(), refused.error().Message());
    }
  }
}

TEST_F(NotebooksTest, ManifestQueries) {
  const std::string path = "/api/collections/c1/cache-manifest/";
  // This single 204 serves all four cases; it has no body, and the call must turn it into an empty
  // page without a cursor, not a decode error.
  srv_.Route("GET", path, {Answer::Status(204)});
  // A page size of zero or less and an empty cursor or time are left out of the query, unlike the
  // trace access keys, which are sent empty. What remains is sorted by key and escaped: "cur/1"
  // becomes cur%2F1.
  struct Case {
    int page_size;
    std::string cursor, since, want_target;
  } cases[] = {
      {0, "", "", path},
      {-1, "", "", path},
      {500, "cur/1", "", path + "?cursor=cur%2F1&page_size=500"},
      {500, "", "2026-01-01T00:00:00Z", path + "?page_size=500&since=2026-01-01T00%3A00%3A00Z"},
  };
  for (const Case& c : cases) {
    auto page = GetCacheManifestPage(ctx_, url_, "tok", "c1", c.page_size, c.cursor, c.since);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_TRUE(page->results.empty());
    EXPECT_FALSE(page->next_cursor);
    EXPECT_EQ(Last().target, c.want_target);
    // A GET without a body must not announce a content type.
    EXPECT_FALSE(Last().headers.Has("Content-Type"));
  }
}

TEST_F(NotebooksTest, ManifestAnswers) {
  const std::string path = "/api/collections/c1/cache-manifest/";
  const std::string page =
      R"({"results":[{"entry_id":"e1","asset_id":"a1","content_id":"v1","file_key":"k","filename":"x.csv",)"
      R"("relative_path":"d/x.csv","size_bytes":12,"checksum":{"algorithm":"sha256","digest":"ab"},)"
      R"("source":"s3","external":true,"fetch_handle":"h1","updated_at":"2026-02-03T04:05:06Z"},)"
      R"({"entry_id":"e2","checksum":null}],"next_cursor":"n2","has_more":true,)"
      R"("snapshot_at":"2026-02-03T00:00:00Z","total_files":2,"total_bytes":9000000000})";
  // The answers are used in order: the full page for the first call, a 200 with an empty body for
  // the second.
  srv_.Route("GET", path, {Answer::Json(200, page), Answer::Json(200, "")});
  auto got = GetCacheManifestPage(ctx_, url_, "tok", "c1", 500, "", "");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->results.size(), 2u);
  const CacheManifestEntry& e = got->results[0];
  EXPECT_EQ(e.relative_path, "d/x.csv");
  EXPECT_EQ(e.size_bytes, 12);
  ASSERT_TRUE(e.checksum);
  EXPECT_EQ(e.checksum->digest, "ab");
  EXPECT_TRUE(e.external);
  EXPECT_EQ(FormatRFC3339(e.updated_at), "2026-02-03T04:05:06Z");
  // A null checksum must stay unset rather than become an empty one; this entry also shows that
  // missing fields are tolerated.
  EXPECT_FALSE(got->results[1].checksum);
  EXPECT_EQ(got->next_cursor, "n2");
  EXPECT_TRUE(got->has_more);
  // Larger than 32 bits can hold (4294967295 at most), so a narrower field would fail here.
  EXPECT_EQ(got->total_bytes, 9000000000);
  // An empty 200 body counts as an empty page, whereas a body of the wrong shape is a decode
  // error, as the cases below show.
  auto empty = GetCacheManifestPage(ctx_, url_, "tok", "c1", 500, "", "");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->results.empty());

  // The HTTP error quotes the full target including the query, so the page size has to appear in
  // the expected text.
  const std::string target = url_ + path + "?page_size=500";
  struct Case {
    Answer answer;
    std::string want;
  } cases[] = {
      {Answer::Status(500, "down"), "GET " + target + ": HTTP 500: down"},
      {Answer::Json(200, R"({"results":{}})"), "decode response: "},
      {Answer::Json(403, kFeatureRefusal), "organization feature required"},
  };
  for (const Case& c : cases) {
    srv_.Route("GET", path, {c.answer});
    auto refused = GetCacheManifestPage(ctx_, url_, "tok", "c1", 500, "", "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message().substr(0, c.want.size()), c.want);
  }
}

TEST_F(NotebooksTest, RedeemHandle) {
  const std::string path = "/api/collections/c1/cache-manifest/fetch/";
  // The first redemption gets the 200, the second the 410.
  srv_.Route("POST", path,
             {Answer::Json(200, R"({"url":"https://s/x?sig=1","expires_at":"2026-02-03T04:05:06+02:00",)"
                                R"("supports_range":true,"content_id":"v1","file_key":"k","checksum":null})"),
              Answer::Status(410, "expired handle")});
  // The quote inside the handle checks that the request body is escaped as JSON.
  auto got = RedeemManifestHandle(ctx_, url_, "tok", "c1", "h\"1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->url, "https://s/x?sig=1");
  EXPECT_TRUE(got->supports_range);
  EXPECT_FALSE(got->checksum);
  // The +02:00 offset must survive parsing and formatting; a time converted to UTC would print
  // differently.
  EXPECT_EQ(FormatRFC3339(got->expires_at), "2026-02-03T04:05:06+02:00");
  EXPECT_EQ(Last().body, R"({"fetch_handle":"h\"1"})");
  EXPECT_EQ(Last().headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(Last().headers.Get("Authorization"), "Bearer tok");

  auto refused = RedeemManifestHandle(ctx_, url_, "tok", "c1", "h");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "POST " + url_ + path + ": HTTP 410: expired handle");
}

TEST_F(NotebooksTest, Environment) {
  const std::string path = "/api/collections/c1/environment/";
  // The uneven spacing and the final newline are deliberate: raw must equal these bytes, which a
  // parsed and rewritten document would not.
  const std::string body =
      "{ \"layers\" : [ {\"order\":2,\"content_id\":\"v2\",\"checksum\":\"ab\","
      "\"checksum_algorithm\":\"sha256\",\"size_bytes\":7,\"downloadable\":true,"
      "\"asset\":{\"id\":\"a1\",\"title\":\"base\"}}, {\"order\":1,\"asset\":null} ],"
      " \"python\": \"3.12\" }\n";
  srv_.Route("GET", path, {Answer::Json(200, body)});
  auto env = GetNotebookEnvironment(ctx_, url_, "tok", "c1");
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(env->raw, body);
  ASSERT_EQ(env->layers.size(), 2u);
  // Layers keep the order of the answer: the one numbered 2 comes first and is not sorted behind
  // number 1.
  EXPECT_EQ(env->layers[0].order, 2);
  ASSERT_TRUE(env->layers[0].asset);
  EXPECT_EQ(env->layers[0].asset->title, "base");
  EXPECT_TRUE(env->layers[0].downloadable);
  EXPECT_FALSE(env->layers[1].asset);

  struct Case {
    Answer answer;
    std::string want;
  } cases[] = {
      {Answer::Json(201, "{}"), "GET environment: HTTP 201: {}"},
      {Answer::Status(404, "gone"), "GET environment: HTTP 404: gone"},
      {Answer::Json(200, R"({"layers":[{"order":"x"}]})"), "decode environment: "},
      {Answer::Json(403, kTermsRefusal), "terms acceptance required: "},
  };
  for (const Case& c : cases) {
    srv_.Route("GET", path, {c.answer});
    auto refused = GetNotebookEnvironment(ctx_, url_, "tok", "c1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message().substr(0, c.want.size()), c.want);
  }
}

TEST_F(NotebooksTest, TransportAndReadFailures) {
  // The answer starts as a 200 but its body breaks off early, so the calls must report a read
  // failure and not try to decode the fragment.
  Answer cut = Answer::Json(200, R"({"layers":[]})");
  cut.cut_off_after = 4;
  srv_.Route("GET", "/api/collections/c1/environment/", {cut});
  srv_.Route("GET", "/api/collections/c1/cache-manifest/", {cut});
  auto env = GetNotebookEnvironment(ctx_, url_, "tok", "c1");
  ASSERT_FALSE(env);
  // Finding the prefix with rfind at position 0 is a starts-with test.
  EXPECT_EQ(env.error().Message().rfind("read environment: ", 0), 0u) << env.error().Message();
  auto page = GetCacheManifestPage(ctx_, url_, "tok", "c1", 0, "", "");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().Message().rfind("read response: ", 0), 0u) << page.error().Message();

  // A stalled answer ends when the scope is cancelled, with the scope's error in the chain.
  const std::string path = "/api/collections/c1/local-jupyter-access/";
  srv_.Route("GET", path, {Answer::Hang()});
  // A scope of its own, so that cancelling it leaves ctx_ usable for the calls further down.
  auto [ctx, cancel] = Context::WithCancel(Context());
  // Cancels only once the request has reached the server, or after 30 s of waiting, so the call is
  // interrupted in flight rather than refused before it is sent. The thread holds its own copy of
  // cancel.
  std::thread canceller([&, cancel = cancel] {
    srv_.AwaitRequests(path, 1, std::chrono::seconds(30));
    cancel();
  });
  auto stalled = GetLocalJupyterAccess(ctx, url_, "tok", "c1");
  // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(Is(stalled.error(), ErrCanceled())) << stalled.error().Message();
  EXPECT_EQ(stalled.error().Message().rfind("GET local Jupyter access: ", 0), 0u) << stalled.error().Message();

  // An id that would leave its path segment is refused before any request.
  const size_t before = srv_.Requests().size();
  // Both ids would change the path: ".." climbs out of the collection and an empty one leaves no
  // segment. The unchanged request count below proves they were refused locally, not by the
  // server.
  EXPECT_FALSE(GetNotebookEnvironment(ctx_, url_, "tok", ".."));
  EXPECT_FALSE(GetNotebookTraceAccess(ctx_, url_, "tok", "", "r", "read"));
  EXPECT_EQ(srv_.Requests().size(), before);
}

}  // namespace
}  // namespace tv::api
