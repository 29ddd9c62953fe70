// The request recipe, seen from the wire: URL forming and escaping, query
// order, headers, refused ids, transport and decode error texts, redirects,
// answers that break off (and successes taken by their head alone) and the
// policy gate step.

#include "api/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "api/agent_calls.h"
#include "api/assets.h"
#include "api/catalogue.h"
#include "api/console.h"
#include "api/policy.h"
#include "api/transfers.h"
#include "core/context.h"
#include "core/http.h"
#include "support/fake_server.h"

namespace tv::api {
namespace {

using tv::testing::Answer;
using tv::testing::FakeServer;
using tv::testing::PathMatch;

// A content version with no files, enough for the calls that decode one to succeed.
constexpr const char* kContent = R"({"id":"c1","files":[],"status":"available","size_bytes":0})";

// A slash, question mark or hash inside an id has to be escaped, or it would end the segment and
// change which resource is addressed. Sub-delimiters such as $ and & stay as they are, while the
// semicolon and comma are escaped. Text beyond ASCII is escaped byte by byte, so the two UTF-8
// bytes of one letter give %C3%A9. An id such as ..a merely starts with dots and passes.
TEST(RequestTest, PathSegmentEscapesOneSegment) {
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"3f2a-11", "3f2a-11"}, {"-_.~$&+=:@", "-_.~$&+=:@"}, {"a b", "a%20b"},   {"a/b", "a%2Fb"},
      {"x?y#z", "x%3Fy%23z"}, {"p;q,r", "p%3Bq%2Cr"},       {"100%", "100%25"}, {"..a", "..a"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (const Case& c : cases) {
    auto got = PathSegment("asset id", c.id);
    ASSERT_TRUE(got) << c.id;
    EXPECT_EQ(*got, c.want) << c.id;
  }
}

// Escaping cannot help with these ids: an empty one would leave a double slash, and a dot segment
// can be resolved away by whatever handles the path, so that the request would hit a parent
// resource.
TEST(RequestTest, DotSegmentsAndEmptyIdsAreRefusedBeforeAnyRequest) {
  FakeServer srv;
  // The catch-all route answers 200, so an id that slipped through would reach the server and show
  // up in its record, which must be empty at the end.
  srv.Route("*", PathMatch::Prefix("/"), {Answer::Json(200, kContent)});
  Context ctx;
  for (const char* id : {"", ".", ".."}) {
    auto seg = PathSegment("asset id", id);
    ASSERT_FALSE(seg);
    EXPECT_EQ(seg.error().Message(), fmt::format("invalid asset id \"{}\"", id));

    EXPECT_FALSE(GetAsset(ctx, srv.Url(), "tok", id));
    EXPECT_FALSE(TrashAsset(ctx, srv.Url(), "tok", id));
    // The asset id is valid here and the content id is not, so the message has to name the segment
    // that was refused.
    auto byid = GetAssetContentByID(ctx, srv.Url(), "tok", "a1", id);
    ASSERT_FALSE(byid);
    EXPECT_NE(byid.error().Message().find("content id"), std::string::npos);
    EXPECT_FALSE(CompleteTransfer(ctx, srv.Url(), "tok", id));
    EXPECT_FALSE(UpdateProgress(ctx, srv.Url(), "tok", id, 1));
  }
  EXPECT_TRUE(srv.Requests().empty());
}

TEST(RequestTest, QueryStringIsSortedAndFormEncoded) {
  EXPECT_EQ(QueryString({}), "");
  // The parameters come out in key order, whatever order they were given in. A blank becomes a
  // plus sign in the query, whereas PathSegment writes %20.
  EXPECT_EQ(QueryString({{"q", "a b/c"}, {"limit", "5"}, {"cursor", "x&y=z"}}), "?cursor=x%26y%3Dz&limit=5&q=a+b%2Fc");
}

TEST(RequestTest, HeadersAreTheBearerAndContentTypeOnlyWithABody) {
  auto plain = NewRequest("GET", "http://h/api/x/", "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->headers.Get("Authorization"), "Bearer ");  // an empty token keeps the blank
  EXPECT_EQ(plain->headers.size(), 1u);

  auto with_body = NewRequest("POST", "http://h/api/x/", "t", "{}");
  ASSERT_TRUE(with_body);
  // The content type comes with the body: this request has two headers, while the one without a
  // body has just the bearer.
  EXPECT_EQ(with_body->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(with_body->headers.size(), 2u);
  EXPECT_EQ(with_body->body, "{}");

  // On the wire: no header of the program's own.
  FakeServer srv;
  srv.Route("POST", "/api/assets/a1/content/c1/promote/", {Answer::Json(200, kContent)});
  srv.Route("PATCH", "/api/assets/a1/", {Answer::Json(200, R"({"id":"a1","title":"t"})")});
  Context ctx;
  ASSERT_TRUE(PromoteAssetContent(ctx, srv.Url(), "tok", "a1", "c1"));
  // An empty patch still sends the object {}, so it counts as having a body and carries a content
  // type, unlike the promotion before it.
  ASSERT_TRUE(PatchAsset(ctx, srv.Url(), "tok", "a1", AssetPatch{}));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.headers.Get("Authorization"), "Bearer tok") << r.method;
    // Has is asked rather than Get, so that a header sent with an empty value would be noticed
    // too.
    EXPECT_FALSE(r.headers.Has("Accept")) << r.method;
    EXPECT_FALSE(r.headers.Has("User-Agent")) << r.method;
  }
  EXPECT_FALSE(reqs[0].headers.Has("Content-Type"));  // promotion sends no body
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body, "{}");
}

TEST(RequestTest, BaseURLIsUsedUnchanged) {
  FakeServer srv;
  // The prefix route takes every DELETE, so even an oddly formed path is answered and can be read
  // from the record.
  srv.Route("DELETE", PathMatch::Prefix("/"), {Answer::Status(204)});
  Context ctx;
  ASSERT_TRUE(TrashAsset(ctx, srv.Url(), "t", "a b/c"));
  // The base URL is joined as given: a trailing slash on it shows up as a double slash in the
  // target, and callers have to pass the base without one.
  ASSERT_TRUE(TrashAsset(ctx, srv.Url() + "/", "t", "a1"));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/assets/a%20b%2Fc/");
  EXPECT_EQ(reqs[1].target, "//api/assets/a1/");
}

TEST(RequestTest, UnparsableURLFailsToBuild) {
  // The bracket of the IPv6 host is left open, so the URL cannot be parsed. The error therefore
  // speaks of building the request and not of the DELETE.
  auto st = TrashAsset(Context(), "http://[::1", "t", "a1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("build request: ")) << st.error().Message();
}

TEST(RequestTest, TransportErrorsNameTheOperationButNoQuery) {
  int port;
  {
    // The server is destroyed at the end of this block, which leaves a port number that was just
    // in use but has no listener behind it.
    FakeServer gone;
    port = gone.port();
  }
  TransferListQuery q;
  // The search words go into the query string, which the error text must leave out because users'
  // words do not belong in messages or logs.
  q.query = "secret words";
  auto page = ListTransfers(Context(), fmt::format("http://127.0.0.1:{}", port), "tok", q);
  ASSERT_FALSE(page);
  std::string msg = page.error().Message();
  EXPECT_TRUE(msg.starts_with("GET transfers: ")) << msg;
  EXPECT_EQ(msg.find('?'), std::string::npos) << msg;
  EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
  // The cause stays reachable by type beneath the operation's name, so callers can tell a failed
  // connection from a refusal.
  EXPECT_NE(As<http::TransportError>(page.error()), nullptr);
}

TEST(RequestTest, CancelledScopeFailsWithTheTransportForm) {
  FakeServer srv;
  // The route holds the request without answering, so the 50 ms deadline is what ends the call.
  srv.Route("GET", "/api/assets/a1/content/", {Answer::Hang()});
  auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::milliseconds(50));
  auto got = ListAssetContentVersions(ctx, srv.Url(), "t", "a1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("GET asset content: ")) << got.error().Message();
  // The deadline is still recognisable under the operation prefix, so a caller can tell its own
  // time limit from a network fault.
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded())) << got.error().Message();
}

