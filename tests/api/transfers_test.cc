// Transfer sessions, progress, completion and the transfer list against the
// fake platform server.

#include "api/transfers.h"

#include <gtest/gtest.h>

#include "api/errors.h"
#include "api/platform_test.h"
#include "api/policy.h"
#include "core/context.h"
#include "core/text.h"
#include "support/fake_server.h"

namespace tv::api {
namespace {

using tv::testing::Answer;
using tv::testing::FakeServer;
using tv::testing::RecordedRequest;

constexpr const char* kSession =
    R"({"transfer_id":"t1","credentials":{"access_key_id":"AK","secret_access_key":"SK","session_token":"ST",)"
    R"("region":"eu-1","bucket":"b"},"endpoint":"https://s3.local","prefix":"p/",)"
    R"("files":[{"filename":"a.csv","size":3,"download_url":"https://x/a?sig=1"}],)"
    R"("expires_at":"2030-01-02T03:04:05.5+02:00","unknown":1})";

class TransfersTest : public PlatformCallTest {};

TEST_F(TransfersTest, InitiateUploadBodyAndSession) {
  srv_.Route("POST", "/api/transfers/", {Answer::Json(201, kSession)});
  auto s = InitiateUpload(ctx_, url_, "tok", "c1", std::vector<std::string>{"b.bin", "a.csv"});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(Last().body,
            R"({"content_id":"c1","expires_in":86400,"files":["b.bin","a.csv"],"origin":"system","type":"upload"})");
  EXPECT_EQ(Last().headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(s->transfer_id, "t1");
  EXPECT_EQ(s->credentials.secret_access_key, "SK");
  EXPECT_EQ(s->credentials.region, "eu-1");
  EXPECT_EQ(s->prefix, "p/");
  ASSERT_EQ(s->files.size(), 1u);
  EXPECT_EQ(s->files[0].download_url, "https://x/a?sig=1");
  EXPECT_EQ(FormatRFC3339(s->expires_at), "2030-01-02T03:04:05.5+02:00");

  ASSERT_TRUE(InitiateUpload(ctx_, url_, "tok", "c1", std::nullopt));
  EXPECT_EQ(Last().body, R"({"content_id":"c1","expires_in":86400,"files":null,"origin":"system","type":"upload"})");
}

TEST_F(TransfersTest, InitiateDownloadBodyAndStatuses) {
  srv_.Route("POST", "/api/transfers/", {Answer::Json(201, kSession)});
  auto s = InitiateDownload(ctx_, url_, "tok", "c1");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(Last().body, R"({"content_id":"c1","expires_in":86400,"origin":"system","type":"download"})");
  EXPECT_EQ(s->credentials.bucket, "b");

  srv_.Route("POST", "/api/transfers/", {Answer::Json(200, kSession)});
  auto ok200 = InitiateDownload(ctx_, url_, "tok", "c1");
  ASSERT_FALSE(ok200);
  EXPECT_EQ(ok200.error().Message(), std::string("POST transfers: HTTP 200: ") + kSession);

  srv_.Route("POST", "/api/transfers/", {Answer::Json(201, R"({"transfer_id":["x"]})")});
  auto bad = InitiateDownload(ctx_, url_, "tok", "c1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("decode transfer response: ")) << bad.error().Message();
  auto bad_up = InitiateUpload(ctx_, url_, "tok", "c1", std::nullopt);
  ASSERT_FALSE(bad_up);
  EXPECT_TRUE(bad_up.error().Message().starts_with("decode upload session: ")) << bad_up.error().Message();
}

TEST_F(TransfersTest, ProgressBodies) {
  srv_.Route("PATCH", "/api/transfers/t%201/", {Answer::Status(200)});
  ASSERT_TRUE(UpdateProgress(ctx_, url_, "tok", "t 1", 10));
  EXPECT_EQ(Last().body, R"({"bytes_transferred":10})");
  ASSERT_TRUE(UpdateUploadProgress(ctx_, url_, "tok", "t 1", 10, {}));
  EXPECT_EQ(Last().body, R"({"bytes_transferred":10,"completed_files":[]})");
  std::string sum = "blake3:" + std::string(64, 'a');
  ASSERT_TRUE(UpdateUploadProgress(ctx_, url_, "tok", "t 1", 1LL << 33, {{"a.csv", 3, sum}}));
  EXPECT_EQ(Last().body, R"({"bytes_transferred":8589934592,"completed_files":[{"filename":"a.csv","size":3,)"
                         R"("checksum":")" +
                             sum + R"("}]})");
  EXPECT_EQ(Last().headers.Get("Content-Type"), "application/json");
}

