// The endpoint agent's calls and the endpoint heartbeat against the fake
// platform server: paths, bodies, success sets, claim checks and the
// classification of progress conflicts.

#include "api/agent_calls.h"

#include <gtest/gtest.h>

#include <functional>

#include "api/platform_test.h"
#include "api/policy.h"
#include "core/context.h"
#include "support/fake_server.h"

namespace tv::api {
namespace {

using tv::testing::Answer;
using tv::testing::RecordedRequest;

// srv_, url_, ctx_ and Last(), used throughout the tests below, come from the base fixture.
class AgentCallsTest : public PlatformCallTest {};

// One call with its route, what it sends, and what its success set is.
struct CallCase {
  const char* name;
  const char* method;
  const char* path;
  const char* query;
  const char* body;  // as sent
  // The statuses the call accepts. Other 2xx answers are refused just like a 4xx.
  std::vector<int> success;
  const char* refusal;  // the refusal's label
  // Takes the context and the server's base URL. Results of differing types are reduced to a
  // Status so that one table can hold them all.
  std::function<Status(const Context&, const std::string&)> run;
};

// The id "e/1 x" is chosen for its escaping. In a path the slash becomes %2F and the space %20, so
// the id stays one segment; in a query the space becomes "+".
std::vector<CallCase> Calls() {
  // Drops the value and keeps the error. The parameter is generic because each call returns its
  // own Result type.
  auto status = [](auto r) -> Status {
    if (!r) return Fail(r.error());
    return Ok();
  };
  // Only two fields are set. The expected body shows that a new grant is sent whole, with false
  // and "" for the rest.
  ClientEndpointFolderGrant grant;
  grant.path = "/data";
  grant.can_read = true;
  FolderGrantPatch patch;
  // A patch field set to false is still sent; the fields left unset are missing from the expected
  // body.
  patch.can_write = false;
  // The lambdas capture by copy because they outlive this function; a reference to grant, patch or
  // status would dangle.
  return {
      {"register",
       "POST",
       "/api/client-endpoints/",
       "",
       R"({"agent_version":"0.1.0","name":"box","platform":"linux/amd64"})",
       {200, 201},
       "register endpoint",
       [=](const Context& c, const std::string& u) {
         return status(RegisterEndpoint(c, u, "tok", "box", "0.1.0", "linux/amd64"));
       }},
      {"endpoint heartbeat",
       "POST",
       "/api/client-endpoints/e%2F1%20x/heartbeat/",
       "",
       "{}",
       {200},
       "heartbeat endpoint",
       [=](const Context& c, const std::string& u) { return HeartbeatEndpoint(c, u, "tok", "e/1 x"); }},
      {"list grants",
       "GET",
       "/api/client-endpoints/e%2F1%20x/folder-grants/",
       "",
       "",
       {200},
       "list folder grants",
       [=](const Context& c, const std::string& u) { return status(ListEndpointFolderGrants(c, u, "tok", "e/1 x")); }},
      {"create grant",
       "POST",
       "/api/client-endpoints/e%2F1%20x/folder-grants/",
       "",
       R"({"can_read":true,"can_write":false,"display_name":"","path":"/data"})",
       {201},
       "create folder grant",
       [=](const Context& c, const std::string& u) {
         return status(CreateEndpointFolderGrant(c, u, "tok", "e/1 x", grant));
       }},
      {"update grant",
       "PATCH",
       "/api/client-endpoints/e%2F1%20x/folder-grants/g1/",
       "",
       R"({"can_write":false})",
       {200},
       "update folder grant",
       [=](const Context& c, const std::string& u) {
         return status(UpdateEndpointFolderGrant(c, u, "tok", "e/1 x", "g1", patch));
       }},
      {"delete grant",
       "DELETE",
       "/api/client-endpoints/e%2F1%20x/folder-grants/g1/",
       "",
       "",
       {204},
       "delete folder grant",
       [=](const Context& c, const std::string& u) { return DeleteEndpointFolderGrant(c, u, "tok", "e/1 x", "g1"); }},
      {"poll browse",
       "GET",
       "/api/client-filesystem-browse-requests/assignable/",
       "endpoint_id=e%2F1+x",
       "",
       {200},
       "poll filesystem browse",
       [=](const Context& c, const std::string& u) {
         return status(PollFilesystemBrowseRequests(c, u, "tok", "e/1 x"));
       }},
      {"complete browse",
       "POST",
       "/api/client-filesystem-browse-requests/b1/complete/",
       "",
       R"({"endpoint_id":"e1","entries":[],"error_message":"","status":"completed"})",
       {200},
       "complete filesystem browse",
       [=](const Context& c, const std::string& u) {
         return status(CompleteFilesystemBrowseRequest(c, u, "tok", "b1", "e1", "completed", {}, ""));
       }},
      {"poll assignable",
       "GET",
       "/api/client-transfers/assignable/",
       "endpoint_id=e%2F1+x",
       "",
       {200},
       "poll assignable",
       [=](const Context& c, const std::string& u) { return status(PollAssignable(c, u, "tok", "e/1 x")); }},
      {"complete claim",
       "POST",
       "/api/transfers/t1/complete/",
       "",
       R"({"claim_token":"ct"})",
       {200, 201, 204, 299},
       "complete",
       [=](const Context& c, const std::string& u) { return CompleteClaim(c, u, "tok", "t1", "ct"); }},
  };
}

TEST_F(AgentCallsTest, PathsBodiesAndSuccessSets) {
  // Longer than the 512 bytes an error message keeps, so that the cut can be seen.
  const std::string long_body(600, 'z');
  for (const CallCase& c : Calls()) {
    // 201, 204 and 299 test how narrow each success set is. Completing a claim accepts all four
    // 2xx codes here, whereas a listing accepts 200 alone.
    for (int status : {200, 201, 204, 299, 400, 500}) {
      const bool ok = std::find(c.success.begin(), c.success.end(), status) != c.success.end();
      // Success answers decode: an object for one record, a list for the listings.
      std::string answer =
          std::string(c.name).starts_with("list") || std::string(c.name).starts_with("poll") ? "[]" : R"({"id":"x"})";
      srv_.Route(c.method, c.path, {Answer::Json(status, status >= 400 ? long_body : answer)});
      Status got = c.run(ctx_, url_);
      RecordedRequest req = Last();
      EXPECT_EQ(req.method, c.method) << c.name;
      EXPECT_EQ(req.path, c.path) << c.name;
      EXPECT_EQ(req.query, c.query) << c.name;
      EXPECT_EQ(req.body, c.body) << c.name;
      EXPECT_EQ(req.headers.Get("Authorization"), "Bearer tok") << c.name;
      // A call without a body must not announce a content type. The endpoint heartbeat sends "{}"
      // and therefore has one.
      EXPECT_EQ(req.headers.Has("Content-Type"), std::string(c.body) != "") << c.name;
      if (ok || status == 204) {
        // A 204 carries no body: a call whose success set holds it succeeds,
        // any other fails (decode or refusal).
        EXPECT_EQ(got.has_value(), ok) << c.name << " " << status;
        continue;
      }
      ASSERT_FALSE(got) << c.name << " " << status;
      // Holds for refused 2xx answers too: a listing answered with 201 fails with "list folder
      // grants: HTTP 201: []". A 400 shows the first 512 of the 600 bytes and the truncation mark.
      std::string want = fmt::format("{}: HTTP {}: {}", c.refusal, status,
                                     status >= 400 ? std::string(512, 'z') + "...(truncated)" : answer);
      EXPECT_EQ(got.error().Message(), want) << c.name;
    }
    // The terms refusal is recognised by its error identity, not by its text, and has to come
    // through every call of the table.
    srv_.Route(c.method, c.path, {Answer::Json(403, kTermsRefusal)});
    Status gated = c.run(ctx_, url_);
    ASSERT_FALSE(gated) << c.name;
    EXPECT_TRUE(Is(gated.error(), ErrTermsAcceptanceRequired())) << c.name;
  }
}

// Escaping cannot protect these ids, because a URL treats "." and ".." as path steps even when
// percent-encoded. With ".." as the endpoint id the heartbeat path would shrink to
// "/api/heartbeat/", so the calls must fail before anything is sent.
TEST_F(AgentCallsTest, DotIdsAreRefusedBeforeAnyRequest) {
  EXPECT_FALSE(HeartbeatEndpoint(ctx_, url_, "tok", ".."));
  EXPECT_FALSE(DeleteEndpointFolderGrant(ctx_, url_, "tok", "e1", "."));
  EXPECT_FALSE(ClaimTransfer(ctx_, url_, "tok", "..", "e1"));
  EXPECT_TRUE(srv_.Requests().empty());
}

TEST_F(AgentCallsTest, UpdateGrantSendsOnlyTheGivenFields) {
  srv_.Route("PATCH", "/api/client-endpoints/e1/folder-grants/g1/", {Answer::Json(200, R"({"id":"g1"})")});
  // An empty patch is still a valid request and sends an empty object.
  ASSERT_TRUE(UpdateEndpointFolderGrant(ctx_, url_, "tok", "e1", "g1", FolderGrantPatch{}));
  EXPECT_EQ(Last().body, "{}");
  // Presence decides, not content: the empty display name is set, so it is sent and can clear the
  // stored one.
  FolderGrantPatch all{true, true, std::string(""), std::string("/p")};
  ASSERT_TRUE(UpdateEndpointFolderGrant(ctx_, url_, "tok", "e1", "g1", all));
  EXPECT_EQ(Last().body, R"({"can_read":true,"can_write":true,"display_name":"","path":"/p"})");
}

TEST_F(AgentCallsTest, BrowseRecords) {
  // A null completed_at must decode as absent rather than as an error, and a timestamp with a zone
  // offset is accepted beside the ones in UTC.
  srv_.Route("GET", "/api/client-filesystem-browse-requests/assignable/",
             {Answer::Json(200, R"([{"id":"b1","path":"/data","expires_at":"2030-01-02T03:04:05Z",)"
                                R"("completed_at":null,"created_at":"2030-01-01T00:00:00+01:00",)"
                                R"("updated_at":"2030-01-01T00:00:00Z"}])")});
  auto got = PollFilesystemBrowseRequests(ctx_, url_, "tok", "e1");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_FALSE((*got)[0].completed_at);
  EXPECT_EQ(FormatRFC3339((*got)[0].expires_at), "2030-01-02T03:04:05Z");

  srv_.Route("POST", "/api/client-filesystem-browse-requests/b1/complete/", {Answer::Json(200, R"({"id":"b1"})")});
  std::vector<FilesystemBrowseEntry> entries{{"a", "/data/a", "file", 0, ""}, {"b", "/data/b", "dir", 7, "t"}};
  ASSERT_TRUE(CompleteFilesystemBrowseRequest(ctx_, url_, "tok", "b1", "e1", "failed", entries, "why"));
  // A zero size and an empty modified_at are left out of an entry, so the first entry carries
  // neither field while the second has both.
  EXPECT_EQ(Last().body, R"({"endpoint_id":"e1","entries":[{"name":"a","path":"/data/a","type":"file"},)"
                         R"({"name":"b","path":"/data/b","type":"dir","size":7,"modified_at":"t"}],)"
                         R"("error_message":"why","status":"failed"})");
}

// `files` is raw JSON placed right after the prefix value, so it has to begin with a comma, or be
// empty to leave the key out. This lets a row tell an absent list, a null and an empty list apart.
// The doubled braces are fmt's way of writing a single one.
std::string UploadClaim(std::string type, std::string files) {
  return fmt::format(
      R"({{"transfer_id":"t1","type":"{}","claim_token":"ct",)"
      R"("destination":{{"credentials":{{"access_key_id":"AK"}},"endpoint":"https://s3","prefix":"p/"{}}},)"
      R"("lease_expires_at":"2030-01-01T00:00:00Z"}})",
      type, files);
}

TEST_F(AgentCallsTest, ClaimAnswersAndContract) {
  // The rows also fix the order of the checks. An upload without any destination is blamed on the
  // endpoint, one with only an endpoint on the prefix, and one with both on the credentials,
  // although the file list is missing as well. Types are matched with their case, so "Upload" is
  // not an upload.
  struct Case {
    std::string body;
    // Compared as a prefix of the message, so a row may stop early, as the one with no files key
    // does after "null; ".
    const char* want;  // nullptr: claimed
  } cases[] = {
      {UploadClaim("upload", R"(,"files":[])"), nullptr},
      {UploadClaim("upload", R"(,"files":[{"filename":"a.csv","size":1}])"), nullptr},
      {R"({"transfer_id":"t1","type":"download"})", nullptr},
      {UploadClaim("upload", R"(,"files":null)"),
       R"(decode claim: upload claim "t1": destination.files is absent or null; a work list with nothing left )"
       R"(in it must arrive as an explicit [] so it cannot be confused with a failed decode)"},
      {UploadClaim("upload", ""), R"(decode claim: upload claim "t1": destination.files is absent or null; )"},
      {UploadClaim("Upload", R"(,"files":[])"), R"(decode claim: claim "t1": unrecognised transfer type "Upload")"},
      {UploadClaim("upload", R"(,"files":[{"filename":"a"},{"filename":"../x"}])"),
       R"(decode claim: upload claim "t1": destination.files[1] has an unsafe filename "../x")"},
      {UploadClaim("upload", R"(,"files":[{"filename":""}])"),
       R"(decode claim: upload claim "t1": destination.files[0] has no filename)"},
      {R"({"transfer_id":"t1","type":"upload","destination":{"endpoint":"e"}})",
       R"(decode claim: upload claim "t1": destination.prefix is empty)"},
      {R"({"transfer_id":"t1","type":"upload"})", R"(decode claim: upload claim "t1": destination.endpoint is empty)"},
      {R"({"transfer_id":"t1","type":"upload","destination":{"endpoint":"e","prefix":"p"}})",
       R"(decode claim: upload claim "t1": destination.credentials are empty)"},
  };
  for (const Case& c : cases) {
    srv_.Route("POST", "/api/transfers/t1/claim/", {Answer::Json(200, c.body)});
    auto got = ClaimTransfer(ctx_, url_, "tok", "t1", "e1");
    EXPECT_EQ(Last().body, R"({"endpoint_id":"e1"})");
    if (!c.want) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().Message();
      // The result has two levels: the outer one tells whether the call worked, the inner one
      // whether a claim was obtained.
      ASSERT_TRUE(*got);
      // The download row's answer has no claim_token, which is allowed and decodes as an empty
      // string.
      EXPECT_EQ((*got)->claim_token, (*got)->IsUpload() ? "ct" : "");
      continue;
    }
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().Message().substr(0, std::string(c.want).size()), c.want);
    // The error type marks an answer that was read but breaks the rules for claims; callers can
    // test for it without parsing text.
    EXPECT_NE(As<ClaimContractError>(got.error()), nullptr);
  }

