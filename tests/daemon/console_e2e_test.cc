// The console pass-through end to end: the real daemon binary on a temporary
// socket relays named reads, writes and side panel requests to the scripted
// platform, or refuses them before anything is sent.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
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
using ::testing::StartsWith;
using tv::testing::Answer;
using tv::testing::FakeServer;
using tv::testing::IpcClient;
using tv::testing::IpcMessage;
using tv::testing::PathMatch;
using tv::testing::RecordedRequest;
using tv::testing::TempDir;

// A 403 answer is classified by its body. This one must come back as
// ERR_TERMS_ACCEPTANCE_REQUIRED, while a 403 with an ordinary body comes back as
// ERR_PERMISSION_DENIED.
constexpr std::string_view kTerms = R"({"code":"terms_acceptance_required","pending":[]})";
// Here the wording of the detail text takes the place of a code field; on a console write it turns
// the 403 into ERR_ORGANIZATION_FEATURE_REQUIRED.
constexpr std::string_view kFeature = R"({"detail":"This feature is not enabled for your organization. Ask."})";

// The target still holds the percent-escapes and the query string, so comparing this line also
// checks escaping and parameter order.
std::string Line(const RecordedRequest& r) { return r.method + " " + r.target; }

// What a request should do: send exactly `line` (with `body`, "" for none),
// or be refused with `code` and a message holding `message`, sending
// nothing.
struct Expect {
  std::string line;
  // Without a value the body is not compared at all. An empty string is stricter: no body may be
  // sent, and no Content-Type either.
  std::optional<std::string> body;
  // A non-empty code is what makes Check expect a refusal, so a case that should be sent has to
  // leave it empty.
  std::string code;
  // Matched as a substring; an empty message matches whatever the daemon says.
  std::string message;
};
Expect Sends(std::string line, std::optional<std::string> body = std::nullopt) {
  return {std::move(line), std::move(body), "", ""};
}
Expect Refused(std::string code, std::string message) {
  return {"", std::nullopt, std::move(code), std::move(message)};
}

// Each test gets its own scripted platform, temporary home, daemon and connected client. Check
// covers requests whose outgoing form matters, and Call is used directly where the answer itself
// is examined. Members are destroyed in reverse order of declaration, so the client goes first,
// then the daemon, and only then the directory holding its socket and the platform it talks to.
// Keep that order when adding members.
class ConsoleE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Anything not routed below answers 200 with a small JSON object.
    platform_.Handle("*", PathMatch::Prefix("/"),
                     [](const RecordedRequest&) { return Answer::Json(200, R"({"ok": true})"); });
    // The catch-all route is in place before the daemon starts, so a request it makes early still
    // finds an answer. The socket lives in the temporary home, which keeps tests apart.
    daemon_ = std::make_unique<Daemon>(home_.path(), (home_.path() / "d.sock").string(), SignedInTo(platform_));
    auto c = IpcClient::Connect((home_.path() / "d.sock").string());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // client_.
    ASSERT_TRUE(c) << c.error().Message() << daemon_->Log();
    client_ = std::move(*c);
  }

  // A failed call is recorded as a test failure and yields a default message instead of ending the
  // test, so a loop over cases goes on to the next one. The daemon's log is added to the failure
  // text.
  IpcMessage Call(const std::string& type, const nlohmann::json& payload) {
    auto m = client_->Call(type, payload.dump(), 20s);
    EXPECT_TRUE(m) << m.error().Message() << daemon_->Log();
    return m ? *m : IpcMessage{};
  }

  // Sends one request and checks what reached the platform.
  void Check(const std::string& type, const nlohmann::json& payload, const Expect& want) {
    SCOPED_TRACE(type + " " + payload.dump());
    // The platform's log grows through the whole test, so a request is judged by how much the
    // count rises and not by its absolute value.
    const size_t before = platform_.Requests().size();
    IpcMessage m = Call(type, payload);
    // Taken once after the answer has arrived, so the checks below all look at the same list.
    const auto log = platform_.Requests();
    if (!want.code.empty()) {
      EXPECT_EQ(m.env.type, "daemon.error") << m.text;
      EXPECT_EQ(m.Payload().value("code", ""), want.code) << m.text;
      EXPECT_THAT(m.Payload().value("message", ""), HasSubstr(want.message));
      // The streamed text is evaluated only when the comparison fails, so back() is not called on
      // an empty log when a refusal is the first request of a test.
      EXPECT_EQ(log.size(), before) << "a refused request reached the platform: " << Line(log.back());
      return;
    }
    EXPECT_EQ(m.env.type, type + "_response") << m.text;
    // Exactly one more request is allowed, which also rules out a retry or a followed redirect.
    // The assertion is fatal because the lines below read log.back(); it leaves Check only, so the
    // calling test continues.
    ASSERT_EQ(log.size(), before + 1) << m.text;
    EXPECT_EQ(Line(log.back()), want.line);
    if (want.body) {
      EXPECT_EQ(log.back().body, *want.body);
      // The type must appear exactly when there is a body: "{}" needs application/json, while a
      // DELETE with nothing to send needs no header.
      EXPECT_EQ(log.back().headers.Get("Content-Type"), want.body->empty() ? "" : "application/json");
    }
    // Checked for every relayed request, whichever message type caused it.
    EXPECT_EQ(log.back().headers.Get("Authorization"), "Bearer tok");
  }

  FakeServer platform_;
  TempDir home_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<IpcClient> client_;
};