TEST(RequestTest, DecodeErrorsNeverQuoteTheBody) {
  FakeServer srv;
  // The body is well-formed JSON, so the failure comes from decoding its members, at a point where
  // key, token and file name are all at hand. None of them may be quoted in the error.
  srv.Route("POST", "/api/transfers/",
            {Answer::Json(201, R"({"transfer_id":"t1","credentials":{"secret_access_key":"S3CRET-KEY",)"
                               R"("session_token":"TOK3N"},"files":[{"filename":"S3CRET-NAME","size":"9"}]})")});
  auto s = InitiateUpload(Context(), srv.Url(), "t", "c1", std::vector<std::string>{"a"});
  ASSERT_FALSE(s);
  std::string msg = s.error().Message();
  EXPECT_TRUE(msg.starts_with("decode upload session: ")) << msg;
  EXPECT_EQ(msg.find("S3CRET"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("TOK3N"), std::string::npos) << msg;
}

// A refusal whose body breaks off is reported with the part that arrived.
TEST(RequestTest, ARefusalThatBreaksOffCarriesWhatArrived) {
  FakeServer srv;
  Answer refused_cut = Answer::Status(500, "upstream exploded entirely");
  // Eight bytes are exactly the word upstream, which is all that the expected message can quote.
  // The status was known from the head, so the error remains an HTTP 500 and not a transport
  // failure.
  refused_cut.cut_off_after = 8;
  srv.Route("GET", "/api/assets/a2/content/c1/", {refused_cut});

  auto refused = GetAssetContentByID(Context(), srv.Url(), "t", "a2", "c1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "GET asset content: HTTP 500: upstream");
}

// A success whose connection breaks after its head, or halfway through its
// body, never came whole: every call fails with the transport's cause, by
// whatever framing and however the connection ended, never with an empty
// or broken answer. The same answer sent slowly in pieces is read whole.
TEST(RequestTest, ASuccessCutAfterItsHeadFailsWithTheTransportsCause) {
  // A JSON array of thirty notes, with a comma before each note but the first. Doubled braces in
  // the format string stand for single ones.
  std::string comments = "[";
  for (int i = 0; i < 30; ++i)
    comments += fmt::format("{}{{\"id\":\"n{}\",\"content\":\"note {}\"}}", i ? "," : "", i, i);
  comments += "]";
  const std::string runner = R"({"id":"r1","name":"gpu-1","status":"registered"})";
  const std::string projects = R"([{"id":"p1","name":"One"},{"id":"p2","name":"Two"}])";
  const std::string asset = R"({"id":"a9","title":"Scan"})";
  const std::string me = R"({"id":"u1","username":"ada","email":"ada@example.org"})";
  // The call, what it reads back on success, and how its failures begin.
  struct Call {
    const char* name;
    std::string method, path, body;
    int status;
    // Brings calls with different result types down to one string, so that a single loop can run
    // them all and compare what they read.
    std::function<Result<std::string>(const std::string& url)> run;
    // The operation name that the call puts before the transport's own message.
    std::string label;
  };
  const std::vector<Call> calls = {
      {"sidebar read", "GET", "/api/assets/a1/notes/", comments, 200,
       [](const std::string& url) { return AssetSidebarRead(Context(), url, "t", "a1", {}, "comments").result; },
       "GET comments"},
      {"console write", "POST", "/api/compute/runners/", runner, 201,
       [](const std::string& url) {
         return ConsoleWrite(Context(), url, "t", "compute.runner.create", "", "", R"({"name":"gpu-1"})").result;
       },
       "POST compute.runner.create"},
      {"listing", "GET", "/api/projects/", projects, 200,
       [](const std::string& url) -> Result<std::string> {
         TV_ASSIGN_OR_RETURN(std::vector<Project> got, GetProjects(Context(), url, "t"));
         std::string ids;
         // Each id is followed by a blank, so the two projects read back as "p1 p2 " with a blank
         // at the end.
         for (const Project& p : got) ids += p.id + " ";
         return ids;
       },
       "GET projects"},
      {"asset create", "POST", "/api/assets/", asset, 201,
       [](const std::string& url) -> Result<std::string> {
         AssetMetadata meta;
         meta.title = "Scan";
         TV_ASSIGN_OR_RETURN(UpsertedAsset got, UpsertAsset(Context(), url, "t", meta));
         // Puts the created flag into the compared text, so the expected value is "a9 created" and
         // not just the id.
         return got.id + (got.created ? " created" : "");
       },
       "POST assets"},
      {"asset read", "GET", "/api/assets/a9/", asset, 200,
       [](const std::string& url) -> Result<std::string> {
         TV_ASSIGN_OR_RETURN(AssetDetail got, GetAsset(Context(), url, "t", "a9"));
         return got.id + " " + got.title;
       },
       "GET asset"},
      {"e-mail lookup", "GET", "/api/me/", me, 200,
       [](const std::string& url) { return FetchEmail(Context(), url, "t"); }, "GET me"},
  };
  // Runs parallel to calls and is read by the same index, so a new call needs its entry at the
  // same position. The sidebar read and the console write hand back the raw body, the others what
  // they decoded from it.
  const std::vector<std::string> whole = {comments, runner, "p1 p2 ", "a9 created", "a9 Scan", "ada@example.org"};
  using By = Answer::CutBy;
  struct Cut {
    const char* name;
    bool half;  // half the body arrives; else none of it
    By by;
    bool chunked;
  };
  // Both ways of ending the connection are paired with both cut points. The chunked entries matter
  // because such an answer has no declared length, and its end is known by the closing chunk
  // alone.
  const std::vector<Cut> cuts = {
      {"after the head, closed", false, By::kFin, false},
      {"after the head, reset", false, By::kReset, false},
      {"halfway, closed", true, By::kFin, false},
      {"halfway, reset", true, By::kReset, false},
      {"chunked, after the head, closed", false, By::kFin, true},
      {"chunked, halfway, reset", true, By::kReset, true},
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    for (const Cut& cut : cuts) {
      SCOPED_TRACE(fmt::format("{}, {}", call.name, cut.name));
      FakeServer srv;
      srv.Route(call.method, call.path,
                {Answer::Cut(Answer::Json(call.status, call.body), cut.half ? call.body.size() / 2 : 0, cut.by,
                             cut.chunked)});
      auto got = call.run(srv.Url());
      if (got) {
        // Records the failure and goes on, where an ASSERT would leave the test and hide how the
        // remaining cuts and calls behave.
        ADD_FAILURE() << "read as " << *got;
        continue;
      }
      const auto* transport = As<http::TransportError>(got.error());
      if (transport == nullptr) {
        ADD_FAILURE() << "not the transport's cause: " << got.error().Message();
        continue;
      }
      // A reset and an orderly close that comes too early are reported as different kinds,
      // although neither yields an answer.
      EXPECT_EQ(transport->kind(),
                cut.by == By::kReset ? http::TransportErrorKind::kReset : http::TransportErrorKind::kCutOff)
          << got.error().Message();
      // The text must be the label and the transport's message, with nothing between them, so a
      // decoding error over half a body cannot pass for the cause.
      EXPECT_EQ(got.error().Message(), call.label + ": " + transport->Message());
      if (cut.by == By::kReset) {
        EXPECT_THAT(transport->Message(), ::testing::HasSubstr("Connection reset by peer"));
      }
      // The check has to see through the label wrapped around the transport error.
      EXPECT_TRUE(http::AnswerMissing(got.error()));
    }
    SCOPED_TRACE(fmt::format("{}, a trickle", call.name));
    FakeServer srv;
    // Integer division drops the remainder, so the last piece runs to the end of the body. The
    // asset body of 26 bytes is sent as 8, 8 and 10.
    const size_t third = call.body.size() / 3;
    srv.Route(
        call.method, call.path,
        {Answer::Trickle(call.status, "application/json",
                         {call.body.substr(0, third), call.body.substr(third, third), call.body.substr(2 * third)},
                         std::chrono::milliseconds(20))});
    auto got = call.run(srv.Url());
    ASSERT_TRUE(got) << got.error().Message();
    // Pauses between pieces are no cut: the same call must now give the whole value.
    EXPECT_EQ(*got, whole[i]);
  }
}

// A platform that falls silent in the middle of an answer has not answered:
// the call says so, not that the answer was broken.
TEST(RequestTest, ABodyCutByTheIdleGuardIsNoAnswer) {
  // The idle limit is shared by the whole process, so the old value is kept here and put back for
  // the tests that follow.
  const std::chrono::milliseconds before = http::IdleLimit();
  http::SetIdleLimit(std::chrono::seconds(1));
  FakeServer srv;
  // Lets the test decide when the server's handler may finish. The handler holds its own copy of
  // the shared future.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  srv.Route("GET", "/api/collections/",
            {Answer::Stream(200, "application/json", [released](const Answer::StreamWrite& w) {
              // The part sent stops inside the second element. If the call tried to decode it, the
              // message would be about broken JSON instead of a silent platform.
              if (!w(R"([{"id":"c1","title":"One"},{"id":)")) return false;
              // The minute is just an upper bound, far above the idle limit of one second, so the
              // guard on the client side is what ends the call.
              released.wait_for(std::chrono::seconds(60));
              return false;
            })});
  auto got = GetCollections(Context(), srv.Url(), "t");
  // The handler is released and the limit restored before the first ASSERT, since a failing ASSERT
  // returns at once and would skip both.
  release->set_value();
  http::SetIdleLimit(before);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "GET collections: Get \"" + srv.Url() + "/api/collections/\": no answer from the platform for 1 s");
}

