// The daemon's asset upload against a scripted platform: preparation, the
// upload session, the managed start, rollback of a failed upload, and the
// console-upload completion.

#include "daemon/asset_executor.h"

#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "core/log.h"
#include "daemon/credentials.h"
#include "daemon/upload_rollback.h"
#include "support/fake_server.h"

namespace tv::daemon {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tv::testing::Answer;
using tv::testing::FakeServer;

// The ids and the prefix here show up again in the expected start payload. The prefix test parses
// this text and changes only the prefix.
const char* kSession =
    R"({"transfer_id":"tr1","credentials":{"access_key_id":"AK","secret_access_key":"SK","session_token":"ST",)"
    R"("region":"eu-1","bucket":"bk"},"endpoint":"http://s3.local","prefix":"p/","files":[],)"
    R"("expires_at":"2030-01-01T00:00:00Z"})";

// Collects log lines.
class LineSink : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> g(mu_);
    lines_.emplace_back(line);
  }
  // Returns a copy made under the lock, so a caller can walk the lines while others are still
  // being written.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A manager that records the start (and what happened before it).
class RecordingManager : public ipc::ManagerIface {
 public:
  Status Cancel(const Context&, const std::string&) override { return Ok(); }
  Result<std::vector<ipc::TransferSummary>> List() override { return std::vector<ipc::TransferSummary>{}; }
  Status Pause(const std::string&) override { return Ok(); }
  Status Resume(const Context&, const std::string&, std::optional<ipc::Credentials>) override { return Ok(); }
  // The call is noted in order before any refusal. A start refused for an ended scope leaves
  // started unset, while one refused through start_result has already stored its payload. The
  // answer carries 999 bytes and 5 chunks whatever the files are, so a test can tell which numbers
  // the executor takes from the manager and which it computes.
  Result<ipc::TransferAcceptedPayload> Start(const Context& ctx, ipc::TransferStartPayload p) override {
    order->push_back("start");
    if (refuse_ended_scope && ctx.Err()) return Fail(*ctx.Err());
    // p is moved from here, so the transfer id in the answer is read from started.
    started = std::move(p);
    if (!start_result) return Fail(start_result.error());
    return ipc::TransferAcceptedPayload{started->transfer_id, 999, 5};
  }
  int64_t UptimeSeconds() override { return 0; }

  // Shared so that the upload hook can append to the same list, which makes the relative order of
  // hook and start visible.
  std::shared_ptr<std::vector<std::string>> order = std::make_shared<std::vector<std::string>>();
  std::optional<ipc::TransferStartPayload> started;
  Status start_result;
  // Refuses a start whose scope has ended, as a start that waits would.
  bool refuse_ended_scope = false;
};

// Sets up one platform, one manager and one executor per test. Credentials are looked up through
// load_ at call time, so a test may replace load_ after the executor exists. Tests that need a
// fresh platform for each case build their own server and executor instead.
class AssetExecutorTest : public ::testing::Test {
 protected:
  AssetExecutorTest() {
    // The default logger is global to the process. It is kept here and put back by the destructor,
    // which also undoes the loggers that single tests install.
    old_logger_ = log::Default();
    log::SetDefault(log::NewTextLogger(sink_, log::Level::kDebug));
    std::string url = srv_.Url();
    // Captures the address as a copy, so the loader does not depend on the fixture or the server
    // object.
    load_ = [url](const Context&) {
      auth::Credentials c;
      c.access_token = "tok";
      c.token_type = "Bearer";
      c.expires_at = Time::Now().Add(std::chrono::hours(1));
      c.server_url = url;
      return Result<auth::Credentials>(c);
    };
  }
  ~AssetExecutorTest() override { log::SetDefault(old_logger_); }

  // The sizes add up to 30 bytes, the total the upload should report. The second file has no
  // content type, which lets a test see that the field is left out of the request.
  static ipc::AssetUploadPayload NewAssetRequest() {
    ipc::AssetUploadPayload r;
    r.title = "T";
    r.owner_type = "user";
    r.owner_id = "u";
    r.record_type = "";
    r.files = {{"/data/a.txt", "a.txt", 10, "text/plain"}, {"/data/b", "b", 20, ""}};
    return r;
  }