TEST_F(ConsoleE2E, ReadsResolveToOneGetOrAreRefusedBeforeSending) {
  struct Case {
    std::string resource;
    // Positional: the values fill the path's placeholders in order, so {"collection", "s1"}
    // becomes collection/s1.
    std::vector<std::string> params;
    nlohmann::json query;
    Expect want;
  };
  const std::string unserved = "ERR_SERVER_ERROR";
  // Values are escaped, not trimmed: "c/1?x" becomes c%2F1%3Fx and " p 1 " keeps its outer spaces
  // as %20. A space in the query becomes + instead. A fixed set of path values is matched exactly,
  // so neither "PCA" nor " pca" passes for pca. A value of only whitespace counts as empty, and
  // ".." is refused because it would change which path is addressed.
  const Case cases[] = {
      {"search.units", {}, nlohmann::json::object(), Sends("GET /api/units/")},
      // Only listed names with values travel, sorted by name.
      {"connections",
       {},
       {{"status", "open"}, {"limit", "5"}, {"kind", ""}, {"page", "2"}},
       Sends("GET /api/connections/?limit=5&status=open")},
      {"collections.edges", {"c/1?x"}, nlohmann::json::object(), Sends("GET /api/collections/c%2F1%3Fx/edges/")},
      {"metrics.entity",
       {"project", " p 1 "},
       nlohmann::json::object(),
       Sends("GET /api/metrics/project/%20p%201%20/")},
      {"croissant.record",
       {"collection", "s1"},
       {{"validate", "true"}, {"profile", "a b"}},
       Sends("GET /api/ai-ready/collection/s1/croissant/?profile=a+b&validate=true")},
      {"graph.expand", {}, nlohmann::json::object(), Refused(unserved, "unknown console resource: graph.expand")},
      {"search.projection",
       {"PCA"},
       nlohmann::json::object(),
       Refused(unserved, R"(resource search.projection: path parameter method does not accept "PCA")")},
      {"search.projection", {" pca"}, nlohmann::json::object(), Refused(unserved, "does not accept")},
      {"croissant.record", {"user", "s1"}, nlohmann::json::object(), Refused(unserved, "scope_type does not accept")},
      {"me", {"x"}, nlohmann::json::object(), Refused(unserved, "resource me takes 0 path parameter(s), got 1")},
      {"collections.assets",
       {},
       nlohmann::json::object(),
       Refused(unserved, "resource collections.assets takes 1 path parameter(s), got 0")},
      {"collections.assets", {".."}, nlohmann::json::object(), Refused(unserved, R"(is the dot segment "..")")},
      {"collections.edges",
       {" \t"},
       nlohmann::json::object(),
       Refused(unserved, "console read collections.edges: resource collections.edges: path parameter pk is empty")},
  };
  for (const Case& c : cases) {
    // The query key is sent even when it holds an empty object; the next test leaves it out, so
    // both forms are exercised.
    nlohmann::json req = {{"resource", c.resource}, {"params", c.params}, {"query", c.query}};
    Check("console.read", req, c.want);
  }
}