// The progress reports take a 200 by its head alone and close its body
// unread: the report was taken, so a body that breaks off after the head or
// halfway, by a close or a reset, or that never comes, fails nothing. Every
// other answer to them is read as before: another success cut after its
// head fails with the transport's cause, a refusal that breaks off is
// refused.
TEST(RequestTest, ASuccessClosedUnreadHoldsHoweverItsBodyEnds) {
  // Has the form of a BLAKE3 checksum, the prefix and then 64 hex digits for 32 bytes. The lambdas
  // below hold it by reference, so it must outlive them.
  const std::string sum = "blake3:" + std::string(64, 'a');
  struct Call {
    const char* name;
    std::function<Status(const std::string& url)> run;
  };
  const std::vector<Call> calls = {
      {"progress", [](const std::string& url) { return UpdateProgress(Context(), url, "t", "t1", 10); }},
      {"upload progress",
       [&sum](const std::string& url) {
         return UpdateUploadProgress(Context(), url, "t", "t1", 10, {{"a.csv", 10, sum}});
       }},
      {"claim progress",
       [&sum](const std::string& url) -> Status {
         TV_ASSIGN_OR_RETURN(ClaimProgressOutcome got,
                             ReportClaimProgress(Context(), url, "t", "t1", 10, "ct", {{"a.csv", 10, sum}}));
         // This call returns an outcome as well as an error, so any outcome but accepted is turned
         // into a failure. Otherwise a report that was not taken would pass as a success here.
         if (got != ClaimProgressOutcome::kAccepted) return Fail(Errorf("outcome {}", String(got)));
         return Ok();
       }},
  };
  const std::string body = R"({"id":"t1","bytes_transferred":10,"status":"active"})";
  using By = Answer::CutBy;
  const std::chrono::milliseconds before = http::IdleLimit();
  // Keeps the silent-body case short: a call that waited for the body would fail after one second
  // instead of hanging for a minute.
  http::SetIdleLimit(std::chrono::seconds(1));
  for (const Call& call : calls) {
    struct Cut {
      const char* name;
      size_t sent;
      By by;
      bool chunked;
    };
    // The cuts resemble those of the test above, but here each of them has to leave the call
    // successful, because the head has already said all that the caller needs.
    const std::vector<Cut> cuts = {
        {"after the head, closed", 0, By::kFin, false},          {"after the head, reset", 0, By::kReset, false},
        {"halfway, closed", body.size() / 2, By::kFin, false},   {"halfway, reset", body.size() / 2, By::kReset, false},
        {"chunked, after the head, reset", 0, By::kReset, true},
    };
    for (const Cut& cut : cuts) {
      SCOPED_TRACE(fmt::format("{}, {}", call.name, cut.name));
      FakeServer srv;
      srv.Route("PATCH", "/api/transfers/t1/", {Answer::Cut(Answer::Json(200, body), cut.sent, cut.by, cut.chunked)});
      Status st = call.run(srv.Url());
      EXPECT_TRUE(st) << st.error().Message();
      // One request per report shows that the broken body did not lead to a second attempt.
      EXPECT_EQ(srv.RequestsTo("/api/transfers/t1/").size(), 1u);
    }
    {
      // The head, then silence for longer than the idle limit.
      SCOPED_TRACE(fmt::format("{}, a body that never comes", call.name));
      FakeServer srv;
      auto release = std::make_shared<std::promise<void>>();
      std::shared_future<void> released = release->get_future().share();
      // Nothing is written to the stream, so the client gets the status and then silence until the
      // release further down. The call has to return while the handler is still waiting.
      srv.Route("PATCH", "/api/transfers/t1/",
                {Answer::Stream(200, "application/json", [released](const Answer::StreamWrite&) {
                  released.wait_for(std::chrono::seconds(60));
                  return false;
                })});
      Status st = call.run(srv.Url());
      release->set_value();
      EXPECT_TRUE(st) << st.error().Message();
    }
    struct Read {
      const char* name;
      Answer answer;
      bool transport;  // fails with the transport's cause; else refused
    };
    // The shortcut holds for status 200 and not for success in general: the 201 is read to its end
    // and so fails with the cut. A 500 counts as a refusal whether or not its body came whole.
    const std::vector<Read> read = {
        {"another success cut after its head", Answer::Cut(Answer::Json(201, body), 0, By::kFin), true},
        {"a refusal cut halfway", Answer::Cut(Answer::Json(500, body), body.size() / 2, By::kReset), false},
        {"a whole refusal", Answer::Json(500, body), false},
    };
    for (const Read& r : read) {
      SCOPED_TRACE(fmt::format("{}, {}", call.name, r.name));
      FakeServer srv;
      srv.Route("PATCH", "/api/transfers/t1/", {r.answer});
      Status st = call.run(srv.Url());
      ASSERT_FALSE(st);
      // Checks both directions: the cut 201 must carry a transport error, and the refusals must
      // not, even where the connection was reset halfway.
      EXPECT_EQ(As<http::TransportError>(st.error()) != nullptr, r.transport) << st.error().Message();
      EXPECT_THAT(st.error().Message(), ::testing::HasSubstr(r.transport ? "PATCH" : "HTTP 500"));
    }
  }
  http::SetIdleLimit(before);
}