  // The platform up to the upload session: a new asset "A" (201) whose
  // content version is "C".
  void RoutePreparation(int upsert_status = 201) { RoutePreparationOn(srv_, upsert_status); }
  // upsert_status separates a newly created asset (201) from a matched one (200); only the first
  // may be rolled back. The content listing names just version C, so a rollback that looks at it
  // finds nothing but what this upload made.
  static void RoutePreparationOn(FakeServer& srv, int upsert_status = 201) {
    srv.Route("POST", "/api/assets/", {Answer::Json(upsert_status, R"({"id":"A"})")});
    srv.Route("POST", "/api/assets/A/content/",
              {Answer::Json(201, R"({"id":"C","files":[],"status":"pending","size_bytes":0})")});
    srv.Route("GET", "/api/assets/A/content/", {Answer::Json(200, R"([{"id":"C","files":[],"status":"pending"}])")});
    srv.Route("DELETE", "/api/assets/A/", {Answer::Status(204)});
    srv.Route("POST", "/api/transfers/", {Answer::Json(201, kSession)});
  }

  // Credentials naming `srv` as the platform.
  static CredentialLoader SignedInTo(const FakeServer& srv) {
    // The address is taken when the loader is made, so the loader holds no reference to srv.
    return [url = srv.Url()](const Context&) {
      auth::Credentials c;
      c.access_token = "tok";
      c.expires_at = Time::Now().Add(std::chrono::hours(1));
      c.server_url = url;
      return Result<auth::Credentials>(c);
    };
  }

  // registered_ follows the life of the registration: the hook sets it and the callback given to
  // AssetRegistration clears it. If it is still true after the call, the registration was kept.
  Result<ipc::AssetUploadAcceptedPayload> Upload(const ipc::AssetUploadPayload& req) {
    auto order = manager_->order;
    ipc::AssetUploadHook hook = [this, order](const std::string& t, const std::string& a, const std::string& c) {
      order->push_back("hook " + t + " " + a + " " + c);
      registered_ = true;
      return ipc::AssetRegistration([this] { registered_ = false; });
    };
    return exec_.Upload(Context(), req, hook);
  }

  bool Logged(std::string_view msg) {
    for (const auto& l : sink_->Lines()) {
      if (l.find(msg) != std::string::npos) return true;
    }
    return false;
  }
  std::string LogText() {
    std::string all;
    for (const auto& l : sink_->Lines()) all += l;
    return all;
  }

  FakeServer srv_;
  std::shared_ptr<LineSink> sink_ = std::make_shared<LineSink>();
  std::shared_ptr<log::Logger> old_logger_;
  CredentialLoader load_;
  std::shared_ptr<RecordingManager> manager_ = std::make_shared<RecordingManager>();
  // The lambda reads load_ on each call instead of copying it, which is what lets a test swap the
  // credentials later. manager_ must be declared before this member, because members are
  // initialised in declaration order.
  APIAssetExecutor exec_{manager_, [this](const Context& ctx) { return load_(ctx); }};
  bool registered_ = false;
};

TEST_F(AssetExecutorTest, NewAssetIsPreparedAndItsTransferRegisteredThenStarted) {
  RoutePreparation();
  auto got = Upload(NewAssetRequest());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(json::Encode(*got).value(),
            R"({"transfer_id":"tr1","asset_id":"A","content_id":"C","total_bytes":30,"chunk_count":5})");

  auto upsert = srv_.RequestsTo("/api/assets/");
  ASSERT_EQ(upsert.size(), 1u);
  // Compared as raw text, so field order counts, and an empty record_type must still be sent. The
  // content request below is parsed first, so there order does not matter.
  EXPECT_EQ(upsert[0].body, R"({"title":"T","record_type":"","owner_type":"user","owner_id":"u"})");
  auto content = srv_.RequestsTo("/api/assets/A/content/");
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(content[0].body),
            nlohmann::json::parse(R"({"files":[{"filename":"a.txt","size":10,"content_type":"text/plain"},)"
                                  R"({"filename":"b","size":20}]})"));
  auto session = srv_.RequestsTo("/api/transfers/");
  ASSERT_EQ(session.size(), 1u);
  auto sbody = nlohmann::json::parse(session[0].body);
  EXPECT_EQ(sbody["content_id"], "C");
  // The session request carries bare file names, not the objects with sizes that the content
  // request uses.
  EXPECT_EQ(sbody["files"], (nlohmann::json{"a.txt", "b"}));

  // The hook must run before the start, so that the registration already exists when the transfer
  // begins.
  EXPECT_EQ(*manager_->order, (std::vector<std::string>{"hook tr1 A C", "start"}));
  EXPECT_TRUE(registered_);
  const ipc::TransferStartPayload& p = *manager_->started;
  // The request left the chunk size unset and the payload carries 64, the default. The session's
  // credential names are also mapped, for example access_key_id to access_key. The completion kind
  // and callback do not appear in the encoded text, hence the separate checks below.
  EXPECT_EQ(json::Encode(p).value(),
            R"({"transfer_id":"tr1","direction":"upload","endpoint":"http://s3.local","bucket":"bk","region":"eu-1",)"
            R"("prefix":"p/","backend":"s3","credentials":{"access_key":"AK","secret_key":"SK","session_token":"ST"},)"
            R"("files":[{"path":"/data/a.txt","size":10,"name":"a.txt"},{"path":"/data/b","size":20,"name":"b"}],)"
            R"("chunk_size_mb":64})");
  EXPECT_EQ(p.completion_kind, "console_upload");
  EXPECT_TRUE(p.on_complete);
  // The only request routed to this path is the DELETE that trashes the asset, so an empty list
  // means that no rollback ran.
  EXPECT_TRUE(srv_.RequestsTo("/api/assets/A/").empty());
}