TEST_F(TransfersTest, ProgressStatuses) {
  struct Case {
    int status;
    const char* body;
    bool ok;
  } cases[] = {
      {200, "", true},
      {204, "", false},
      {409, R"({"detail":"  cannot UPDATE a completed transfer. \n"})", true},
      {409, R"({"detail":"Cannot update a cancelled transfer."})", false},
      {409, "Cannot update a completed transfer.", false},
      {500, "  oops \n", false},
  };
  for (const Case& c : cases) {
    srv_.Route("PATCH", "/api/transfers/t1/", {Answer::Json(c.status, c.body)});
    auto st = UpdateProgress(ctx_, url_, "tok", "t1", 1);
    ASSERT_EQ(st.has_value(), c.ok) << c.status << " " << c.body;
    if (c.ok) continue;
    const auto* http = As<HTTPStatusError>(st.error());
    ASSERT_NE(http, nullptr) << st.error().Message();
    EXPECT_EQ(http->operation(), "PATCH transfer");
    EXPECT_EQ(http->status_code(), c.status);
    EXPECT_EQ(http->body(), std::string(TrimSpace(c.body)));
    EXPECT_EQ(st.error().Message(), fmt::format("PATCH transfer: HTTP {}: {}", c.status, TrimSpace(c.body)));
  }

  srv_.Route("PATCH", "/api/transfers/t1/", {Answer::Json(403, R"({"code":"terms_acceptance_required"})")});
  auto terms = UpdateUploadProgress(ctx_, url_, "tok", "t1", 1, {});
  ASSERT_FALSE(terms);
  EXPECT_TRUE(Is(terms.error(), ErrTermsAcceptanceRequired()));
}

TEST_F(TransfersTest, CompleteTransferStatuses) {
  enum Want { kOk, kNotCompleted, kQuota, kHTTP };
  struct Case {
    int status;
    const char* body;
    Want want;
    const char* text;  // the error's text, when it fails
  } cases[] = {
      {200, R"({"status":"complete"})", kOk, ""},
      {200, R"({"status":"completed","id":"t1"})", kOk, ""},
      {200, "", kOk, ""},
      {200, "{}", kOk, ""},
      {200, "<html>", kOk, ""},
      {200, R"({"status":"failed"})", kNotCompleted,
       "transfer t1 finished with server status \"failed\": the upload was not verified and its content will "
       "not become available"},
      {200, R"({"status":"Complete"})", kNotCompleted, nullptr},
      {409, R"({"detail":"Transfer already complete."})", kOk, ""},
      {409, R"({"detail":" transfer ALREADY completed. "})", kOk, ""},
      {409, R"({"code":"ERR_QUOTA_EXCEEDED"})", kQuota, R"({"code":"ERR_QUOTA_EXCEEDED"})"},
      {409, R"({"detail":"Storage is suspended for this project"})", kQuota, "Storage is suspended for this project"},
      {409, R"({"detail":"Over QUOTA"})", kQuota, "Over QUOTA"},
      {409, R"({"detail":"Checksum mismatch"})", kHTTP, R"(POST complete: HTTP 409: {"detail":"Checksum mismatch"})"},
      {500, " boom \n", kHTTP, "POST complete: HTTP 500: boom"},
  };
  for (const Case& c : cases) {
    srv_.Route("POST", "/api/transfers/t1/complete/", {Answer::Json(c.status, c.body)});
    auto st = CompleteTransfer(ctx_, url_, "tok", "t1");
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.body));
    EXPECT_EQ(Last().body, "");
    EXPECT_FALSE(Last().headers.Has("Content-Type"));
    if (c.want == kOk) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    if (c.text) {
      EXPECT_EQ(st.error().Message(), c.text);
    }
    const auto* not_completed = As<TransferNotCompletedError>(st.error());
    EXPECT_EQ(not_completed != nullptr, c.want == kNotCompleted);
    if (not_completed) {
      EXPECT_EQ(not_completed->transfer_id(), "t1");
    }
    EXPECT_EQ(As<QuotaExceededError>(st.error()) != nullptr, c.want == kQuota);
    EXPECT_EQ(As<HTTPStatusError>(st.error()) != nullptr, c.want == kHTTP);
  }
}