// A bearer token is good for whoever holds it, so following a redirect to another host with the
// header still set would hand the account over.
TEST(RequestTest, BearerNeverFollowsARedirectToAnotherHost) {
  FakeServer other;
  other.Route("GET", "/api/assets/a1/content/", {Answer::Json(200, "[]")});
  FakeServer srv;
  srv.Route("GET", "/api/assets/a1/content/",
            {Answer::Redirect(302, fmt::format("http://localhost:{}/api/assets/a1/content/", other.port()))});
  // A relative target stays on the same server, and there the token has to be kept or the second
  // request would be turned away.
  srv.Route("GET", "/api/assets/a2/content/", {Answer::Redirect(302, "/api/assets/a1/moved/")});
  srv.Route("GET", "/api/assets/a1/moved/", {Answer::Json(200, "[]")});
  // A redirect may also name another scheme. This one is not followed and ends as a transport
  // error.
  srv.Route("GET", "/api/assets/a3/content/", {Answer::Redirect(302, "ftp://127.0.0.1/x")});
  Context ctx;

  ASSERT_TRUE(ListAssetContentVersions(ctx, srv.Url(), "tok", "a1"));
  auto at_other = other.RequestsTo("/api/assets/a1/content/");
  // The redirect itself is followed and its answer used; the header alone is left behind.
  ASSERT_EQ(at_other.size(), 1u);
  EXPECT_FALSE(at_other[0].headers.Has("Authorization"));

  ASSERT_TRUE(ListAssetContentVersions(ctx, srv.Url(), "tok", "a2"));
  auto same_host = srv.RequestsTo("/api/assets/a1/moved/");
  ASSERT_EQ(same_host.size(), 1u);
  EXPECT_EQ(same_host[0].headers.Get("Authorization"), "Bearer tok");

  auto ftp = ListAssetContentVersions(ctx, srv.Url(), "tok", "a3");
  ASSERT_FALSE(ftp);
  EXPECT_TRUE(ftp.error().Message().starts_with("GET asset content: ")) << ftp.error().Message();
  EXPECT_NE(As<http::TransportError>(ftp.error()), nullptr);
}