TEST_F(AssetExecutorTest, ExistingAssetIsReusedAndTheChunkSizePassedThrough) {
  RoutePreparation();
  ipc::AssetUploadPayload req;
  req.asset_id = "A";
  req.files = {{"/x", "x", 3, ""}};
  req.chunk_size_mb = 8;
  req.allocation_id = "al";
  auto got = Upload(req);
  ASSERT_TRUE(got) << got.error().Message();
  // A named asset skips the upsert; the first platform call is the content creation.
  EXPECT_TRUE(srv_.RequestsTo("/api/assets/").empty());
  EXPECT_EQ(nlohmann::json::parse(srv_.RequestsTo("/api/assets/A/content/")[0].body)["allocation_id"], "al");
  EXPECT_EQ(manager_->started->chunk_size_mb, 8);
  // The total is the sum of the declared sizes, 3 here, and not the 999 that the manager answers.
  EXPECT_EQ(got->total_bytes, 3);
}

// Each case breaks one step and checks four effects: the error, the registration, the requests
// that clean up, and the log. The asset is trashed only if the upsert answered 201, the request
// named no asset, and the listing shows no version other than the upload's own. If the listing
// cannot be read the asset stays, since deleting it could destroy someone else's content.
TEST_F(AssetExecutorTest, FailuresAfterPreparationRollBackOnlyAnEmptyAssetThisRequestCreated) {
  struct Case {
    std::string name;
    int upsert_status;            // 201 created, 200 matched
    bool reuse;                   // request names asset_id "A"
    std::vector<Answer> content;  // POST content answers (empty: default 201)
    std::vector<Answer> listing;  // GET content answers
    std::vector<Answer> trash;    // DELETE answers
    bool session_refused;
    bool start_refused;
    std::string code;         // wanted CodedError code, or ""
    std::string text_prefix;  // wanted error text prefix
    bool trashed;             // a DELETE was sent
    std::string log;          // a log record that must appear ("" none)
  };
  const Answer kCreated = Answer::Json(201, R"({"id":"C","files":[],"status":"pending"})");
  const Answer kOnlyOurs = Answer::Json(200, R"([{"id":"C","files":[],"status":"pending"}])");
  // Some rows need care. A DELETE answered with 404 still counts as discarded, because the asset
  // is gone either way. In the quota case no version was made, so the empty listing confirms an
  // empty asset. In the foreign version case the listing holds C and OTHER, and OTHER alone is
  // enough to keep the asset. A failed DELETE is logged, and the caller still gets the original
  // upload error.
  const Case cases[] = {
      {"session refused",
       201,
       false,
       {},
       {kOnlyOurs},
       {Answer::Status(204)},
       true,
       false,
       "",
       "initiate upload: POST transfers: HTTP 500",
       true,
       "upload rollback: discarded the empty asset created by a failed upload"},
      {"start refused",
       201,
       false,
       {},
       {kOnlyOurs},
       {Answer::Status(404)},
       false,
       true,
       "",
       "start transfer: transfer tr1 already running",
       true,
       "upload rollback: discarded the empty asset created by a failed upload"},
      {"start refused on a named asset",
       201,
       true,
       {},
       {kOnlyOurs},
       {Answer::Status(204)},
       false,
       true,
       "",
       "start transfer: transfer tr1 already running",
       false,
       "upload rollback: cancelled the upload session"},
      {"quota",
       201,
       false,
       {Answer::Json(409, R"({"code":"ERR_QUOTA_EXCEEDED","detail":"over quota"})")},
       {Answer::Json(200, "[]")},
       {Answer::Status(204)},
       false,
       false,
       "ERR_QUOTA_EXCEEDED",
       "ERR_QUOTA_EXCEEDED: over quota",
       true,
       "discarded the empty asset"},
      {"content refused on a named asset",
       201,
       true,
       {Answer::Json(400, R"({"detail":"bad"})")},
       {kOnlyOurs},
       {Answer::Status(204)},
       false,
       false,
       "",
       "create asset content: ",
       false,
       ""},
      {"matched asset",
       200,
       false,
       {},
       {kOnlyOurs},
       {Answer::Status(204)},
       true,
       false,
       "",
       "initiate upload: ",
       false,
       ""},
      {"foreign version",
       201,
       false,
       {},
       {Answer::Json(200, R"([{"id":"C","files":[],"status":"pending"},{"id":"OTHER","files":[],"status":"x"}])")},
       {Answer::Status(204)},
       true,
       false,
       "",
       "initiate upload: ",
       false,
       "msg=\"upload rollback: asset carries content this upload did not create; leaving it\" asset_id=A "
       "content_id=OTHER"},
      {"listing fails",
       201,
       false,
       {},
       {Answer::Status(500, "down")},
       {Answer::Status(204)},
       true,
       false,
       "",
       "initiate upload: ",
       false,
       "upload rollback: could not confirm the asset is empty; leaving it"},
      {"trash fails",
       201,
       false,
       {},
       {kOnlyOurs},
       {Answer::Status(500, "no")},
       true,
       false,
       "",
       "initiate upload: ",
       true,
       "upload rollback: could not discard the asset this upload created"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new server for each case keeps the request counts below exact; requests from earlier cases
    // would add to them.
    FakeServer srv;
    std::string url = srv.Url();
    load_ = [url](const Context&) {
      auth::Credentials c;
      c.access_token = "tok";
      c.expires_at = Time::Now().Add(std::chrono::hours(1));
      c.server_url = url;
      return Result<auth::Credentials>(c);
    };
    srv.Route("POST", "/api/assets/", {Answer::Json(tc.upsert_status, R"({"id":"A"})")});
    srv.Route("POST", "/api/assets/A/content/", tc.content.empty() ? std::vector<Answer>{kCreated} : tc.content);
    srv.Route("GET", "/api/assets/A/content/", tc.listing);
    srv.Route("DELETE", "/api/assets/A/", tc.trash);
    srv.Route("POST", "/api/transfers/",
              {tc.session_refused ? Answer::Json(500, R"({"detail":"no session"})") : Answer::Json(201, kSession)});
    auto manager = std::make_shared<RecordingManager>();
    // The session is already open when the start is refused, so these cases have to undo both the
    // session and, where allowed, the asset.
    if (tc.start_refused) manager->start_result = Fail(Error("transfer tr1 already running"));
    APIAssetExecutor exec(manager, load_);
    bool registered = false;
    ipc::AssetUploadHook hook = [&](const std::string&, const std::string&, const std::string&) {
      registered = true;
      return ipc::AssetRegistration([&] { registered = false; });
    };
    ipc::AssetUploadPayload req = NewAssetRequest();
    // With a named asset the upsert status of the row has no effect, as no upsert is sent. This is
    // checked further down.
    if (tc.reuse) req.asset_id = "A";
    auto sink = std::make_shared<LineSink>();
    // A separate sink per case, so that a record from one case cannot satisfy the log check of the
    // next.
    log::SetDefault(log::NewTextLogger(sink, log::Level::kDebug));

    auto got = exec.Upload(Context(), req, hook);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), StartsWith(tc.text_prefix));
    const CodedError* coded = As<CodedError>(got.error());
    EXPECT_EQ(coded ? coded->code() : "", tc.code);
    // When the start is refused the hook has already run, so this holds only if the executor lets
    // go of the registration on failure.
    EXPECT_FALSE(registered) << "a failed start must leave no registration";
    EXPECT_EQ(srv.RequestsTo("/api/assets/A/").size(), tc.trashed ? 1u : 0u);
    // Just the refused starts got as far as an opened session. In the other rows content creation
    // or the session itself failed, so there is nothing to cancel.
    EXPECT_EQ(srv.RequestsTo("/api/transfers/tr1/cancel/").size(), tc.start_refused ? 1u : 0u)
        << "an opened session must not stay behind";
    if (tc.reuse) {
      EXPECT_TRUE(srv.RequestsTo("/api/assets/").empty());
    }
    std::string logs;
    for (const auto& l : sink->Lines()) logs += l;
    if (tc.log.empty()) {
      EXPECT_THAT(logs, Not(HasSubstr("upload rollback")));
    } else {
      EXPECT_THAT(logs, HasSubstr(tc.log));
    }
    // Only a completed discard has to name its cause. The text of the failed one says "could not
    // discard", which this search does not match.
    if (tc.trashed && tc.log.find("discarded") != std::string::npos) {
      EXPECT_THAT(logs, HasSubstr("cause=")) << logs;
    }
  }
}