  // The answers are used in turn, the 409 for the first claim and the HTML page for the second.
  srv_.Route("POST", "/api/transfers/t1/claim/", {Answer::Status(409, "taken"), Answer::Status(200, "<html>")});
  auto taken = ClaimTransfer(ctx_, url_, "tok", "t1", "e1");
  ASSERT_TRUE(taken) << taken.error().Message();
  // Losing the race for a transfer is a normal outcome: the call succeeds with an empty inner
  // value.
  EXPECT_FALSE(*taken);
  auto bad = ClaimTransfer(ctx_, url_, "tok", "t1", "e1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("decode claim: ", 0), 0u);
  // A body that is not JSON shares the "decode claim: " prefix but is not a contract error, so the
  // two must be told apart by type.
  EXPECT_EQ(As<ClaimContractError>(bad.error()), nullptr);
}

TEST_F(AgentCallsTest, ClaimHeartbeat) {
  // One answer per heartbeat below: 200 gives true, 409 gives false because the claim is lost, and
  // 500 is an error that says nothing about the claim.
  srv_.Route("POST", "/api/transfers/t1/heartbeat/",
             {Answer::Status(200), Answer::Status(409), Answer::Status(500, "boom")});
  auto alive = HeartbeatClaim(ctx_, url_, "tok", "t1", "ct");
  ASSERT_TRUE(alive);
  EXPECT_TRUE(*alive);
  EXPECT_EQ(Last().body, R"({"claim_token":"ct"})");
  auto lost = HeartbeatClaim(ctx_, url_, "tok", "t1", "ct");
  ASSERT_TRUE(lost);
  EXPECT_FALSE(*lost);
  EXPECT_EQ(HeartbeatClaim(ctx_, url_, "tok", "t1", "ct").error().Message(), "heartbeat: HTTP 500: boom");
}

TEST_F(AgentCallsTest, ClaimProgress) {
  // A 409 is sorted by the state named in its detail, ignoring letter case and surrounding spaces:
  // " cannot update a completed transfer. " still counts as completed. A detail of another form,
  // or a body that cannot be parsed, falls back to a lost claim.
  struct Case {
    Answer answer;
    ClaimProgressOutcome want;
  } cases[] = {
      {Answer::Status(200), ClaimProgressOutcome::kAccepted},
      {Answer::Json(409, R"({"detail":" cannot update a completed transfer. "})"),
       ClaimProgressOutcome::kAlreadyCompleted},
      {Answer::Json(409, R"({"detail":"Cannot update a paused transfer."})"), ClaimProgressOutcome::kPaused},
      {Answer::Json(409, R"({"detail":"CANNOT UPDATE A failed transfer."})"), ClaimProgressOutcome::kTerminal},
      {Answer::Json(409, R"({"detail":"Claim token mismatch."})"), ClaimProgressOutcome::kClaimLost},
      {Answer::Status(409, "<html>"), ClaimProgressOutcome::kClaimLost},
  };
  for (const Case& c : cases) {
    srv_.Route("PATCH", "/api/transfers/t1/", {c.answer});
    auto got = ReportClaimProgress(ctx_, url_, "tok", "t1", 5, "ct", {});
    ASSERT_TRUE(got) << c.answer.body << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.answer.body;
    // The empty file list passed above leaves completed_files out of the body altogether.
    EXPECT_EQ(Last().body, R"({"bytes_transferred":5,"claim_token":"ct"})");
  }
  srv_.Route("PATCH", "/api/transfers/t1/", {Answer::Status(500, "boom")});
  // With a finished file the list is sent, and statuses other than success and 409 become errors
  // instead of outcomes.
  auto failed = ReportClaimProgress(ctx_, url_, "tok", "t1", 9, "ct", {{"a.csv", 9, "blake3:00"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "progress: HTTP 500: boom");
  EXPECT_EQ(Last().body, R"({"bytes_transferred":9,"claim_token":"ct","completed_files":[{"filename":"a.csv","size":9,)"
                         R"("checksum":"blake3:00"}]})");
}

TEST(ClaimProgressOutcomeTest, Names) {
  EXPECT_EQ(String(ClaimProgressOutcome::kAccepted), "accepted");
  EXPECT_EQ(String(ClaimProgressOutcome::kClaimLost), "claim-lost");
  EXPECT_EQ(String(ClaimProgressOutcome::kAlreadyCompleted), "already-completed");
  // A value outside the enumeration still gets a printable name.
  EXPECT_EQ(String(static_cast<ClaimProgressOutcome>(9)), "unknown");
  EXPECT_TRUE(Alive(ClaimProgressOutcome::kAccepted));
  EXPECT_FALSE(Alive(ClaimProgressOutcome::kPaused));
}

}  // namespace
}  // namespace tv::api
