// The console requests that the daemon relays to one platform call each
// (collections, projects, feature access, notebook tracing, the runner
// registry, the server's transfer list and client transfers), end to end:
// the real daemon binary on a temporary socket against the fake platform.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/daemon_child.h"
#include "support/fake_server.h"
#include "support/ipc_client.h"
#include "support/temp_env.h"

namespace tv::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tv::testing::Answer;
using tv::testing::FakeServer;
using tv::testing::IpcClient;
using tv::testing::IpcMessage;
using tv::testing::TempDir;
using json = nlohmann::json;

// Sent with status 403 in the refusal table, where the body decides the outcome: on the same
// notebook trace path, a 403 with the text "not yours" must become ERR_PERMISSION_DENIED, while
// this code must become ERR_TERMS_ACCEPTANCE_REQUIRED.
constexpr const char* kTermsRefusal = R"({"code":"terms_acceptance_required"})";
// Unlike the terms refusal this body has no code field, just a detail sentence. Sent with 403 to
// runner.update_scopes, it must come back as ERR_ORGANIZATION_FEATURE_REQUIRED.
constexpr const char* kFeatureRefusal = R"({"detail":"This feature is not enabled for your organization."})";
// Serves both as the platform's answer and as part of the expected reply, so a runner has to pass
// through the daemon with all its fields. The two null fields matter: dropping them or turning
// them into empty values would fail the comparison.
constexpr const char* kRunner =
    R"({"id":"r1","name":"gpu","kind":"k8s","organization":null,"status":"ok","online":true,)"
    R"("allowed_job_types":["a"],"effective_allowed_job_types":null})";

// GoogleTest builds a new fixture object for each test, so routes and recorded requests do not
// carry over between tests. Within one test they do pile up, which is why the tests take the last
// request or compare counts from before and after a call.
class PlatformRequestsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon gets the sign-in to the fake platform when it is constructed, so platform_ has to
    // exist by then. The token it ends up sending is the "Bearer tok" that the relay test checks.
    daemon_ = std::make_unique<Daemon>(home_.path(), Socket(), SignedInTo(platform_));
    auto c = IpcClient::Connect(Socket());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use client_
    // without checking it for null.
    ASSERT_TRUE(c) << c.error().Message() << daemon_->Log();
    client_ = std::move(*c);
  }

  // Derived from home_, so the daemon and the client agree on the path and each fixture has a
  // socket of its own.
  std::string Socket() const { return (home_.path() / "d.sock").string(); }

  // Sends one request and returns its reply; fails the test when none comes.
  IpcMessage Call(const std::string& type, const std::string& payload) {
    auto reply = client_->Call(type, payload, 20s);
    // The streamed text is evaluated only when the expectation fails, so error() is not touched
    // when there is a reply.
    EXPECT_TRUE(reply) << type << ": " << reply.error().Message() << daemon_->Log();
    // An ASSERT cannot be used in a function that returns a value. The empty message lets the
    // caller run on, and its own check of the reply type then fails as well.
    return reply ? *reply : IpcMessage{};
  }

  // The last request the platform received at `path`.
  tv::testing::RecordedRequest LastTo(const std::string& path) {
    // Matches on the path alone, whatever the method. Where a path has both GET and POST routes,
    // the result is whichever request came last.
    auto reqs = platform_.RequestsTo(path);
    EXPECT_FALSE(reqs.empty()) << path;
    return reqs.empty() ? tv::testing::RecordedRequest{} : reqs.back();
  }

  // Members are destroyed in reverse order: first the client, then the daemon, then the home
  // directory, then the platform. Keep this order, so that the daemon is gone before the directory
  // and the server it was started with.
  FakeServer platform_;
  TempDir home_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<IpcClient> client_;
};