// The request ends while the platform is still making what one step of the
// preparation asked for. Its answer must still be heard: the upload ends
// started, or rolled back when the start refuses the ended request, and never
// with an asset or version on the platform that the daemon did not see.
TEST_F(AssetExecutorTest, AnEndedRequestDoesNotCutThePreparationShort) {
  struct Case {
    std::string name;
    // Naming the slow step by path lets one handler hold back any of the preparation calls while
    // the others answer at once.
    std::string path;    // the step answered only after the request ended
    bool by_deadline;    // the request's deadline passes (else it is cancelled)
    bool start_refuses;  // the start honours the ended scope
  };
  const Case cases[] = {
      {"asset upsert, cancelled", "/api/assets/", false, false},
      {"content creation, deadline", "/api/assets/A/content/", true, false},
      {"upload session, cancelled", "/api/transfers/", false, false},
      {"content creation, cancelled, start refused", "/api/assets/A/content/", false, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer srv;
    RoutePreparationOn(srv);
    // The deadline is short because the handler has to sit it out. It must still leave room for
    // the upsert before it, since the content creation is the step that should be caught waiting.
    auto [ctx, cancel] = tc.by_deadline ? Context::WithTimeout(Context(), std::chrono::milliseconds(200))
                                        : Context::WithCancel(Context());
    // The step's answer leaves the platform only once the request has ended.
    const Answer answer = tc.path == "/api/assets/"             ? Answer::Json(201, R"({"id":"A"})")
                          : tc.path == "/api/assets/A/content/" ? Answer::Json(201, R"({"id":"C","files":[]})")
                                                                : Answer::Json(201, kSession);
    // Installed after the general routes so that it takes over this one path. ctx and cancel are
    // structured bindings, which C++17 lambdas cannot capture by name, so they are copied under
    // new names.
    srv.Handle("POST", tc.path, [&, request = ctx, end = cancel](const tv::testing::RecordedRequest&) {
      // Ending the request from inside the handler guarantees that the platform has received the
      // call before the request is cancelled.
      if (!tc.by_deadline) end();
      std::mutex mu;
      std::condition_variable cv;
      std::unique_lock<std::mutex> lk(mu);
      request.Wait(lk, cv, [] { return false; });  // returns at the scope's end
      return answer;
    });
    auto manager = std::make_shared<RecordingManager>();
    manager->refuse_ended_scope = tc.start_refuses;
    APIAssetExecutor exec(manager, SignedInTo(srv));
    bool registered = false;
    ipc::AssetUploadHook hook = [&](const std::string&, const std::string&, const std::string&) {
      registered = true;
      return ipc::AssetRegistration([&] { registered = false; });
    };

    auto got = exec.Upload(ctx, NewAssetRequest(), hook);
    // Releases the scope once the upload is back. In the cancelled cases the handler has already
    // done this.
    cancel();
    // The session is the last step of the preparation, so exactly one such request proves that all
    // earlier steps were carried through. On failure the loop moves on, so the remaining cases
    // still report.
    if (srv.RequestsTo("/api/transfers/").size() != 1u) {
      ADD_FAILURE() << "the preparation stopped short: " << (got ? "" : got.error().Message());
      continue;
    }
    if (tc.start_refuses) {
      // The text is the executor's step name followed by the scope's own error as the manager
      // returned it, so the start was reached and it was the start that refused.
      EXPECT_EQ(got ? "" : got.error().Message(), "start transfer: context canceled");
      EXPECT_FALSE(registered);
      // The request is over by now, so the rollback can reach the platform only if it does not run
      // under the ended scope.
      EXPECT_EQ(srv.RequestsTo("/api/assets/A/").size(), 1u) << "the created asset was not rolled back";
    } else if (!got) {
      ADD_FAILURE() << got.error().Message();
    } else {
      EXPECT_EQ(got->asset_id, "A");
      EXPECT_EQ(got->content_id, "C");
      EXPECT_TRUE(manager->started);
      EXPECT_TRUE(registered);
      EXPECT_TRUE(srv.RequestsTo("/api/assets/A/").empty());
    }
  }
}

TEST_F(AssetExecutorTest, DeclaredSizesThatAreNegativeOrOverflowAreRefusedBeforeAnyPlatformCall) {
  RoutePreparation();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string name;
    std::vector<int64_t> sizes;
    std::string message;  // "" accepted
  };
  // In the overflow case the sum after f1 is exactly the largest int64, and the single byte of f2
  // goes over it, so the message names f2. Its first file is also far beyond 5 TiB, which shows
  // that the sum is checked before the object limit. Without f2 the sum fits, and the object limit
  // refuses file 0 instead.
  const Case cases[] = {
      {"negative", {5, -1}, R"(file "f1": negative size -1)"},
      {"sum overflows",
       {kMax - 1, 1, 1},
       R"(file "f2": the declared sizes add up to more than 9223372036854775807 bytes)"},
      // Sizes whose sum fits, but not one object.
      {"sum fits",
       {kMax - 1, 1},
       "file 0 (/f) has 9223372036854775806 bytes, more than the 5497558138880 bytes (5 TiB) of "
       "one object"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ipc::AssetUploadPayload req = NewAssetRequest();
    req.files.clear();
    for (size_t i = 0; i < tc.sizes.size(); ++i) req.files.push_back({"/f", "f" + std::to_string(i), tc.sizes[i], ""});
    // The server is shared by the cases, so the check compares the count before and after the
    // call, not with zero.
    const size_t before = srv_.Requests().size();
    auto got = Upload(req);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), tc.message);
    const CodedError* coded = As<CodedError>(got.error());
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->code(), "ERR_INVALID_INPUT");
    EXPECT_EQ(srv_.Requests().size(), before) << "an invalid request reached the platform";
  }
}