TEST_F(ConsoleE2E, ReadRelaysTheAnswerAndCodesItsRefusals) {
  platform_.Route("GET", "/api/me/", {Answer::Json(200, R"({"id": "u1", "n": [1, 2]})")});
  // Neither params nor query is given, so this also shows that a read without path values may omit
  // both.
  auto ok = Call("console.read", {{"resource", "me"}});
  ASSERT_EQ(ok.env.type, "console.read_response") << ok.text;
  EXPECT_EQ(ok.Payload()["resource"], "me");
  // Compared as parsed JSON, so differences in spacing do not matter.
  EXPECT_EQ(ok.Payload()["data"], nlohmann::json::parse(R"({"id":"u1","n":[1,2]})"));

  struct Case {
    Answer answer;
    std::string code;
    std::string message;
  };
  // The first message is the platform's status and body after the method and resource name. The
  // 204 case fails because a read needs a JSON answer; for a console write the same status is a
  // success with null data.
  const Case cases[] = {
      {Answer::Json(404, R"({"detail":"gone"})"), "ERR_TRASH_ENTRY_NOT_FOUND",
       R"(GET chat.threads.detail: HTTP 404: {"detail":"gone"})"},
      {Answer::Json(403, std::string(kTerms)), "ERR_TERMS_ACCEPTANCE_REQUIRED", ""},
      {Answer::Json(403, R"({"detail":"no"})"), "ERR_PERMISSION_DENIED", "GET chat.threads.detail: HTTP 403"},
      {Answer::Json(500, "boom"), "ERR_SERVER_ERROR",
       "console read chat.threads.detail: GET chat.threads.detail: HTTP 500: boom"},
      {Answer::Status(204), "ERR_SERVER_ERROR", "decode chat.threads.detail: response was not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " " + c.message);
    // Routed again on each pass, so the same address gives this case's answer.
    platform_.Route("GET", "/api/chat/threads/t1/", {c.answer});
    auto m = Call("console.read", {{"resource", "chat.threads.detail"}, {"params", {"t1"}}});
    EXPECT_EQ(m.Payload().value("code", ""), c.code) << m.text;
    EXPECT_THAT(m.Payload().value("message", ""), HasSubstr(c.message));
  }
}

// The presence of a body selects the post-read, even if it is an empty object. The two kinds have
// separate lists of names: graph.expand is unknown as a plain read but accepted here, and
// search.units is the other way round.
TEST_F(ConsoleE2E, ReadWithABodyIsAPostRead) {
  platform_.Route("POST", "/api/advanced-search/plan/", {Answer::Json(202, R"({"plan": 1})")});
  // Same 202 status as the plan route, but graph.nodes does not accept it. The pair shows that the
  // accepted statuses depend on the resource.
  platform_.Route("POST", "/api/graph-explorer/nodes/", {Answer::Json(202, R"({"n": 1})")});
  // The path values play no part in a post-read.
  Check("console.read", {{"resource", "graph.expand"}, {"params", {"x"}}, {"body", nlohmann::json::object()}},
        Sends("POST /api/graph-explorer/expand/", "{}"));
  // The inner {1, 2} is built as a JSON array while the outer pairs form an object, which gives
  // the body on the next line.
  Check("console.read", {{"resource", "graph.path"}, {"body", {{"from", "a"}, {"to", {1, 2}}}}},
        Sends("POST /api/graph-explorer/path/", R"({"from":"a","to":[1,2]})"));
  Check("console.read", {{"resource", "search.units"}, {"body", nlohmann::json::object()}},
        Refused("ERR_SERVER_ERROR", "unknown console post-read: search.units"));

  auto plan = Call("console.read", {{"resource", "advanced_search.plan"}, {"body", {{"q", 1}}}});
  EXPECT_EQ(plan.env.type, "console.read_response") << plan.text;
  EXPECT_EQ(plan.Payload()["data"], nlohmann::json({{"plan", 1}}));
  // The answer body is valid JSON, so it is the status alone that makes this fail.
  auto nodes = Call("console.read", {{"resource", "graph.nodes"}, {"body", {{"q", 1}}}});
  EXPECT_THAT(nodes.Payload().value("message", ""), HasSubstr("POST graph.nodes: HTTP 202"));
}

TEST_F(ConsoleE2E, WritesResolveToTheirActionOrAreRefusedAsInvalidInput) {
  struct Case {
    std::string action;
    std::string object_id;
    std::string related_id;
    // Without a value the request has no body key at all, which is a different input from an empty
    // object.
    std::optional<nlohmann::json> body;
    Expect want;
  };
  const nlohmann::json empty = nlohmann::json::object();
  const std::string invalid = "ERR_INVALID_INPUT";
  // A missing body is filled in by method: POST sends "{}", while DELETE sends nothing, even when
  // the client gave an empty object. Ids are escaped into the path, so "a/1" becomes a%2F1. A
  // blank object id counts as absent, which suits compute.runner.create, but "t1 " is refused and
  // not trimmed. An id that the action does not take is an error here, unlike in the sidebar
  // writes, and so is a body field outside the action's list.
  const Case cases[] = {
      {"transfer.pause", "t1", "", std::nullopt, Sends("POST /api/transfers/t1/pause/", "{}")},
      {"star.asset.add", "a/1", "", empty, Sends("POST /api/assets/a%2F1/star/", "{}")},
      {"collection.asset.unlink", "c1", "a 1", std::nullopt, Sends("DELETE /api/collections/c1/assets/a%201/", "")},
      {"collection.edges.remove", "c1", "", nlohmann::json{{"items", {1}}},
       Sends("DELETE /api/collections/c1/edges/", R"({"items":[1]})")},
      {"collection.edges.remove", "c1", "", empty, Sends("DELETE /api/collections/c1/edges/", "")},
      {"me.update", "", "", nlohmann::json{{"notebooks_enabled", true}},
       Sends("PATCH /api/me/", R"({"notebooks_enabled":true})")},
      {"compute.runner.create", "   ", "", nlohmann::json{{"name", "r"}},
       Sends("POST /api/compute/runners/", R"({"name":"r"})")},
      {"no.such.action", "", "", std::nullopt,
       Refused(invalid, "unknown console write action: no.such.action (refused by the console write allowlist)")},
      {"transfer.pause", "", "", std::nullopt,
       Refused(invalid, "console write action transfer.pause requires an object id")},
      {"transfer.pause", "t1 ", "", std::nullopt, Refused(invalid, "object id has leading or trailing whitespace")},
      {"transfer.pause", "..", "", std::nullopt, Refused(invalid, R"(object id is the dot segment "..")")},
      {"transfer.pause", "t1", "r1", std::nullopt,
       Refused(invalid, "console write action transfer.pause takes no related id")},
      {"search.projection.pca", "x", "", std::nullopt,
       Refused(invalid, "console write action search.projection.pca addresses no object")},
      {"search.ai", "x", "", std::nullopt, Refused(invalid, "addresses no object")},
      {"collection.asset.unlink", "c1", "", std::nullopt, Refused(invalid, "requires a related id")},
      {"collection.asset.unlink", "c1", "..", std::nullopt,
       Refused(invalid, "console write action collection.asset.unlink: object id built a dot segment")},
      {"star.asset.add", "a1", "", nlohmann::json{{"x", 1}},
       Refused(invalid,
               "console write action star.asset.add: unsupported field: x (refused by the console write allowlist)")},
      {"star.asset.add", "a1", "", nlohmann::json::array({1}),
       Refused(invalid, "console write action star.asset.add requires a JSON object")},
  };
  for (const Case& c : cases) {
    // Both ids are sent in every case, empty when unused, so the refusals for a missing id are
    // triggered by an empty string.
    nlohmann::json req = {{"action", c.action}, {"object_id", c.object_id}, {"related_id", c.related_id}};
    if (c.body) req["body"] = *c.body;
    Check("console.write", req, c.want);
  }
  // Only the asynchronous collection delete asks for an answer in the background.
  Check("console.write", {{"action", "collection.delete"}, {"object_id", "c1"}, {"related_id", ""}},
        Sends("DELETE /api/collections/c1/", ""));
  // The newest request is the delete just checked, as Check insists on exactly one.
  EXPECT_EQ(platform_.Requests().back().headers.Get("Prefer"), "respond-async");
  // Looks back over everything this test sent, including other DELETE requests under the same
  // collection such as the unlink and edge removals. The full path is compared so that those are
  // not exempted.
  for (const auto& r : platform_.Requests()) {
    if (r.path != "/api/collections/c1/") {
      EXPECT_FALSE(r.headers.Has("Prefer")) << Line(r);
    }
  }
}

TEST_F(ConsoleE2E, WriteFailuresGetTheConsoleWriteCodes) {
  struct Case {
    Answer answer;
    std::string code;
    std::string message;
  };
  // One action meets each status in turn. The three 403 answers differ only in their body and give
  // three different codes, while 404 and 410 share one. The last answer has status 200 but is not
  // JSON, so success depends on the body too.
  const Case cases[] = {
      {Answer::Redirect(302, "/api/transfers/t2/pause/"), "ERR_NETWORK", "POST transfer.pause: HTTP 302"},
      {Answer::Json(401, "{}"), "ERR_AUTH_REAUTH_REQUIRED", "HTTP 401"},
      {Answer::Json(403, "{}"), "ERR_PERMISSION_DENIED", "HTTP 403"},
      {Answer::Json(403, std::string(kTerms)), "ERR_TERMS_ACCEPTANCE_REQUIRED", ""},
      {Answer::Json(403, std::string(kFeature)), "ERR_ORGANIZATION_FEATURE_REQUIRED", ""},
      {Answer::Json(404, "{}"), "ERR_CONSOLE_ACTION_UNAVAILABLE", "HTTP 404"},
      {Answer::Json(409, "{}"), "ERR_CONSOLE_ACTION_CONFLICT", "HTTP 409"},
      {Answer::Json(410, "{}"), "ERR_CONSOLE_ACTION_UNAVAILABLE", "HTTP 410"},
      {Answer::Json(500, "down"), "ERR_SERVER_ERROR",
       "console write transfer.pause: POST transfer.pause: HTTP 500: down"},
      {Answer::Json(200, "<html>"), "ERR_SERVER_ERROR", "decode transfer.pause: response was not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " " + c.message);
    // Replaces the answer for the same address, so the loop must send its request before the next
    // case is routed.
    platform_.Route("POST", "/api/transfers/t1/pause/", {c.answer});
    const size_t before = platform_.Requests().size();
    auto m = Call("console.write", {{"action", "transfer.pause"}, {"object_id", "t1"}, {"related_id", ""}});
    EXPECT_EQ(m.Payload().value("code", ""), c.code) << m.text;
    EXPECT_THAT(m.Payload().value("message", ""), HasSubstr(c.message));
    // No redirect is followed.
    EXPECT_EQ(platform_.Requests().size(), before + 1);
  }
  // An answer without content is a success for a write, reported as null data.
  platform_.Route("POST", "/api/transfers/t1/pause/", {Answer::Status(204)});
  auto done = Call("console.write", {{"action", "transfer.pause"}, {"object_id", "t1"}, {"related_id", ""}});
  ASSERT_EQ(done.env.type, "console.write_response") << done.text;
  EXPECT_EQ(done.Payload()["action"], "transfer.pause");
  EXPECT_TRUE(done.Payload()["data"].is_null()) << done.text;
}

TEST_F(ConsoleE2E, SidebarReadsAndWritesResolveOrAreRefused) {
  const std::string unserved = "ERR_SERVER_ERROR";
  struct ReadCase {
    std::string asset;
    std::string resource;
    nlohmann::json query;
    Expect want;
  };
  // The asset id decides the scope: in processing the client's scope_type of project is replaced
  // by asset, with scope_id set to A, while page_size is kept. compute_capabilities sends a
  // page_size of 1 whatever was asked. versions keeps page but drops sort, and metrics drops its
  // whole query.
  const ReadCase reads[] = {
      {"A",
       "processing",
       {{"scope_type", "project"}, {"page_size", "20"}},
       Sends("GET /api/compute/activity/?page_size=20&scope_id=A&scope_type=asset")},
      {"A", "compute_capabilities", {{"page_size", "50"}}, Sends("GET /api/compute/tasks/?page_size=1")},
      {"a/b c", "versions", {{"page", "2"}, {"sort", "x"}}, Sends("GET /api/assets/a%2Fb%20c/versions/?page=2")},
      {"A", "metrics", {{"page", "2"}}, Sends("GET /api/metrics/asset/A/")},
      {"A", "no_such_panel", nlohmann::json::object(),
       Refused(unserved, "unknown asset sidebar resource: no_such_panel")},
      {"..", "comments", nlohmann::json::object(),
       Refused(unserved, "asset sidebar read comments: asset sidebar resource comments")},
  };
  for (const ReadCase& c : reads) {
    Check("asset.sidebar.read", {{"asset_id", c.asset}, {"resource", c.resource}, {"query", c.query}}, c.want);
  }

  struct WriteCase {
    std::string action;
    std::string related;
    std::optional<nlohmann::json> body;
    Expect want;
  };
  const nlohmann::json empty = nlohmann::json::object();
  // The related id may land in the query or in the path, with different escaping: "L 1" becomes
  // link_id=L+1, and "v/2" becomes versions/v%2F2. A missing PATCH or POST body becomes "{}", as
  // in console writes. Refusals carry ERR_SERVER_ERROR here, where console.write uses
  // ERR_INVALID_INPUT for the same kinds of mistake. A related id of one space counts as missing.
  const WriteCase writes[] = {
      {"attribution.author.unlink", "L 1", std::nullopt, Sends("DELETE /api/assets/A/authors/?link_id=L+1", "")},
      {"sample_note.update", "N1", std::nullopt, Sends("PATCH /api/assets/A/sample-notes/N1/", "{}")},
      {"markdown_note.delete", "", empty, Sends("DELETE /api/assets/A/markdown-note/", "")},
      {"metadata.restore", "v/2", std::nullopt, Sends("POST /api/assets/A/versions/v%2F2/restore/", "{}")},
      // A related id the action does not take is ignored.
      {"comment.create", "ignored", nlohmann::json{{"content", "hi"}},
       Sends("POST /api/assets/A/notes/", R"({"content":"hi"})")},
      {"attribution.author.unlink", " ", std::nullopt,
       Refused(unserved, "asset sidebar action attribution.author.unlink requires related_id")},
      {"sample_note.update", "N1", nlohmann::json{{"content", "x"}, {"title", "t"}},
       Refused(unserved, "asset sidebar action sample_note.update: unsupported field: title")},
      {"markdown_note.delete", "", nlohmann::json::array({1}),
       Refused(unserved, "asset sidebar action markdown_note.delete requires a JSON object")},
      {"sample_note.delete", "..", std::nullopt, Refused(unserved, "sample_note.delete")},
      {"no_such_action", "", std::nullopt, Refused(unserved, "unknown asset sidebar action: no_such_action")},
  };
  for (const WriteCase& c : writes) {
    // The asset stays A in every case, so the variations come from the action, the related id and
    // the body.
    nlohmann::json req = {{"asset_id", "A"}, {"action", c.action}, {"related_id", c.related}};
    if (c.body) req["body"] = *c.body;
    Check("asset.sidebar.write", req, c.want);
  }
}

TEST_F(ConsoleE2E, SidebarFailuresGetTheSidebarCodesAndOnlyReadsFollowRedirects) {
  platform_.Route("GET", "/api/assets/gone/notes/", {Answer::Json(404, "{}")});
  auto gone = Call("asset.sidebar.read", {{"asset_id", "gone"}, {"resource", "comments"}});
  // The same 404 has a different code for each family of requests: here the asset is reported as
  // not found.
  EXPECT_EQ(gone.Payload().value("code", ""), "ERR_ASSET_NOT_FOUND") << gone.text;
  EXPECT_THAT(gone.Payload().value("message", ""), HasSubstr("GET comments: HTTP 404"));

  // The target is routed with a body unlike the catch-all's, so the data check below can pass only
  // if the redirect was followed.
  platform_.Route("GET", "/api/assets/moved/notes/", {Answer::Redirect(302, "/api/assets/A/notes/")});
  platform_.Route("GET", "/api/assets/A/notes/", {Answer::Json(200, R"([{"id": "n1"}])")});
  auto moved = Call("asset.sidebar.read", {{"asset_id", "moved"}, {"resource", "comments"}});
  ASSERT_EQ(moved.env.type, "asset.sidebar.read_response") << moved.text;
  EXPECT_EQ(moved.Payload()["data"], nlohmann::json::parse(R"([{"id":"n1"}])"));

  // A redirected sidebar write fails with ERR_SERVER_ERROR, where a console write reports
  // ERR_NETWORK. The target has no route of its own, but the catch-all would answer it, so its
  // request log is checked as well.
  platform_.Route("PUT", "/api/assets/A/markdown-note/", {Answer::Redirect(302, "/elsewhere/")});
  auto redirected = Call("asset.sidebar.write", {{"asset_id", "A"}, {"action", "markdown_note.set"}});
  EXPECT_EQ(redirected.Payload().value("code", ""), "ERR_SERVER_ERROR") << redirected.text;
  EXPECT_THAT(redirected.Payload().value("message", ""),
              HasSubstr("asset sidebar write markdown_note.set: PUT markdown_note.set: HTTP 302"));
  EXPECT_TRUE(platform_.RequestsTo("/elsewhere/").empty());

  platform_.Route("POST", "/api/assets/A/grants/", {Answer::Json(400, "{}")});
  // Leaves out related_id and body, so the request reaches the platform and the 400 comes from
  // there and not from the daemon's own checks.
  auto bad = Call("asset.sidebar.write", {{"asset_id", "A"}, {"action", "attribution.grant.link"}});
  EXPECT_EQ(bad.Payload().value("code", ""), "ERR_INVALID_INPUT") << bad.text;

  // An empty 200 is taken as null data; the same status with text that is not JSON, routed a few
  // lines further on, is a decoding error.
  platform_.Route("PUT", "/api/reactions/asset/A/emoji/", {Answer::Status(200)});
  auto empty = Call("asset.sidebar.write", {{"asset_id", "A"}, {"action", "reaction.emoji"}});
  ASSERT_EQ(empty.env.type, "asset.sidebar.write_response") << empty.text;
  EXPECT_TRUE(empty.Payload()["data"].is_null());
  platform_.Route("PUT", "/api/reactions/asset/A/emoji/", {Answer::Status(200, "<p>hi</p>")});
  auto html = Call("asset.sidebar.write", {{"asset_id", "A"}, {"action", "reaction.emoji"}});
  EXPECT_THAT(html.Payload().value("message", ""), HasSubstr("decode reaction.emoji: response was not JSON"));
}

// Console reads pass the platform's answers on as text: an asset whose
// metadata nests deeper than the daemon's reader goes is passed on whole,
// alone or as a row of a page.
TEST_F(ConsoleE2E, AnswersOfAnyNestingArePassedOn) {
  std::string deep = "1";
  // Each pass wraps the previous text in one more object: after two passes it is {"k":{"k":1}},
  // and after 200 the number sits 200 objects deep.
  for (int i = 0; i < 200; ++i) deep = R"({"k":)" + deep + "}";
  const std::string asset = R"({"id":"d1","metadata":)" + deep + "}";
  // The page also has an ordinary row after the deep one, which shows that the rows behind it
  // survive too.
  platform_.Route("GET", "/api/collections/deep/assets/", {Answer::Json(200, "[" + asset + R"(,{"id":"a2"}])")});
  platform_.Route("GET", "/api/assets/d1/", {Answer::Json(200, asset)});
  // The expected data is kept as text and parsed only for the comparison, since the page form adds
  // fields around the asset.
  const struct {
    nlohmann::json request;
    std::string data;
  } cases[] = {
      {{{"resource", "collections.assets"}, {"params", {"deep"}}},
       R"({"results":[)" + asset + R"(,{"id":"a2"}],"hasMore":false,"nextCursor":""})"},
      {{{"resource", "search.sample_asset"}, {"params", {"d1"}}}, asset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    auto got = Call("console.read", c.request);
    // The answer is well over a thousand characters long, so only its start is printed on failure.
    ASSERT_EQ(got.env.type, "console.read_response") << got.text.substr(0, 300);
    // Read without the test client's own bound.
    EXPECT_EQ(nlohmann::json::parse(got.env.payload.text())["data"], nlohmann::json::parse(c.data));
  }
}

TEST_F(ConsoleE2E, PagedReadsProjectionsAndAISearchHaveTheirOwnAnswerForms) {
  // The platform sends a bare array and puts the paging state in headers. The daemon joins them
  // into one object with results, hasMore and nextCursor; without the headers these are false and
  // an empty string, as the nesting test expects.
  Answer page = Answer::Json(200, R"([{"id": "a1"}])");
  page.headers.Set("X-Has-More", "true");
  page.headers.Set("X-Next-Cursor", "c2");
  platform_.Route("GET", "/api/collections/c1/assets/", {page});
  Check("console.read",
        {{"resource", "collections.assets"}, {"params", {"c1"}}, {"query", {{"limit", "5"}, {"cursor", "c1"}}}},
        Sends("GET /api/collections/c1/assets/?cursor=c1&limit=5"));
  // The same read again without a query, this time to look at the answer, which Check does not
  // return.
  auto listed = Call("console.read", {{"resource", "collections.assets"}, {"params", {"c1"}}});
  EXPECT_EQ(listed.Payload()["data"],
            nlohmann::json::parse(R"({"results":[{"id":"a1"}],"hasMore":true,"nextCursor":"c2"})"))
      << listed.text;

  platform_.Route("POST", "/api/assets/query/read/", {Answer::Json(200, R"({"results": []})")});
  // cursor and limit are moved out of the body into the query string, and the rest stays in the
  // body, including the unknown field z.
  Check("console.read",
        {{"resource", "search.assets"}, {"body", {{"query", {{"q", "x"}}}, {"cursor", "k"}, {"limit", 50}, {"z", 1}}}},
        Sends("POST /api/assets/query/read/?cursor=k&limit=50", R"({"query":{"q":"x"},"z":1})"));
  const std::string unserved = "ERR_SERVER_ERROR";
  // Zero lies just below the accepted range, so it is refused and not replaced by a default.
  Check("console.read", {{"resource", "search.assets"}, {"body", {{"query", {{"q", "x"}}}, {"limit", 0}}}},
        Refused(unserved, "limit must be an integer from 1 to 1000"));
  Check("console.read", {{"resource", "search.collections"}, {"body", {{"limit", 10}}}},
        Refused(unserved, "console read search.collections: query is required"));
  // A post-read is not redirected either, although it arrives as console.read; the sidebar GET
  // read does follow one.
  platform_.Route("POST", "/api/collections/query/read/", {Answer::Redirect(302, "/api/elsewhere/")});
  auto moved = Call("console.read", {{"resource", "search.collections"}, {"body", {{"query", {{"q", "x"}}}}}});
  EXPECT_THAT(moved.Payload().value("message", ""), HasSubstr("POST search.collections: HTTP 302")) << moved.text;
  EXPECT_TRUE(platform_.RequestsTo("/api/elsewhere/").empty());

  platform_.Route("GET", "/api/search/projection/umap/", {Answer::Json(200, R"({"points": []})")});
  // umap belongs to the accepted path values, in contrast to the "PCA" refused in the first test.
  Check("console.read", {{"resource", "search.projection"}, {"params", {"umap"}}, {"query", {{"query_hash", "h"}}}},
        Sends("GET /api/search/projection/umap/?query_hash=h"));

  // For search.ai a 429 is an answer and not an error: the client gets the status, the body and
  // the Retry-After value together. Check below already requires a normal response type for it.
  Answer busy = Answer::Json(429, R"({"detail": "slow down"})");
  busy.headers.Set("Retry-After", "30");
  platform_.Route("POST", "/api/search/llm/", {busy});
  // An object id of one space passes as absent, whereas "x" is refused for the same action in the
  // write test.
  Check("console.write",
        {{"action", "search.ai"}, {"object_id", " "}, {"related_id", ""}, {"body", {{"nl_query", "q"}}}},
        Sends("POST /api/search/llm/", R"({"nl_query":"q"})"));
  auto ai = Call("console.write",
                 {{"action", "search.ai"}, {"object_id", ""}, {"related_id", ""}, {"body", {{"nl_query", "q"}}}});
  EXPECT_EQ(ai.Payload()["data"],
            nlohmann::json::parse(R"({"status":429,"data":{"detail":"slow down"},"retryAfter":"30"})"))
      << ai.text;
  Check("console.write", {{"action", "search.ai"}, {"object_id", ""}, {"related_id", ""}, {"body", {{"prompt", "q"}}}},
        Refused("ERR_INVALID_INPUT", "console write action search.ai: unsupported field: prompt"));
}

// Errors that quote a name or an id the client sent, of a mebibyte: each
// is answered, the quote cut and marked, and nothing reaches the platform.
TEST_F(ConsoleE2E, ErrorsThatQuoteAHugeInputAreAnsweredWithTheQuoteCut) {
  struct Case {
    std::string type;
    nlohmann::json payload;
    std::string quoted;  // what the message holds of the input
  };
  // A mebibyte each: uncut, the name and the kind are quoted twice, and
  // inputs of 16 MiB would pass the frame limit.
  const std::string name(1 << 20, 'r'), kind(1 << 20, 'k'), id(1 << 20, 'i');
  // Each expected quote is the start of the message's prefix plus the first 64 characters of the
  // input, enough to show that the input is still recognisable after the cut.
  const Case cases[] = {
      {"console.read", {{"resource", name}}, "console read " + name.substr(0, 64)},
      {"asset.preview.bytes", {{"asset_id", "a1"}, {"kind", kind}}, "asset preview bytes " + kind.substr(0, 64)},
      {"transfer.pause", {{"transfer_id", id}}, "transfer " + id.substr(0, 64)},
      {"transfer.resume", {{"transfer_id", id}}, "transfer " + id.substr(0, 64)},
      {"transfer.cancel", {{"transfer_id", id}}, "transfer " + id.substr(0, 64)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const size_t before = platform_.Requests().size();
    IpcMessage m = Call(c.type, c.payload);
    EXPECT_EQ(m.env.type, "daemon.error");
    const std::string message = m.Payload().value("message", "");
    // For the failure output only: the first and last 100 characters. Taking the larger of size
    // and 100 keeps the unsigned subtraction from wrapping: a size of 40 starts at 0, and a size
    // of 8,250 starts at 8,150.
    const std::string shown =
        message.substr(0, 100) + "..." + message.substr(std::max<size_t>(message.size(), 100) - 100);
    EXPECT_NE(message.find(c.quoted), std::string::npos) << shown;
    // MatchesRegex has to match the whole message, so the marker must stand at the very end.
    EXPECT_THAT(message, ::testing::MatchesRegex(R"(.*\.\.\.\(truncated from [0-9]+ bytes\))")) << shown;
    // Allows 8,192 bytes of message and 64 for the marker, which takes 33 characters when the
    // original size has seven digits.
    EXPECT_LE(message.size(), 8192u + 64u) << shown;
    EXPECT_EQ(platform_.Requests().size(), before);
  }
  // The daemon serves on.
  EXPECT_EQ(Call("daemon.ping", nlohmann::json::object()).env.type, "daemon.pong");
}

}  // namespace
}  // namespace tv::daemon