// Replies are compared whole, so a field the daemon should leave out fails the test just as a
// missing one does. For collection.create the platform's is_root, effective_flags and empty
// owner_user_id must not reach the console; for notebook.trace.access the same holds for the field
// "extra".
TEST_F(PlatformRequestsE2E, RelaysEachRequestAndMapsItsAnswer) {
  // Several cases differ only in what the platform leaves out. For feature access, "supported"
  // follows the presence of feature_flags: an empty object gives true, a missing key gives false.
  // A runner list of null becomes an empty list, and a job type with just a value gets empty texts
  // and publicly_submittable false.
  struct Case {
    std::string type, payload;
    // The path is written as it travels, with escapes. Transfer id "t/1" has to appear as "t%2F1",
    // or its slash would split the id into two path segments.
    std::string method, path;
    Answer answer;
    std::string reply_type, reply;  // the reply's whole payload
  } cases[] = {
      {"collection.create", R"({"title":"T","owner_type":"project","owner_id":"p1","parent_id":"c0"})", "POST",
       "/api/collections/",
       Answer::Json(201, R"({"id":"c9","title":"T","parent_id":"c0","owner_user_id":"","owner_project_id":"p1",)"
                         R"("is_root":false,"effective_flags":3})"),
       "collection.create_response", R"({"collection_id":"c9","title":"T","parent_id":"c0","owner_project_id":"p1"})"},
      {"project.create", R"({"name":"P"})", "POST", "/api/projects/",
       Answer::Json(201, R"({"id":"p9","name":"P","description":"","owner_id":"u1","organization_id":"",)"
                         R"("root_collection_id":"rc","member_count":3,"effective_flags":7,)"
                         R"("created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-03T00:00:00Z"})"),
       "project.create_response",
       R"({"project_id":"p9","name":"P","owner_id":"u1","root_collection_id":"rc","created_at":"2026-01-02T03:04:05Z"})"},
      {"feature.access.get", "{}", "GET", "/api/me/",
       Answer::Json(200, R"({"id":"u1","feature_flags":{"a":true,"b":false},)"
                         R"("organization_feature_flags":{"o1":{"a":false}},"is_system_admin":true})"),
       "feature.access.get_result",
       R"({"features":{"a":true,"b":false},"organization_features":{"o1":{"a":false}},"is_system_admin":true,)"
       R"("supported":true})"},
      {"feature.access.get", "{}", "GET", "/api/me/", Answer::Json(200, R"({"id":"u1","is_system_admin":true})"),
       "feature.access.get_result",
       R"({"features":{},"organization_features":{},"is_system_admin":true,"supported":false})"},
      {"feature.access.get", "{}", "GET", "/api/me/", Answer::Json(200, R"({"feature_flags":{}})"),
       "feature.access.get_result",
       R"({"features":{},"organization_features":{},"is_system_admin":false,"supported":true})"},
      {"notebook.trace.access", R"({"collection_id":"c1","run_id":"r 1","operation":"write"})", "GET",
       "/api/collections/c1/notebook-tracing-access/",
       Answer::Json(200, R"({"feature":"notebook_tracing","run_id":"r 1","operation":"write","authority":"au",)"
                         R"("expires_at":"2026-01-01T00:00:00Z","organization_id":"o","project_id":"p",)"
                         R"("collection_id":"c1","requester_id":"u","extra":1})"),
       "notebook.trace.access_response",
       R"({"feature":"notebook_tracing","run_id":"r 1","operation":"write","authority":"au",)"
       R"("expires_at":"2026-01-01T00:00:00Z","organization_id":"o","project_id":"p","collection_id":"c1",)"
       R"("requester_id":"u"})"},
      {"runner.list", "{}", "GET", "/api/runners/", Answer::Json(200, std::string("[") + kRunner + "]"),
       "runner.list_result", std::string(R"({"runners":[)") + kRunner + "]}"},
      {"runner.list", "{}", "GET", "/api/runners/", Answer::Json(200, "null"), "runner.list_result",
       R"({"runners":[]})"},
      {"runner.job_types.get", "{}", "GET", "/api/runners/job-types/",
       Answer::Json(200, R"([{"value":"nb","label":"Notebook","description":"d","publicly_submittable":true},)"
                         R"({"value":"etl"}])"),
       "runner.job_types.get_result",
       R"({"job_types":[{"value":"nb","label":"Notebook","description":"d","publicly_submittable":true},)"
       R"({"value":"etl","label":"","description":"","publicly_submittable":false}]})"},
      {"runner.job_types.get", "{}", "GET", "/api/runners/job-types/", Answer::Json(200, "[]"),
       "runner.job_types.get_result", R"({"job_types":[]})"},
      {"runner.update_scopes", R"({"runner_id":"r1","allowed_job_types":["a"]})", "PATCH", "/api/runners/r1/",
       Answer::Json(200, kRunner), "runner.update_scopes_result", std::string(R"({"runner":)") + kRunner + "}"},
      {"transfer.server_list", R"({"page":2,"page_size":20,"status":["running","failed"],"q":"x"})", "GET",
       "/api/transfers/",
       Answer::Json(200, R"({"count":41,"next":null,"previous":null,"results":[{"id":"t1","asset_content_id":"v1",)"
                         R"("type":"upload","status":"running","origin":"user","bytes_transferred":5,)"
                         R"("total_bytes":10,"created_at":"c","updated_at":"u","asset_content_title":"T",)"
                         R"("project_name":"pn","project_id":"p","repository_name":"rn","repository_id":"r",)"
                         R"("executor":"client","claimed_by_endpoint_id":"e1","claimed_endpoint_name":"lab",)"
                         R"("target_endpoint_id":"e2","target_endpoint_name":"hpc",)"
                         R"("available_actions":["pause"]}]})"),
       "transfer.server_list_response",
       R"({"transfers":[{"transfer_id":"t1","title":"T","type":"upload","status":"running",)"
       R"("bytes_transferred":5,"total_bytes":10,"created_at":"c","updated_at":"u","origin":"user",)"
       R"("project_id":"p","project_name":"pn","repository_id":"r","repository_name":"rn","executor":"client",)"
       R"("claimed_endpoint_id":"e1","claimed_endpoint_name":"lab","target_endpoint_id":"e2",)"
       R"("target_endpoint_name":"hpc","available_actions":["pause"]}],"count":41})"},
      {"transfer.server_list", "{}", "GET", "/api/transfers/",
       Answer::Json(200, R"({"count":7,"next":null,"previous":null,"results":[]})"), "transfer.server_list_response",
       R"({"transfers":[],"count":7})"},
      {"client_transfer.pause", R"({"transfer_id":"t/1"})", "POST", "/api/transfers/t%2F1/pause/",
       Answer::Json(201, R"({"id":"t/1","status":"paused"})"), "client_transfer.pause_response",
       R"({"transfer_id":"t/1","status":"paused"})"},
      {"client_transfer.restart", R"({"transfer_id":"t1"})", "POST", "/api/transfers/t1/restart/",
       Answer::Json(200, R"({"id":"t1","status":"queued"})"), "client_transfer.restart_response",
       R"({"transfer_id":"t1","status":"queued"})"},
  };
  // The order of the cases matters for the checks after the loop: the two transfer.server_list
  // cases are later told apart by their position among the recorded requests.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.payload);
    // Routing a path again replaces its earlier script. The three feature access cases share
    // /api/me/ and depend on this to get their own answers.
    platform_.Route(c.method, c.path, {c.answer});
    IpcMessage reply = Call(c.type, c.payload);
    EXPECT_EQ(reply.env.type, c.reply_type) << reply.text;
    // Both sides are compared as parsed JSON, so key order and spacing in the reply do not matter.
    EXPECT_EQ(reply.Payload(), json::parse(c.reply)) << reply.text;
    auto sent = LastTo(c.path);
    // The path lookup ignores the method, so the method needs a check of its own.
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.headers.Get("Authorization"), "Bearer tok");
  }

  // What the platform was asked.
  EXPECT_EQ(json::parse(LastTo("/api/collections/").body),
            json::parse(R"({"alias":"","description":"","license":"","owner_id":"p1","owner_type":"project",)"
                        R"("parent_id":"c0","title":"T"})"));
  // The query is compared as text, which pins the key order and the form encoding: the space in
  // run id "r 1" is sent as a plus sign.
  EXPECT_EQ(LastTo("/api/collections/c1/notebook-tracing-access/").query, "operation=write&run_id=r+1");
  // The runner id goes into the path and must not be repeated in the body.
  EXPECT_EQ(LastTo("/api/runners/r1/").body, R"({"allowed_job_types":["a"]})");
  auto lists = platform_.RequestsTo("/api/transfers/");
  // Fatal, because the next lines index into the list.
  ASSERT_EQ(lists.size(), 2u);
  // The daemon adds ordering and origin itself. The two statuses are joined with a comma into one
  // parameter, and that comma is escaped as %2C.
  EXPECT_EQ(lists[0].query, "ordering=-created_at&origin=user&page=2&page_size=20&q=x&status=running%2Cfailed");
  // With an empty payload the page, q and status parameters are left out altogether, while
  // page_size falls back to 50.
  EXPECT_EQ(lists[1].query, "ordering=-created_at&origin=user&page_size=50");
  // A pause has nothing to say beyond its path, yet it still sends an empty JSON object as its
  // body.
  EXPECT_EQ(LastTo("/api/transfers/t%2F1/pause/").body, "{}");
}