// A plan the manager's start would refuse is refused before the platform
// makes an asset, a content version or an upload session for it.
TEST_F(AssetExecutorTest, PlansBeyondTheStoresBoundsAreRefusedBeforeAnyPlatformCall) {
  // The part limits are in MiB, so sizes written in this unit show directly how many parts a case
  // needs.
  constexpr int64_t kMiB = int64_t{1} << 20;
  RoutePreparation();
  struct Case {
    std::string name;
    int64_t size;
    int64_t chunk_size_mb;
    std::string message;  // "" started
    // The default lets rows that are not about the name leave it out.
    std::string filename = "f";
  };
  // 7 MiB in parts of 2 MiB makes 4 parts, and all but the last would be too small. One byte more
  // than 10000 parts of 64 MiB needs part 10001; a chunk size of 0 selects that default. 2^50 MiB
  // is 2^70 bytes, beyond an int64. A file of 2 MiB in one 2 MiB part is accepted, because its
  // only part is also the last one.
  const Case cases[] = {
      {"parts below the smallest", 7 * kMiB, 2,
       "file 0 (/data/f) would be sent in 4 parts of 2 MiB, below the 5 MiB that the object store "
       "takes for every part but the last; use a chunk_size_mb of at least 5"},
      {"too many parts at the default", 10000 * 64 * kMiB + 1, 0,
       "file 0 (/data/f) needs 10001 parts of 64 MiB, more than the 10000 parts of one upload; use "
       "a chunk_size_mb of at least 65"},
      {"chunk size that does not fit", 1, int64_t{1} << 50, "chunk_size_mb 1125899906842624 is too large"},
      {"one part below the smallest", 2 * kMiB, 2, ""},
      // Whatever prefix the session would give, the key passes the store's limit.
      {"a name beyond an object key", 1, 0,
       "the object key of files[0] (prefix and name) has 2000 bytes, more than the 1024 of an "
       "object key",
       std::string(2000, 'n')},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ipc::AssetUploadPayload req = NewAssetRequest();
    req.files = {{"/data/f", tc.filename, tc.size, ""}};
    req.chunk_size_mb = tc.chunk_size_mb;
    // The manager is shared by the cases, so a payload left from an accepted one would hide a
    // wrong start or a start that never came.
    manager_->started.reset();
    const size_t before = srv_.Requests().size();
    auto got = Upload(req);
    if (tc.message.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      ASSERT_TRUE(manager_->started);
      // A chunk size given by the request goes to the manager unchanged, even one below 5 MiB, as
      // long as the plan is valid.
      EXPECT_EQ(manager_->started->chunk_size_mb, tc.chunk_size_mb);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), tc.message);
    EXPECT_EQ(As<CodedError>(got.error())->code(), "ERR_INVALID_INPUT");
    EXPECT_EQ(srv_.Requests().size(), before) << "a refused upload reached the platform";
    EXPECT_FALSE(manager_->started);
  }
}