TEST_F(TransfersTest, CompleteTransferRetriesGatewayAnswers) {
  Answer busy = Answer::Status(503, "busy");
  busy.headers.Set("Retry-After", "0");
  srv_.Route("POST", "/api/transfers/t1/complete/", {busy, busy, Answer::Json(200, R"({"status":"complete"})")});
  auto st = CompleteTransfer(ctx_, url_, "tok", "t1");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(srv_.RequestsTo("/api/transfers/t1/complete/").size(), 3u);
}

TEST_F(TransfersTest, CompleteTransferReadFailure) {
  Answer cut = Answer::Json(200, R"({"status":"complete"})");
  cut.cut_off_after = 4;
  srv_.Route("POST", "/api/transfers/t1/complete/", {cut});
  auto st = CompleteTransfer(ctx_, url_, "tok", "t1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("read complete response: ")) << st.error().Message();
}

TEST_F(TransfersTest, ListTransfersQueries) {
  srv_.Route("GET", "/api/transfers/", {Answer::Json(200, R"({"count":0,"next":null,"results":[]})")});
  auto page = ListTransfers(ctx_, url_, "tok", TransferListQuery{});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(Last().query, "ordering=-created_at&origin=user");
  EXPECT_FALSE(page->next.has_value());

  TransferListQuery q;
  q.statuses = {"active", "paused"};
  q.page = 2;
  q.page_size = 50;
  q.query = "big scan";
  q.origin = "agent";
  q.type = "upload";
  ASSERT_TRUE(ListTransfers(ctx_, url_, "tok", q));
  EXPECT_EQ(Last().query,
            "ordering=-created_at&origin=agent&page=2&page_size=50&q=big+scan&status=active%2Cpaused&type=upload");
  EXPECT_FALSE(Last().headers.Has("Content-Type"));
}

TEST_F(TransfersTest, ListTransfersAnswers) {
  srv_.Route("GET", "/api/transfers/",
             {Answer::Json(200, R"({"count":41,"next":"https://h/api/transfers/?page=2","previous":null,)"
                                R"("results":[{"id":"t1","type":"upload","bytes_transferred":5,)"
                                R"("claimed_by_endpoint_id":"e1","available_actions":["pause"]}]})")});
  auto page = ListTransfers(ctx_, url_, "tok", {});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->count, 41);
  EXPECT_EQ(page->next, "https://h/api/transfers/?page=2");
  EXPECT_FALSE(page->previous.has_value());
  ASSERT_EQ(page->results.size(), 1u);
  EXPECT_EQ(page->results[0].claimed_by_endpoint_id, "e1");
  EXPECT_EQ(page->results[0].available_actions, std::vector<std::string>{"pause"});

  srv_.Route("GET", "/api/transfers/", {Answer::Status(500, "down")});
  auto down = ListTransfers(ctx_, url_, "tok", {});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "GET transfers: HTTP 500: down");

  srv_.Route("GET", "/api/transfers/", {Answer::Status(200, "<html>")});
  auto bad = ListTransfers(ctx_, url_, "tok", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("decode transfers: ")) << bad.error().Message();
}

}  // namespace
}  // namespace tv::api