// A null list and an empty list mean different things to the platform. Null is sent only for reset
// true, which also overrides a list in the same request; a missing or null allowed_job_types
// without a reset goes out as an empty list. A given list keeps its order, so "b","a" is not
// sorted.
TEST_F(PlatformRequestsE2E, RunnerScopeUpdatesTellResetFromEmpty) {
  // This one answer serves all four calls, so the replies look alike and the body sent is what
  // tells the cases apart.
  platform_.Route("PATCH", "/api/runners/r1/", {Answer::Json(200, kRunner)});
  struct Case {
    std::string payload, sent;
  } cases[] = {
      {R"({"runner_id":"r1","reset":true,"allowed_job_types":["a","b"]})", R"({"allowed_job_types":null})"},
      {R"({"runner_id":"r1","reset":false})", R"({"allowed_job_types":[]})"},
      {R"({"runner_id":"r1","allowed_job_types":null})", R"({"allowed_job_types":[]})"},
      {R"({"runner_id":"r1","allowed_job_types":["b","a"]})", R"({"allowed_job_types":["b","a"]})"},
  };
  for (const Case& c : cases) {
    IpcMessage reply = Call("runner.update_scopes", c.payload);
    EXPECT_EQ(reply.env.type, "runner.update_scopes_result") << reply.text;
    EXPECT_EQ(LastTo("/api/runners/r1/").body, c.sent) << c.payload;
  }
}