// A name that fits an object key alone but not under the session's prefix
// is refused before the start, with the refusal's code and its text alone,
// and what the platform made for it is rolled back, on a reused asset as on
// a new one; a name that just fits under the prefix is started.
TEST_F(AssetExecutorTest, ANameThatFitsOnlyWithoutTheSessionPrefixIsRefusedAndRolledBack) {
  // 8 bytes for "uploads/", 72 for the filler and 1 for the slash. A name of 1000 bytes then gives
  // a key of 1081, over the limit of 1024, while a name of 943 bytes gives exactly 1024 and
  // passes.
  const std::string prefix = "uploads/" + std::string(72, 'p') + "/";  // 81 bytes
  nlohmann::json session = nlohmann::json::parse(kSession);
  session["prefix"] = prefix;
  struct Case {
    std::string name;
    bool reuse;
    size_t name_bytes;
    bool refused;
  };
  const Case cases[] = {
      {"reused asset", true, 1000, true},
      {"new asset", false, 1000, true},
      {"reused asset, the key just fits", true, 1024 - prefix.size(), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer srv;
    RoutePreparationOn(srv);
    // Replaces the default session with the one that has the long prefix. The prefix is known only
    // from this answer, so this check cannot run before the platform calls.
    srv.Route("POST", "/api/transfers/", {Answer::Json(201, session.dump())});
    srv.Route("POST", "/api/transfers/tr1/cancel/", {Answer::Json(200, R"({"status":"cancelled"})")});
    auto manager = std::make_shared<RecordingManager>();
    APIAssetExecutor exec(manager, SignedInTo(srv));
    ipc::AssetUploadPayload req = NewAssetRequest();
    if (tc.reuse) req.asset_id = "A";
    req.files = {{"/data/f", std::string(tc.name_bytes, 'n'), 1, ""}};
    bool hooked = false;
    // The hook only notes that it ran. The key is checked before the registration, so a refused
    // upload must never get here.
    auto got = exec.Upload(Context(), req, [&](const std::string&, const std::string&, const std::string&) {
      hooked = true;
      return ipc::AssetRegistration([] {});
    });
    const auto cancels = srv.RequestsTo("/api/transfers/tr1/cancel/");
    if (!tc.refused) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(manager->started);
      EXPECT_TRUE(cancels.empty());
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "the object key of files[0] (prefix and name) has 1081 bytes, more than the 1024 of an object key");
    const CodedError* coded = As<CodedError>(got.error());
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->code(), "ERR_INVALID_INPUT");
    EXPECT_FALSE(manager->started);
    EXPECT_FALSE(hooked);
    // The session was opened to learn the prefix, so the refusal must cancel it exactly once,
    // whether the asset is new or reused.
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].method, "POST");
    EXPECT_EQ(srv.RequestsTo("/api/assets/A/").size(), tc.reuse ? 0u : 1u) << "only a new asset is trashed";
  }
}

