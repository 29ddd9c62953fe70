// The client-transfer calls and the request routine under them against the
// fake platform server.

#include "api/client_transfers.h"

#include <gtest/gtest.h>

#include "api/authed.h"
#include "api/platform_test.h"
#include "api/policy.h"
#include "core/context.h"
#include "support/fake_server.h"

namespace tv::api {
namespace {

using tv::testing::Answer;

// The tests set answers on the fake server, run a call and check two things: the request as the
// server recorded it, through Last(), and the row or error the call made of the answer. The table
// test drives the create, pause and restart calls through one loop, picking the call by the path
// of the row. The last two tests take the layer below, where authedJSON turns policy refusals into
// errors but hands other refusals back as plain answers, and serverURLOf cuts a URL down to its
// origin.
class ClientTransfersTest : public PlatformCallTest {};

TEST_F(ClientTransfersTest, CreateClientUpload) {
  srv_.Route("POST", "/api/client-transfers/", {Answer::Json(201, R"({"id":"t1","status":"queued","x":1})")});
  auto row = CreateClientUpload(ctx_, url_, "tok", "c1", "e1", "/data/a b.csv", "g1");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->id, "t1");
  EXPECT_EQ(row->status, "queued");
  // Compared as exact text, so the order of the members counts, in the nested target as well.
  EXPECT_EQ(Last().body, R"({"client_endpoint_id":"e1","content_id":"c1",)"
                         R"("source_target":{"kind":"local","path":"/data/a b.csv","folder_grant_id":"g1"},)"
                         R"("type":"upload"})");
  EXPECT_EQ(Last().headers.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(Last().headers.Get("Content-Type"), "application/json");
}

TEST_F(ClientTransfersTest, Answers) {
  // Longer than the 512 bytes that an error quotes: 600 become 512 plus the truncation mark, while
  // a body of exactly 512 is quoted whole.
  const std::string long_body(600, 'x');
  struct Case {
    const char* path;
    Answer answer;
    std::string want;  // "" for success
  } cases[] = {
      {"/api/client-transfers/", Answer::Json(200, R"({"id":"t1"})"), R"(create client upload: HTTP 200: {"id":"t1"})"},
      {"/api/client-transfers/", Answer::Status(500, long_body),
       "create client upload: HTTP 500: " + std::string(512, 'x') + "...(truncated)"},
      {"/api/client-transfers/", Answer::Status(400, std::string(512, 'y')),
       "create client upload: HTTP 400: " + std::string(512, 'y')},
      {"/api/client-transfers/", Answer::Json(201, "[1]"), "decode client upload response: "},
      {"/api/client-transfers/", Answer::Json(403, kTermsRefusal), "terms acceptance required: "},
      {"/api/transfers/t%2F1/pause/", Answer::Json(200, R"({"id":"t/1","status":"paused"})"), ""},
      {"/api/transfers/t%2F1/pause/", Answer::Json(201, R"({"id":"t/1","status":"paused"})"), ""},
      {"/api/transfers/t%2F1/pause/", Answer::Status(409, "busy"), "pause transfer: HTTP 409: busy"},
      {"/api/transfers/t%2F1/restart/", Answer::Json(200, R"({"id":"t/1","status":"queued"})"), ""},
      {"/api/transfers/t%2F1/restart/", Answer::Status(200, "<html>"), "decode restart response: "},
      {"/api/transfers/t%2F1/restart/", Answer::Status(404, long_body),
       "restart transfer: HTTP 404: " + std::string(512, 'x') + "...(truncated)"},
  };
  for (const Case& c : cases) {
    srv_.Route("POST", c.path, {c.answer});
    std::string path = c.path;
    // The id "t/1" has to arrive as "t%2F1", so that it stays one path segment.
    Result<ClientTransferRow> got = path.ends_with("/pause/") ? PauseClientTransfer(ctx_, url_, "tok", "t/1")
                                    : path.ends_with("/restart/")
                                        ? RestartClientTransfer(ctx_, url_, "tok", "t/1")
                                        : CreateClientUpload(ctx_, url_, "tok", "c1", "e1", "p", "g1");
    ASSERT_EQ(Last().path, c.path);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
      EXPECT_EQ(got->id, "t/1");
      EXPECT_EQ(Last().body, "{}");
    } else {
      ASSERT_FALSE(got) << c.path << " " << c.answer.status;
      EXPECT_EQ(got.error().Message().substr(0, c.want.size()), c.want);
      // A want that ends in ": " is only a prefix, because what follows is not fixed here; the
      // other texts must match in full.
      if (c.want.ends_with(": ")) {
        EXPECT_EQ(got.error().Message().find("html"), std::string::npos);
      } else {
        EXPECT_EQ(got.error().Message(), c.want);
      }
    }
  }
}

TEST_F(ClientTransfersTest, AuthedJSONGatesOnlyPolicyRefusals) {
  // The four answers are used up in order, one by each request below.
  srv_.Route("POST", "/api/x/",
             {Answer::Json(403, kTermsRefusal),
              Answer::Json(403, R"({"error":"This feature is not enabled for your organization."})"),
              Answer::Json(403, R"({"detail":"no"})"), Answer::Status(500, "boom")});
  auto terms = authedJSON(ctx_, "POST", url_ + "/api/x/?endpoint_id=e1", "tok", std::string("{}"));
  ASSERT_FALSE(terms);
  EXPECT_TRUE(Is(terms.error(), ErrTermsAcceptanceRequired()));
  // The terms gate names where to accept: the origin of the request URL.
  EXPECT_NE(terms.error().Message().find(url_ + "/ and accept"), std::string::npos) << terms.error().Message();
  // Without a body, no Content-Type is sent.
  auto feature = authedJSON(ctx_, "POST", url_ + "/api/x/", "tok", std::nullopt);
  ASSERT_FALSE(feature);
  EXPECT_TRUE(Is(feature.error(), ErrOrganizationFeatureRequired()));
  EXPECT_FALSE(Last().headers.Has("Content-Type"));
  // A 403 with an unknown text and a 500 are no errors at this level: the caller gets the answer
  // and judges the status.
  for (int want : {403, 500}) {
    auto plain = authedJSON(ctx_, "POST", url_ + "/api/x/", "tok", std::nullopt);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ(plain->status, want);
  }

  auto [cancelled, cancel] = Context::WithCancel(Context());
  cancel();
  // The context is cancelled before the call, so the failure is not an answer of the server. Its
  // message names the URL without the query, which may carry values that do not belong in an
  // error.
  auto none = authedJSON(cancelled, "GET", url_ + "/api/x/?endpoint_id=secret", "tok", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message().rfind("GET " + url_ + "/api/x/: ", 0), 0u) << none.error().Message();
  EXPECT_EQ(none.error().Message().find("secret"), std::string::npos);
}

TEST(AuthedTest, ServerURLOf) {
  // The port stays, path and query go; text without a scheme and host gives an empty string.
  EXPECT_EQ(serverURLOf("https://h.example:8443/api/x/?q=1"), "https://h.example:8443");
  EXPECT_EQ(serverURLOf("http://h/api/"), "http://h");
  EXPECT_EQ(serverURLOf("not a url"), "");
  EXPECT_EQ(serverURLOf(""), "");
}

}  // namespace
}  // namespace tv::api