TEST(RequestTest, RefusalsPassThePolicyGates) {
  FakeServer srv;
  // The pending entry has no title, so the message below names it by its kind, as tos (v3).
  srv.Route("DELETE", "/api/assets/t1/",
            {Answer::Json(403, R"({"code":"terms_acceptance_required","pending":[{"kind":"tos","version":3}]})")});
  srv.Route("DELETE", "/api/assets/f1/",
            {Answer::Json(403, R"({"detail":"This feature is not enabled for your organization. Ask."})")});
  srv.Route("DELETE", "/api/assets/o1/", {Answer::Json(403, R"({"detail":"nope"})")});
  Context ctx;

  auto terms = TrashAsset(ctx, srv.Url(), "t", "t1");
  ASSERT_FALSE(terms);
  // Wraps the error twice, as nested callers would, to show that its identity and its text both
  // survive.
  Error twice = Wrap(Wrap(terms.error(), "discard asset"), "upload");
  EXPECT_TRUE(Is(twice, ErrTermsAcceptanceRequired()));
  EXPECT_NE(twice.Message().find("tos (v3)"), std::string::npos) << twice.Message();
  // The base URL passed to the call is the one shown to the user, with a slash put at its end.
  EXPECT_NE(twice.Message().find("Open " + srv.Url() + "/ and accept"), std::string::npos) << twice.Message();

  auto feature = TrashAsset(ctx, srv.Url(), "t", "f1");
  ASSERT_FALSE(feature);
  EXPECT_TRUE(Is(Wrap(Wrap(feature.error(), "a"), "b"), ErrOrganizationFeatureRequired()));

  auto other = TrashAsset(ctx, srv.Url(), "t", "o1");
  ASSERT_FALSE(other);
  // A 403 that matches neither gate keeps the ordinary form, with method, operation, status and
  // body.
  EXPECT_EQ(other.error().Message(), R"(DELETE asset: HTTP 403: {"detail":"nope"})");
  EXPECT_FALSE(Is(other.error(), ErrTermsAcceptanceRequired()));
  EXPECT_FALSE(Is(other.error(), ErrOrganizationFeatureRequired()));
}

}  // namespace
}  // namespace tv::api
