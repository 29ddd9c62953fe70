// `tolvenar upload` against the real binary, the fake platform and moto.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli_harness.h"
#include "core/blake3.h"
#include "core/context.h"
#include "core/http.h"
#include "storage/s3_client.h"
#include "support/moto_server.h"

namespace tv::cli {
namespace {

using testing::Answer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// SetUp creates this bucket and RouteUploadOn names it in the transfer session, so the same name
// has to be used when a test reads an upload back from the store.
constexpr const char* kBucket = "tv-cli-upload";

// Gives each test a signed-in harness, a bucket and two input files. The platform's answers are
// left to the test, which calls RouteUpload or sets routes of its own, because the refusal tests
// depend on no call being made or on a particular one failing.
class UploadCommandTest : public ::testing::Test {
 protected:
  // The ASSERT lines stop the set-up at the first failure, so a store that does not start is
  // reported with its own message and not as a failed upload. The endpoint has to be taken here,
  // before a test calls RouteUploadOn, which copies it into the session answer.
  void SetUp() override {
    auto moto = testing::MotoServer::Shared();
    ASSERT_TRUE(moto) << moto.error().Message();
    endpoint_ = (*moto)->endpoint();
    ASSERT_TRUE((*moto)->CreateBucket(kBucket));
    h_.SignIn();
    // The record holds a null record_type and a field named "other" so that
    // MetadataOnlyPlaceholderWithProjectOwner can check that both are left out of the request. Its
    // owner, user u1, is there to be replaced by --project.
    meta_ = h_.home()
                .WriteFile("meta.json", R"({"title":"Run 7","record_type":null,"owner_type":"user",)"
                                        R"("owner_id":"u1","tags":["a"],"other":true})")
                .string();
    // Ten bytes, which is where "10 B", "10/10 bytes" and the size 10 in the expected requests
    // come from. A change to this content must be carried into those texts and into the checksum
    // check.
    file_ = h_.home().WriteFile("data/run7.csv", "0123456789").string();
  }

  // The platform of a whole upload; the asset answer is `asset_status`.
  void RouteUpload(int asset_status = 201) { RouteUploadOn(h_, asset_status); }
  // Takes the harness as a parameter so that a test with a fresh harness for each case gets the
  // same routes as h_. A test may call Route again for one path afterwards: the later answer takes
  // the place of the one set here.
  void RouteUploadOn(CliHarness& h, int asset_status = 201) {
    auto& p = h.platform();
    p.Route("POST", "/api/assets/", {Answer::Json(asset_status, R"({"id":"A"})")});
    p.Route("POST", "/api/assets/A/content/", {Answer::Json(201, R"({"id":"C","files":[],"status":"pending"})")});
    p.Route("GET", "/api/assets/A/content/", {Answer::Json(200, R"([{"id":"C","files":[],"status":"pending"}])")});
    p.Route("DELETE", "/api/assets/A/", {Answer::Status(204)});
    // The session sends the client to the bucket with the prefix up/T/, so run7.csv ends up under
    // the key up/T/run7.csv.
    p.Route("POST", "/api/transfers/", {Answer::Json(201, SessionJSON("T", endpoint_, kBucket, "up/T/"))});
    p.Route("PATCH", "/api/transfers/T/", {Answer::Json(200, "{}")});
    p.Route("POST", "/api/transfers/T/complete/", {Answer::Json(200, R"({"status":"complete"})")});
  }