TEST_F(AssetExecutorTest, CredentialFailureStopsBeforeAnyPlatformCall) {
  // This takes effect although exec_ was built earlier, since the executor looks up load_ on each
  // call.
  load_ = [](const Context&) { return Result<auth::Credentials>(Fail(Error("not logged in"))); };
  auto got = Upload(NewAssetRequest());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "ERR_AUTH_REAUTH_REQUIRED: not logged in");
  EXPECT_TRUE(srv_.Requests().empty());

  // Completion loads its own credentials and reports the same code, so a login that ended during a
  // transfer looks the same to the caller as one that failed at its start.
  auto done = completeConsoleTransfer(load_, "tr1", {});
  ASSERT_FALSE(done);
  EXPECT_EQ(As<CodedError>(done.error())->code(), "ERR_AUTH_REAUTH_REQUIRED");
}

// ---- Completion ------------------------------------------------------------

const std::vector<ipc::FileCompletePayload> kTwoFiles = {
    {"tr1", 0, "a.txt", "blake3:" + std::string(64, 'a'), 10},
    {"tr1", 1, "b", "blake3:" + std::string(64, 'b'), 20},
};

TEST_F(AssetExecutorTest, CompletionReportsEveryFileWithItsChecksumThenCompletes) {
  srv_.Route("PATCH", "/api/transfers/tr1/", {Answer::Json(200, "{}")});
  srv_.Route("POST", "/api/transfers/tr1/complete/", {Answer::Json(200, R"({"status":"completed"})")});
  ASSERT_TRUE(completeConsoleTransfer(load_, "tr1", kTwoFiles));
  auto reqs = srv_.Requests();
  // Exactly two calls are expected, and their order counts: the platform has to know the files
  // before it is asked to complete the transfer.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  // The doubled braces are fmt escapes for single ones; the two remaining {} take the checksums.
  // Both sides are parsed, so field order does not matter.
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body),
            nlohmann::json::parse(fmt::format(R"({{"bytes_transferred":30,"completed_files":[)"
                                              R"({{"filename":"a.txt","size":10,"checksum":"blake3:{}"}},)"
                                              R"({{"filename":"b","size":20,"checksum":"blake3:{}"}}]}})",
                                              std::string(64, 'a'), std::string(64, 'b'))));
  EXPECT_EQ(reqs[1].path, "/api/transfers/tr1/complete/");

  // No files: an empty list is still reported.
  ASSERT_TRUE(completeConsoleTransfer(load_, "tr1", {}));
  // Index 2 is the first request of this second completion, after the two made above.
  EXPECT_EQ(nlohmann::json::parse(srv_.Requests()[2].body),
            nlohmann::json::parse(R"({"bytes_transferred":0,"completed_files":[]})"));
}