// Zero and negative sizes count as not given and become the default 50, while 200 is passed on
// unchanged.
TEST_F(PlatformRequestsE2E, ServerListPageSizes) {
  platform_.Route("GET", "/api/transfers/", {Answer::Json(200, R"({"count":0,"results":[]})")});
  struct Case {
    std::string payload, page_size;
  } cases[] = {
      {R"({"page_size":0})", "50"},
      {R"({"page_size":-4})", "50"},
      {R"({"page_size":200})", "200"},
  };
  for (const Case& c : cases) {
    IpcMessage reply = Call("transfer.server_list", c.payload);
    EXPECT_EQ(reply.env.type, "transfer.server_list_response") << reply.text;
    // The suffix match works because page_size is the last parameter when the request has no q or
    // status. It also keeps 50 from matching a longer number such as 500.
    EXPECT_THAT(LastTo("/api/transfers/").query, ::testing::EndsWith("page_size=" + c.page_size)) << c.payload;
  }
}

// Covers two kinds of refusal: those the platform answers and those the daemon makes itself. The
// status mapping depends on the request: a 404 is ERR_COLLECTION_NOT_FOUND for notebook tracing
// but ERR_SERVER_ERROR for client_transfer.pause. A success status can be refused too, as with 201
// for the notebook trace or a 200 whose body has the wrong shape.
TEST_F(PlatformRequestsE2E, RefusalCodes) {
  const std::string notebook = R"({"collection_id":"c1","run_id":"r","operation":"read"})";
  const std::string trace_path = "/api/collections/c1/notebook-tracing-access/";
  struct Case {
    std::string type, payload;
    std::string method, path;  // empty: the daemon refuses before any platform call
    // Left at its default in the cases without a path, where the loop sets up no route.
    Answer answer;
    // Long platform bodies are cut in the message. In the restart case 600 characters come in, and
    // exactly 512 of them must be followed by the truncation mark, so 88 are dropped.
    std::string code, message;  // message: a part of the reply's message
  } cases[] = {
      {"notebook.trace.access", notebook, "GET", trace_path, Answer::Status(400, "bad op"), "ERR_INVALID_INPUT",
       "ERR_INVALID_INPUT: GET notebook trace access: HTTP 400: bad op"},
      {"notebook.trace.access", notebook, "GET", trace_path, Answer::Status(403, "not yours"), "ERR_PERMISSION_DENIED",
       "GET notebook trace access: HTTP 403: not yours"},
      {"notebook.trace.access", notebook, "GET", trace_path, Answer::Status(404, "no such collection"),
       "ERR_COLLECTION_NOT_FOUND", "ERR_COLLECTION_NOT_FOUND: GET notebook trace access: HTTP 404: no such collection"},
      {"notebook.trace.access", notebook, "GET", trace_path, Answer::Json(201, "{}"), "ERR_SERVER_ERROR",
       "GET notebook trace access: HTTP 201: {}"},
      {"notebook.trace.access", notebook, "GET", trace_path, Answer::Json(403, kTermsRefusal),
       "ERR_TERMS_ACCEPTANCE_REQUIRED", "terms acceptance required"},
      {"notebook.trace.access", notebook, "GET", trace_path, Answer::Json(200, "[]"), "ERR_SERVER_ERROR",
       "decode notebook trace access: "},
      {"feature.access.get", "{}", "GET", "/api/me/", Answer::Json(401, R"({"detail":"expired"})"), "ERR_SERVER_ERROR",
       R"(GET feature access: HTTP 401: {"detail":"expired"})"},
      {"runner.list", "{}", "GET", "/api/runners/", Answer::Json(403, kTermsRefusal), "ERR_TERMS_ACCEPTANCE_REQUIRED",
       "terms acceptance required"},
      {"runner.list", "{}", "GET", "/api/runners/", Answer::Status(204), "ERR_SERVER_ERROR", "decode GET runners: "},
      {"runner.job_types.get", "{}", "GET", "/api/runners/job-types/", Answer::Status(500, "down"), "ERR_SERVER_ERROR",
       "GET runner job types: HTTP 500: down"},
      {"runner.update_scopes", R"({"runner_id":"r1"})", "PATCH", "/api/runners/r1/", Answer::Json(403, kFeatureRefusal),
       "ERR_ORGANIZATION_FEATURE_REQUIRED", "organization feature required"},
      {"collection.create", R"({"title":"T","owner_type":"user","owner_id":"u1"})", "POST", "/api/collections/",
       Answer::Status(500, "down"), "ERR_SERVER_ERROR", "HTTP 500: down"},
      {"project.create", R"({"name":"P"})", "POST", "/api/projects/", Answer::Json(403, kTermsRefusal),
       "ERR_TERMS_ACCEPTANCE_REQUIRED", "terms acceptance required"},
      {"transfer.server_list", "{}", "GET", "/api/transfers/", Answer::Status(502, "gateway"), "ERR_SERVER_ERROR",
       "HTTP 502: gateway"},
      {"client_transfer.pause", R"({"transfer_id":"t9"})", "POST", "/api/transfers/t9/pause/",
       Answer::Json(404, R"({"detail":"Not found."})"), "ERR_SERVER_ERROR",
       R"(pause transfer: HTTP 404: {"detail":"Not found."})"},
      {"client_transfer.restart", R"({"transfer_id":"t9"})", "POST", "/api/transfers/t9/restart/",
       Answer::Status(409, std::string(600, 'x')), "ERR_SERVER_ERROR",
       "restart transfer: HTTP 409: " + std::string(512, 'x') + "...(truncated)"},
      // Refused by the daemon's own checks.
      {"collection.create",
       R"({"owner_type":"user","owner_id":"u1"})",
       "",
       "",
       {},
       "ERR_INVALID_INPUT",
       "title is required"},
      {"project.create", R"({"description":"d"})", "", "", {}, "ERR_INVALID_INPUT", "name is required"},
      {"notebook.trace.access",
       R"({"collection_id":"c1","operation":"read"})",
       "",
       "",
       {},
       "ERR_INVALID_INPUT",
       "collection_id, run_id, and operation are required"},
      {"client_transfer.upload",
       R"({"content_id":"v1","endpoint_id":"e1","source_path":"/d"})",
       "",
       "",
       {},
       "ERR_PARSE_ERROR",
       "endpoint_id, source_path and folder_grant_id are required"},
      {"client_transfer.upload",
       R"({"content_id":"v1","endpoint_id":"e1","source_path":"/d","folder_grant_id":"g1",)"
       R"("asset":{"title":"T","owner_type":"user","owner_id":"u1","files":[]}})",
       "",
       "",
       {},
       "ERR_PARSE_ERROR",
       "supply exactly one of content_id or asset"},
      {"client_transfer.pause", "{}", "", "", {}, "ERR_PARSE_ERROR", "transfer_id is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.payload);
    // The platform keeps the requests of earlier cases, so the check at the end of the loop needs
    // the count from just before this call.
    const size_t before = platform_.Requests().size();
    if (!c.path.empty()) platform_.Route(c.method, c.path, {c.answer});
    IpcMessage reply = Call(c.type, c.payload);
    EXPECT_EQ(reply.env.type, "daemon.error") << reply.text;
    // A reply without a code reads as an empty text and fails the comparison with the expected
    // code.
    EXPECT_EQ(reply.Payload().value("code", ""), c.code) << reply.text;
    EXPECT_THAT(reply.Payload().value("message", ""), HasSubstr(c.message));
    // Exactly one more request shows that the daemon does not retry after answers such as 500 or
    // 502. No more requests shows that its own checks run before it contacts the platform.
    EXPECT_EQ(platform_.Requests().size(), before + (c.path.empty() ? 0 : 1));
  }
}

// The asset preparation's platform side: asset A (created, 201) with
// content version C as its only version.
void RouteNewAsset(FakeServer& platform) {
  // The id A returned here has to match the A in the paths below, since the daemon builds its next
  // calls from it.
  platform.Route("POST", "/api/assets/", {Answer::Json(201, R"({"id":"A"})")});
  platform.Route("POST", "/api/assets/A/content/", {Answer::Json(201, R"({"id":"C","files":[],"status":"pending"})")});
  platform.Route("GET", "/api/assets/A/content/", {Answer::Json(200, R"([{"id":"C","files":[],"status":"pending"}])")});
  // The rollback call. The upload test counts requests to this path to tell whether the asset was
  // discarded.
  platform.Route("DELETE", "/api/assets/A/", {Answer::Status(204)});
}

// The argument is the text of one JSON member without braces, such as "content_id":"V". Pass
// either content_id or asset: the daemon refuses a request with both.
std::string ClientUpload(const std::string& content_or_asset) {
  return R"({"endpoint_id":"e1","source_path":"/data/run 1/x.csv","folder_grant_id":"g1",)" + content_or_asset + "}";
}

// A member to hand to ClientUpload, not a complete JSON document. The local path is deliberately
// easy to spot, since the upload test searches for it in what the platform receives.
constexpr const char* kNewAsset =
    R"("asset":{"title":"Data","owner_type":"user","owner_id":"u1",)"
    R"("files":[{"local_path":"/nowhere/x.csv","filename":"x.csv","size":12,"content_type":"text/csv"}]})";

// With a content version named by the caller, the daemon has no asset to prepare, so the whole
// upload is a single platform call.
TEST_F(PlatformRequestsE2E, ClientUploadIntoNamedContentVersion) {
  // Answers are handed out in order: the first upload is accepted, the second is refused.
  platform_.Route("POST", "/api/client-transfers/",
                  {Answer::Json(201, R"({"id":"ct1","status":"queued"})"), Answer::Status(400, "grant revoked")});
  IpcMessage ok = Call("client_transfer.upload", ClientUpload(R"("content_id":"V")"));
  EXPECT_EQ(ok.env.type, "client_transfer.upload_response") << ok.text;
  EXPECT_EQ(ok.Payload(), json::parse(R"({"transfer_id":"ct1","status":"queued"})"));
  // The request is reshaped on the way: endpoint_id becomes client_endpoint_id, and the source
  // path and grant move into source_target with kind "local".
  EXPECT_EQ(json::parse(LastTo("/api/client-transfers/").body),
            json::parse(R"({"client_endpoint_id":"e1","content_id":"V","source_target":{"kind":"local",)"
                        R"("path":"/data/run 1/x.csv","folder_grant_id":"g1"},"type":"upload"})"));

  // A refusal is the reply's error, with nothing to roll back.
  IpcMessage refused = Call("client_transfer.upload", ClientUpload(R"("content_id":"V")"));
  // A 400 here stays a server error, unlike the 400 for notebook tracing, which becomes
  // ERR_INVALID_INPUT.
  EXPECT_EQ(refused.Payload().value("code", ""), "ERR_SERVER_ERROR") << refused.text;
  EXPECT_THAT(refused.Payload().value("message", ""), HasSubstr("create client upload: HTTP 400: grant revoked"));
  // Looks at the requests of both uploads, so a stray call to create, read or delete an asset in
  // either one would show up.
  for (const auto& r : platform_.Requests()) EXPECT_EQ(r.path, "/api/client-transfers/") << r.method;
}

// Follows an upload that brings its own asset through three outcomes: accepted, refused at the
// client transfer after the asset exists, and refused while its content version is being created.
// The three share one platform, so the later steps build on the earlier routes and counts.
TEST_F(PlatformRequestsE2E, ClientUploadPreparesTheAssetAndTrashesItWhenRefused) {
  RouteNewAsset(platform_);
  platform_.Route("POST", "/api/client-transfers/",
                  {Answer::Json(201, R"({"id":"ct1","status":"queued"})"), Answer::Status(500, "no endpoint")});

  IpcMessage ok = Call("client_transfer.upload", ClientUpload(kNewAsset));
  EXPECT_EQ(ok.env.type, "client_transfer.upload_response") << ok.text;
  EXPECT_EQ(ok.Payload().value("transfer_id", ""), "ct1");
  // C is the id the platform gave the new content version, which shows that the upload uses the
  // version just prepared.
  EXPECT_EQ(json::parse(LastTo("/api/client-transfers/").body)["content_id"], "C");
  // The declared files carry names, sizes and types, never the local path.
  const std::string declared = LastTo("/api/assets/A/content/").body;
  EXPECT_THAT(declared, HasSubstr(R"("filename":"x.csv")"));
  EXPECT_THAT(declared, ::testing::Not(HasSubstr("/nowhere")));
  // Has to run before the second upload, whose refusal does trash the asset.
  EXPECT_TRUE(platform_.RequestsTo("/api/assets/A/").empty()) << "nothing is trashed after a success";

  IpcMessage refused = Call("client_transfer.upload", ClientUpload(kNewAsset));
  EXPECT_EQ(refused.Payload().value("code", ""), "ERR_SERVER_ERROR") << refused.text;
  EXPECT_THAT(refused.Payload().value("message", ""), HasSubstr("create client upload: HTTP 500: no endpoint"));
  auto trashed = platform_.RequestsTo("/api/assets/A/");
  // Exactly one, counted over both uploads: none from the accepted one and one from the refused
  // one. It is fatal because the next line reads the first element.
  ASSERT_EQ(trashed.size(), 1u) << daemon_->Log();
  EXPECT_EQ(trashed[0].method, "DELETE");
  EXPECT_THAT(daemon_->Log(), HasSubstr("discarded the empty asset created by a failed upload"));

  // A quota refusal of the content version keeps its code and never reaches
  // the client-transfer call.
  platform_.Route("POST", "/api/assets/A/content/",
                  {Answer::Json(409, R"({"code":"ERR_QUOTA_EXCEEDED","detail":"over quota"})")});
  // Replaces the earlier listing, so the platform does not show a version C whose creation it has
  // just refused.
  platform_.Route("GET", "/api/assets/A/content/", {Answer::Json(200, "[]")});
  // Taken after the two earlier uploads, whose requests are still recorded; only a change from
  // this number would mean that the third one got through.
  const size_t uploads = platform_.RequestsTo("/api/client-transfers/").size();
  IpcMessage quota = Call("client_transfer.upload", ClientUpload(kNewAsset));
  EXPECT_EQ(quota.Payload().value("code", ""), "ERR_QUOTA_EXCEEDED") << quota.text;
  // Compared in full, not as a part: the message is the code, a colon and the platform's detail
  // text.
  EXPECT_EQ(quota.Payload().value("message", ""), "ERR_QUOTA_EXCEEDED: over quota");
  EXPECT_EQ(platform_.RequestsTo("/api/client-transfers/").size(), uploads);
}

// A plain TEST, because the fixture's SetUp always signs the daemon in.
TEST(PlatformRequestsSignedOutE2E, EveryRequestNeedsTheSignIn) {
  // Declared before the daemon, so the directory outlives it.
  TempDir home;
  const std::string socket = (home.path() / "d.sock").string();
  Daemon daemon(home.path(), socket, "");
  auto c = IpcClient::Connect(socket);
  ASSERT_TRUE(c) << c.error().Message() << daemon.Log();
  // The payloads carry the fields the daemon's own checks ask for, so the missing sign-in is the
  // one reason left to refuse them.
  const std::pair<std::string, std::string> requests[] = {
      {"collection.create", R"({"title":"T","owner_type":"user","owner_id":"u1"})"},
      {"project.create", R"({"name":"P"})"},
      {"feature.access.get", "{}"},
      {"notebook.trace.access", R"({"collection_id":"c1","run_id":"r","operation":"read"})"},
      {"runner.list", "{}"},
      {"runner.update_scopes", R"({"runner_id":"r1"})"},
      {"runner.job_types.get", "{}"},
      {"transfer.server_list", "{}"},
      {"client_transfer.upload", ClientUpload(R"("content_id":"V")")},
      {"client_transfer.pause", R"({"transfer_id":"t1"})"},
      {"client_transfer.restart", R"({"transfer_id":"t1"})"},
  };
  for (const auto& [type, payload] : requests) {
    // All requests go over the same connection, so it also has to stay usable after each refusal.
    auto reply = (*c)->Call(type, payload, 20s);
    // Fatal, because the next line reads the reply.
    ASSERT_TRUE(reply) << type << daemon.Log();
    EXPECT_EQ(reply->Payload().value("code", ""), "ERR_AUTH_REAUTH_REQUIRED") << type << ": " << reply->text;
  }
}

}  // namespace
}  // namespace tv::daemon