  // Puts the required flags first and appends the extra ones, so Args({"--file", file_}) gives
  // upload --collection K --metadata <meta_> --file <file_>. It reads meta_, so it is of use only
  // once SetUp has run.
  std::vector<std::string> Args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a{"upload", "--collection", "K", "--metadata", meta_};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  CliHarness h_;
  // The endpoint of the store, then the paths of the metadata file and the ten-byte file, all
  // filled by SetUp.
  std::string endpoint_, meta_, file_;
};

// Each case breaks one rule that the command can check by itself. The exit code tells the kinds
// apart: 2 for a stray word or an unknown flag, 1 for a missing or unusable value, 0 for help.
TEST_F(UploadCommandTest, RefusalsBeforeAnyPlatformCall) {
  // An opening brace alone is cut-off JSON. The next two files do parse, and each lacks just one
  // thing, the owner or the title, so the expected message can come from that rule alone.
  const std::string bad_json = h_.home().WriteFile("bad.json", "{").string();
  const std::string no_owner = h_.home().WriteFile("noowner.json", R"({"title":"x"})").string();
  const std::string no_title = h_.home().WriteFile("notitle.json", R"({"owner_type":"user","owner_id":"u"})").string();
  const std::string missing = (h_.home().path() / "missing.json").string();
  // Beyond 10,000 parts of 64 MiB: sparse, so it costs no disk.
  const std::string huge = h_.home().WriteFile("data/huge.bin", "").string();
  // 700 << 30 bytes is 700 GiB, or 716,800 MiB; divided by 64 MiB that makes the 11,200 parts
  // named in the expected message. The shift is done in 64 bits because the result does not fit in
  // a 32-bit int.
  std::filesystem::resize_file(huge, int64_t{700} << 30);
  // Cases that end in true give just a part of the expected error text, such as "error: read
  // metadata file: ", since what follows depends on the system or the parser, or is the long flag
  // list.
  const std::vector<CommandCase> cases = {
      {"stray word",
       {"upload", "now"},
       2,
       "",
       "error: unexpected argument \"now\": upload has no subcommands; run 'tolvenar upload --help' for flags\n"},
      {"no collection",
       {"upload", "--metadata", meta_},
       1,
       "",
       "error: --collection is required\nUsage: tolvenar upload [flags]\n",
       true},
      {"no metadata",
       {"upload", "--collection", "K"},
       1,
       "",
       "error: --metadata is required\nUsage: tolvenar upload [flags]\n",
       true},
      {"help", {"upload", "-h"}, 0, "", "Usage: tolvenar upload [flags]\n\nUpsert an Asset", true},
      {"bad flag", {"upload", "--nope"}, 2, "", "flag provided but not defined: -nope\nUsage: tolvenar upload", true},
      {"unreadable metadata",
       {"upload", "--collection", "K", "--metadata", missing},
       1,
       "",
       "error: read metadata file: ",
       true},
      {"metadata not JSON",
       {"upload", "--collection", "K", "--metadata", bad_json},
       1,
       "",
       "error: parse metadata file: ",
       true},
      {"no owner",
       {"upload", "--collection", "K", "--metadata", no_owner},
       1,
       "",
       "error: owner_type and owner_id must be set in the metadata file or via --project\n"},
      {"no title",
       {"upload", "--collection", "K", "--metadata", no_title},
       1,
       "",
       "error: metadata file must include a non-empty 'title' field\n"},
      {"file beyond one upload", Args({"--file", huge}), 1, "",
       "error: refusing upload: huge.bin needs 11200 parts of 64 MiB, more than the 10000 parts of one upload\n"},
  };
  for (const CommandCase& c : cases) h_.Expect(c);
  // Checked once after the loop, because all cases share h_: a single request from any of them
  // would show here. That includes the oversized file, which must be refused before an asset is
  // created for it.
  EXPECT_TRUE(h_.platform().Requests().empty());
}

// Without --file the command stops after the asset request. The case also shows --project at work
// on a metadata file that already names an owner.
TEST_F(UploadCommandTest, MetadataOnlyPlaceholderWithProjectOwner) {
  // The two answers have the same body, so the status alone selects the wording: 201 reads as
  // created, 200 as already there.
  const std::vector<std::pair<int, std::string>> answers = {{201, "Asset created: A\n"},
                                                            {200, "Asset already exists: A\n"}};
  for (const auto& [status, line] : answers) {
    // A new harness for each status keeps the request log to this run, which the count of exactly
    // one request below relies on.
    CliHarness h;
    h.SignIn();
    h.platform().Route("POST", "/api/assets/", {Answer::Json(status, R"({"id":"A"})")});
    h.Expect({line,
              {"upload", "--collection", "K", "--metadata", meta_, "--project", "P"},
              0,
              "Creating asset \"Run 7\"\u2026\n" + line + "No --file provided; metadata-only placeholder created.\n",
              ""});
    auto reqs = h.platform().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    auto body = nlohmann::json::parse(reqs[0].body);
    // The metadata file says user u1; --project P replaces both the type and the id of the owner.
    EXPECT_EQ(body["owner_type"], "project");
    EXPECT_EQ(body["owner_id"], "P");
    EXPECT_EQ(body["collection_id"], "K");
    EXPECT_EQ(body["tags"], nlohmann::json::array({"a"}));
    // A null value is left out of the request, not sent as null, and a field the command does not
    // know is dropped without an error.
    EXPECT_FALSE(body.contains("record_type"));
    EXPECT_FALSE(body.contains("other"));
  }
}

// Follows one upload from end to end: the printed text, the requests in the platform's log, and
// the object in the store.
TEST_F(UploadCommandTest, UploadWithOutputRedirected) {
  RouteUpload();
  testing::RunResult r = h_.Run(Args({"--file", file_}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The expected text stops at "Duration" because the value after it changes from run to run; the
  // rate line below is checked by its label for the same reason.
  EXPECT_THAT(r.out, StartsWith("Creating asset \"Run 7\"\u2026\nAsset created: A\n"
                                "Creating content record for run7.csv (10 B)\u2026\n"
                                "Requesting upload credentials\u2026\nUploading run7.csv\u2026\n"
                                "progress: 10/10 bytes (100.0%)\n"
                                "Upload complete\n  Asset ID    : A\n  Transfer ID : T\n"
                                "  File        : run7.csv  (10 B)\n  Duration    : "));
  EXPECT_THAT(r.out, HasSubstr("  Avg rate    : "));

  auto& p = h_.platform();
  auto content = p.RequestsTo("/api/assets/A/content/");
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(content[0].body)["files"],
            nlohmann::json::parse(R"([{"filename":"run7.csv","size":10}])"));
  // Ten bytes need a single report, which carries both the byte count and the finished file with
  // its checksum.
  auto patch = p.RequestsTo("/api/transfers/T/");
  ASSERT_EQ(patch.size(), 1u);
  // The checksum is computed here from the known content, so a client that hashed other bytes than
  // the file's would not match.
  EXPECT_EQ(nlohmann::json::parse(patch[0].body),
            nlohmann::json::parse(R"({"bytes_transferred":10,"completed_files":[{"filename":"run7.csv","size":10,)"
                                  R"("checksum":"blake3:)" +
                                  Blake3Hex("0123456789") + R"("}]})"));
  EXPECT_EQ(p.RequestsTo("/api/transfers/T/complete/").size(), 1u);
  // The content request went to a longer path under the same asset and is not in this list, so an
  // entry here would be a request on the asset itself, such as the DELETE of a rollback.
  EXPECT_TRUE(p.RequestsTo("/api/assets/A/").empty());  // nothing rolled back