TEST_F(AssetExecutorTest, CompletionOutcomesAndCodes) {
  struct Case {
    std::string name;
    Answer patch;
    std::vector<Answer> complete;
    std::string code;  // "" success
    // Counting these calls separates a failed report from a failed completion. 0 means that the
    // PATCH answer already ended the attempt, and 2 that the completion was sent again.
    size_t complete_calls;
  };
  const std::string terms = R"({"code":"terms_acceptance_required","pending":[]})";
  // A 409 on the PATCH does not stop the completion, and a 409 on the completion itself is read by
  // its body: already completed is success, a quota code is a failure. An HTTP 200 is not enough
  // either, since a body with status failed is an error, while an empty status passes. A 403
  // depends on its body too: the terms code takes precedence over plain permission denied.
  const Case cases[] = {
      {"already completed",
       Answer::Json(409, R"({"detail":"Cannot update a completed transfer."})"),
       {Answer::Json(409, R"({"detail":"Transfer already completed."})")},
       "",
       1},
      {"gateway retried", Answer::Json(200, "{}"), {Answer::Status(502), Answer::Json(200, R"({"status":""})")}, "", 2},
      {"server failed it",
       Answer::Json(200, "{}"),
       {Answer::Json(200, R"({"status":"failed"})")},
       "ERR_TRANSFER_FAILED",
       1},
      {"quota at completion",
       Answer::Json(200, "{}"),
       {Answer::Json(409, R"({"code":"ERR_QUOTA_EXCEEDED","detail":"full"})")},
       "ERR_QUOTA_EXCEEDED",
       1},
      {"unauthorized", Answer::Json(401, "{}"), {Answer::Json(200, "{}")}, "ERR_AUTH_REAUTH_REQUIRED", 0},
      {"forbidden", Answer::Json(403, R"({"detail":"no"})"), {Answer::Json(200, "{}")}, "ERR_PERMISSION_DENIED", 0},
      {"terms", Answer::Json(403, terms), {Answer::Json(200, "{}")}, "ERR_TERMS_ACCEPTANCE_REQUIRED", 0},
      {"server error", Answer::Json(500, "oops"), {Answer::Json(200, "{}")}, "ERR_SERVER_ERROR", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer srv;
    srv.Route("PATCH", "/api/transfers/tr1/", {tc.patch});
    srv.Route("POST", "/api/transfers/tr1/complete/", tc.complete);
    // This variant takes the server and token directly, so no loader is involved and the codes
    // come from the platform's answers alone.
    Status st = completeConsoleTransferWithCredentials(srv.Url(), "tok", "tr1", kTwoFiles);
    EXPECT_EQ(srv.RequestsTo("/api/transfers/tr1/complete/").size(), tc.complete_calls);
    if (tc.code.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    const CodedError* coded = As<CodedError>(st.error());
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->code(), tc.code);
    if (tc.code == "ERR_TRANSFER_FAILED") {
      // The code is added around the API's own text, which must reach the caller unchanged.
      EXPECT_EQ(coded->message(), api::TransferNotCompletedError("tr1", "failed").Message());
    }
  }
}

}  // namespace
}  // namespace tv::daemon