  // Reads the object straight from the store, because the platform here is a fake that answers
  // "complete" whether or not any bytes arrived.
  storage::S3Client s3({{"testing", "testing", ""}, "us-east-1", endpoint_, true});
  auto stored = s3.GetObjectBytes(Context(), kBucket, "up/T/run7.csv");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(*stored, "0123456789");
}

// A local name that holds a terminal's control sequence (as a download from
// the platform may leave one) is shown escaped on every line of the upload,
// and sent to the platform as it is. (UploadWithOutputRedirected: an
// ordinary name is printed as it is.)
TEST_F(UploadCommandTest, AFileNameWithControlsIsShownEscaped) {
  RouteUpload();
  // The name holds a real escape byte. In the texts expected below, the doubled backslash stands
  // for four visible characters, \x1b, in its place.
  const std::string file = h_.home().WriteFile("data/run\x1b[2J.csv", "0123456789").string();
  testing::RunResult r = h_.Run(Args({"--file", file}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("Creating content record for \"run\\x1b[2J.csv\" (10 B)\u2026\n"));
  EXPECT_THAT(r.out, HasSubstr("Uploading \"run\\x1b[2J.csv\"\u2026\n"));
  EXPECT_THAT(r.out, HasSubstr("  File        : \"run\\x1b[2J.csv\"  (10 B)\n"));
  // Covers the whole output, so a line that the checks above do not name may not let the raw byte
  // through either.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  auto content = h_.platform().RequestsTo("/api/assets/A/content/");
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(content[0].body)["files"][0]["filename"], "run\x1b[2J.csv");
}

// The same upload as in UploadWithOutputRedirected, but with a terminal as output: the bar takes
// the place of the plain progress lines.
TEST_F(UploadCommandTest, ProgressBarOnlyOnATerminal) {
  RouteUpload();
  testing::RunResult r = h_.RunOnTerminal(Args({"--file", file_}));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // Builds the full bar of twenty block characters. The leading \r is what lets each redraw cover
  // the one before it on the same line.
  EXPECT_THAT(r.out, HasSubstr("\r[" + [] {
                std::string bar;
                for (int i = 0; i < 20; ++i) bar += "\u2588";
                return bar;
              }() + "] 100%  10 B / 10 B  "));
  EXPECT_THAT(r.out, Not(HasSubstr("progress: ")));
  // The empty line that ends the bar (the terminal writes line ends as \r\n).
  EXPECT_THAT(r.out, HasSubstr("\x1b[K\r\nUpload complete\r\n"));
}

// The content record declared the size found by the first look at the file;
// a file that gives other bytes while it is read is refused, not reported
// with the declared size beside the checksum of other bytes.
TEST_F(UploadCommandTest, FileThatChangesWhileReadIsRefused) {
  RouteUpload();
  // A file that claims 0 bytes and reads as more: what a file growing between
  // the look and the read looks like.
  testing::RunResult r = h_.Run(Args({"--file", "/proc/self/status"}));
  EXPECT_EQ(r.exit_code, 1);
  // The message starts with a line break because the upload had already begun and the progress
  // line may still be open.
  EXPECT_THAT(r.err, StartsWith("\nerror: upload failed: /proc/self/status changed during the upload: "));
  auto patch = h_.platform().RequestsTo("/api/transfers/T/");
  ASSERT_EQ(patch.size(), 1u);
  // The report for the failed transfer claims no bytes and lists no completed file, so the
  // platform is not told of a checksum for content that was refused.
  EXPECT_EQ(nlohmann::json::parse(patch[0].body), nlohmann::json::parse(R"({"bytes_transferred":0})"));
  EXPECT_TRUE(h_.platform().RequestsTo("/api/transfers/T/complete/").empty());
  EXPECT_TRUE(h_.platform().RequestsTo("/api/assets/A/").empty());  // nothing rolled back after the start
}

// An asset may be deleted again just when this run created it. With a 200 the asset was there
// before, and a rollback would destroy somebody's earlier record.
TEST_F(UploadCommandTest, RollbackOnlyOfACreatedAssetBeforeTheUpload) {
  struct Case {
    std::string name;
    int asset_status;
    bool content_refused;  // else the transfer session is refused
    size_t deletes;
    std::string err_line;
  };
  const std::vector<Case> cases = {
      {"content refused, asset created", 201, true, 1, "error: create asset content: "},
      {"content refused, asset existed", 200, true, 0, "error: create asset content: "},
      {"session refused, asset created", 201, false, 1, "error: initiate upload: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliHarness h;
    h.SignIn();
    auto& p = h.platform();
    p.Route("POST", "/api/assets/", {Answer::Json(c.asset_status, R"({"id":"A"})")});
    p.Route("POST", "/api/assets/A/content/",
            {c.content_refused ? Answer::Json(400, R"({"detail":"no\u001b[2J"})")
                               : Answer::Json(201, R"({"id":"C","files":[],"status":"pending"})")});
    p.Route("GET", "/api/assets/A/content/",
            {Answer::Json(200, c.content_refused ? "[]" : R"([{"id":"C","files":[],"status":"pending"}])")});
    p.Route("DELETE", "/api/assets/A/", {Answer::Status(204)});
    // Set in every case but reached just when the content record was accepted, so the first two
    // cases fail before it and the third fails on it.
    p.Route("POST", "/api/transfers/", {Answer::Json(403, R"({"detail":"denied"})")});
    testing::RunResult r = h.Run({"upload", "--collection", "K", "--metadata", meta_, "--file", file_});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.err_line));
    // The platform's text reaches the terminal with its escape sequence shown.
    if (c.content_refused) EXPECT_THAT(r.err, HasSubstr("no\\x1b[2J"));
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    size_t deletes = 0;
    // The list for this path holds requests of any method, so the DELETE ones are counted by
    // adding each comparison as 0 or 1.
    for (const auto& req : p.RequestsTo("/api/assets/A/")) deletes += req.method == "DELETE";
    EXPECT_EQ(deletes, c.deletes);
  }
}

// A session and a completion that take longer than the idle limit in all,
// but keep coming, end in a complete upload.
TEST_F(UploadCommandTest, SlowSessionAndCompletionStillComplete) {
  RouteUpload();
  auto& p = h_.platform();
  // Takes the place of the quick answer from RouteUpload. Its pieces come one second apart, within
  // the limit of three seconds set below, so the idle clock must start again with each piece. The
  // status 201 is passed on because this request creates the session.
  p.Route("POST", "/api/transfers/",
          {SlowJson(SessionJSON("T", endpoint_, kBucket, "up/T/"), std::chrono::seconds(1), 201)});
  p.Route("POST", "/api/transfers/T/complete/", {SlowJson(R"({"status":"complete"})", std::chrono::seconds(1))});
  testing::RunResult r = h_.Run(Args({"--file", file_}), {{http::kIdleLimitEnv, "3s"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("Upload complete\n  Asset ID    : A\n  Transfer ID : T\n"));
}

// A session or a completion that the platform takes and never answers: the
// asset stays (the platform may have made the session, or completed the
// transfer), and the message says what is known.
TEST_F(UploadCommandTest, UnansweredSessionOrCompletionKeepsTheAssetAndSaysSo) {
  struct Case {
    std::string name;
    std::string held;  // the request that goes unanswered
    std::string err;   // what standard error holds
  };
  // The error text quotes the full request address, so the expected messages are built with the
  // address of this harness. It stays valid for both cases because they share h_.
  const std::string url = h_.platform().Url();
  // The two messages differ by what is known. Without a session answer no byte was sent; without a
  // completion answer every byte is already stored, so the user is given the ids and told to look
  // first.
  const std::vector<Case> cases = {
      {"session", "/api/transfers/",
       "error: initiate upload: POST transfers: Post \"" + url +
           "/api/transfers/\": no answer from the platform for 1 s\n"
           "warning: asset A is kept: the platform may have opened its transfer session\n"},
      {"completion", "/api/transfers/T/complete/",
       "\nerror: upload completion unconfirmed: every byte of run7.csv is stored and the completion was sent, but "
       "POST complete: Post \"" +
           url +
           "/api/transfers/T/complete/\": no answer from the platform for 1 s\n"
           "  Asset ID    : A\n  Transfer ID : T\nLook at the asset before uploading it again.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets all routes again for each case, so that the path left hanging by the case before it is
    // answered. The completion case would otherwise stop at its session request.
    RouteUpload();
    h_.platform().Route("POST", c.held, {Answer::Hang()});
    testing::RunResult r = h_.Run(Args({"--file", file_}), {{http::kIdleLimitEnv, "1s"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Upload complete")));
    // The log of h_ grows over both cases, so this covers the earlier one as well. An empty list
    // passes, since what matters is that no DELETE was sent.
    for (const auto& req : h_.platform().RequestsTo("/api/assets/A/")) EXPECT_NE(req.method, "DELETE");
  }
}

// The platform takes the final progress report and answers 200, but the
// answer breaks off after its head: the report was taken, so the upload
// completes. A report that the platform refuses still fails it, before the
// completion is sent.
TEST_F(UploadCommandTest, AFinalProgressReportCutAfterItsHeadStillCompletes) {
  using By = Answer::CutBy;
  struct Case {
    std::string name;
    Answer patch;
    int exit_code;
    std::string err;  // what standard error begins with
  };
  const std::vector<Case> cases = {
      {"closed after the head", Answer::Cut(Answer::Json(200, R"({"id":"T"})"), 0, By::kFin), 0, ""},
      {"reset after the head", Answer::Cut(Answer::Json(200, R"({"id":"T"})"), 0, By::kReset), 0, ""},
      {"refused", Answer::Json(500, R"({"detail":"down"})"), 1,
       "\nerror: upload could not be completed: report final upload progress: PATCH transfer: HTTP 500: "
       "{\"detail\":\"down\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliHarness h;
    h.SignIn();
    RouteUploadOn(h);
    // Replaces just the progress route; the session and completion keep their good answers, so the
    // outcome depends on this report alone.
    h.platform().Route("PATCH", "/api/transfers/T/", {c.patch});
    testing::RunResult r = h.Run(Args({"--file", file_}));
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // Compared in full, so an answer that was cut off must leave standard error empty, without
    // even a warning.
    EXPECT_EQ(r.err, c.err);
    // One report in every case: neither a broken answer nor a 500 makes the client send it again.
    EXPECT_EQ(h.platform().RequestsTo("/api/transfers/T/").size(), 1u);
    EXPECT_EQ(h.platform().RequestsTo("/api/transfers/T/complete/").size(), c.exit_code == 0 ? 1u : 0u);
    if (c.exit_code == 0) EXPECT_THAT(r.out, HasSubstr("Upload complete\n  Asset ID    : A\n  Transfer ID : T\n"));
  }
}

// The file is looked at before its content record is requested, because that record declares the
// file's size. A path that cannot be read must therefore leave no content request behind.
TEST_F(UploadCommandTest, MissingFile) {
  RouteUpload();
  testing::RunResult r = h_.Run(Args({"--file", "/nonexistent/x.bin"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("error: stat file: "));
  EXPECT_TRUE(h_.platform().RequestsTo("/api/assets/A/content/").empty());
}

}  // namespace
}  // namespace tv::cli
