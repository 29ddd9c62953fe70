// `tolvenar download` against the real binary, the fake platform and moto.

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli_harness.h"
#include "core/context.h"
#include "core/files.h"
#include "core/http.h"
#include "storage/s3_client.h"
#include "support/moto_server.h"

namespace tv::cli {
namespace {

using testing::Answer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kBucket = "tv-cli-download";

class DownloadCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto moto = testing::MotoServer::Shared();
    ASSERT_TRUE(moto) << moto.error().Message();
    endpoint_ = (*moto)->endpoint();
    ASSERT_TRUE((*moto)->CreateBucket(kBucket));
    storage::S3Client s3({{"testing", "testing", ""}, "us-east-1", endpoint_, true});
    ASSERT_TRUE(s3.PutObject(Context(), kBucket, "dl/a.txt", http::BodySource::FromView("alpha")));
    ASSERT_TRUE(s3.PutObject(Context(), kBucket, "dl/b.txt", http::BodySource::FromView("bravo!")));
    h_.SignIn();
    auto& p = h_.platform();
    p.Route("GET", "/api/assets/A/content/",
            {Answer::Json(200, R"([{"id":"C0","files":[],"status":"pending","size_bytes":1},)"
                               R"({"id":"C1","status":"available","size_bytes":11,)"
                               R"("files":[{"filename":"a.txt","size":5},{"filename":"b.txt","size":6}]}])")});
    const nlohmann::json files = {{{"filename", "a.txt"}, {"size", 5}}, {{"filename", "b.txt"}, {"size", 6}}};
    p.Route("POST", "/api/transfers/", {Answer::Json(201, SessionJSON("D", endpoint_, kBucket, "dl/", files))});
    p.Route("PATCH", "/api/transfers/D/", {Answer::Json(200, "{}")});
  }

  CliHarness h_;
  std::string endpoint_;
};

TEST_F(DownloadCommandTest, Refusals) {
  CliHarness nobody;
  const std::vector<CommandCase> cases = {
      {"stray word",
       {"download", "x"},
       2,
       "",
       "error: unexpected argument \"x\": download has no subcommands; run 'tolvenar download --help' for flags\n"},
      {"no asset", {"download"}, 1, "", "error: --asset is required\nUsage: tolvenar download [flags]\n", true},
      {"not signed in",
       {"download", "--asset", "A"},
       1,
       "",
       "error: not logged in (not logged in (no credentials found))\nRun 'tolvenar auth login' first.\n"},
  };
  for (const CommandCase& c : cases) nobody.Expect(c);
}

TEST_F(DownloadCommandTest, FirstAvailableVersionThenSkippedOnTheSecondRun) {
  h_.platform().Route("POST", "/api/transfers/D/complete/", {Answer::Json(200, R"({"status":"complete"})")});
  const std::string out_dir = (h_.home().path() / "out").string();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    testing::RunResult r = h_.Run({"download", "--asset", "A", "--output", out_dir});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, StartsWith("Fetching content for asset A\u2026\nFound 2 file(s)  (11 B total).\n"
                                  "Requesting download credentials\u2026\n"));
    EXPECT_THAT(r.out, ::testing::EndsWith("Done. 2 file(s) written to " + out_dir + "\n"));
  }
  EXPECT_EQ(ReadFile(h_.home().path() / "out" / "a.txt").value(), "alpha");
  EXPECT_EQ(ReadFile(h_.home().path() / "out" / "b.txt").value(), "bravo!");
  auto transfers = h_.platform().RequestsTo("/api/transfers/");
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(transfers[0].body)["content_id"], "C1");
  // Both runs report the content's whole size, also the one that skipped every file.
  auto patches = h_.platform().RequestsTo("/api/transfers/D/");
  ASSERT_EQ(patches.size(), 2u);
  for (const auto& p : patches) EXPECT_EQ(nlohmann::json::parse(p.body)["bytes_transferred"], 11);
  EXPECT_EQ(h_.platform().RequestsTo("/api/transfers/D/complete/").size(), 2u);
}

// A run after the object was replaced writes the new version, whether the
// run before left the file whole or cut short; an object whose size is not
// the declared one fails the command, never "Done.".
TEST_F(DownloadCommandTest, NeverDoneOverAnotherVersion) {
  h_.platform().Route("POST", "/api/transfers/D/complete/", {Answer::Json(200, R"({"status":"complete"})")});
  storage::S3Client s3({{"testing", "testing", ""}, "us-east-1", endpoint_, true});
  struct Case {
    const char* name;
    const char* prefix;
    size_t cut;  // what is left of the first run's file
    std::string v2;
    std::string err;  // empty: the run succeeds
  };
  const Case cases[] = {
      {"whole", "dl-whole/", 5, "ALPHA", ""},
      {"cut short", "dl-cut/", 2, "ALPHA", ""},
      {"another size", "dl-size/", 5, "ALPHA!!",
       "error: download a.txt: The object dl-size/a.txt holds 7 bytes, but the download expects 5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string(c.prefix) + "a.txt";
    ASSERT_TRUE(s3.PutObject(Context(), kBucket, key, http::BodySource::FromView("alpha")));
    const nlohmann::json files = {{{"filename", "a.txt"}, {"size", 5}}};
    h_.platform().Route("POST", "/api/transfers/",
                        {Answer::Json(201, SessionJSON("D", endpoint_, kBucket, c.prefix, files))});
    const std::filesystem::path out_dir = h_.home().path() / c.prefix;
    testing::RunResult first = h_.Run({"download", "--asset", "A", "--output", out_dir.string()});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    std::filesystem::resize_file(out_dir / "a.txt", c.cut);
    ASSERT_TRUE(s3.PutObject(Context(), kBucket, key, http::BodySource::FromView(c.v2)));

    testing::RunResult second = h_.Run({"download", "--asset", "A", "--output", out_dir.string()});
    if (c.err.empty()) {
      EXPECT_EQ(second.exit_code, 0) << second.err;
      EXPECT_THAT(second.out, HasSubstr("Done. 1 file(s) written to "));
      EXPECT_EQ(ReadFile(out_dir / "a.txt").value(), c.v2);
    } else {
      EXPECT_EQ(second.exit_code, 1);
      EXPECT_EQ(second.err, c.err);
      EXPECT_THAT(second.out, Not(HasSubstr("Done.")));
    }
  }
}

TEST_F(DownloadCommandTest, RefusedCompletionIsAWarning) {
  h_.platform().Route("POST", "/api/transfers/D/complete/", {Answer::Json(400, R"({"detail":"nope"})")});
  testing::RunResult r = h_.Run({"download", "--asset", "A", "--output", (h_.home().path() / "o").string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err, StartsWith("warning: could not complete transfer record: "));
  EXPECT_THAT(r.out, HasSubstr("Done. 2 file(s) written to "));
}

// A transfer session that takes longer than the idle limit in all, but keeps
// coming, still gives a download.
TEST_F(DownloadCommandTest, SlowSessionStillDownloads) {
  const nlohmann::json files = {{{"filename", "a.txt"}, {"size", 5}}, {{"filename", "b.txt"}, {"size", 6}}};
  h_.platform().Route("POST", "/api/transfers/",
                      {SlowJson(SessionJSON("D", endpoint_, kBucket, "dl/", files), std::chrono::seconds(1), 201)});
  h_.platform().Route("POST", "/api/transfers/D/complete/", {Answer::Json(200, R"({"status":"complete"})")});
  const std::string out_dir = (h_.home().path() / "out").string();
  testing::RunResult r = h_.Run({"download", "--asset", "A", "--output", out_dir}, {{http::kIdleLimitEnv, "3s"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, ::testing::EndsWith("Done. 2 file(s) written to " + out_dir + "\n"));
  EXPECT_EQ(ReadFile(h_.home().path() / "out" / "b.txt").value_or(""), "bravo!");
}

TEST_F(DownloadCommandTest, NoAvailableContent) {
  h_.platform().Route("GET", "/api/assets/A/content/",
                      {Answer::Json(200, R"([{"id":"C0","files":[],"status":"pending"}])")});
  h_.Expect({"none available",
             {"download", "--asset", "A"},
             1,
             "Fetching content for asset A\u2026\n",
             "error: no available content for asset A\n"});
  EXPECT_TRUE(h_.platform().RequestsTo("/api/transfers/").empty());
}

TEST_F(DownloadCommandTest, FailedDownloadReportsTheBytesDone) {
  const nlohmann::json files = {{{"filename", "a.txt"}, {"size", 5}}, {{"filename", "gone.txt"}, {"size", 3}}};
  h_.platform().Route("POST", "/api/transfers/",
                      {Answer::Json(201, SessionJSON("D", endpoint_, kBucket, "dl/", files))});
  testing::RunResult r = h_.Run({"download", "--asset", "A", "--output", (h_.home().path() / "f").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("error: download gone.txt: "));
  auto patches = h_.platform().RequestsTo("/api/transfers/D/");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(patches[0].body)["bytes_transferred"], 5);
  EXPECT_TRUE(h_.platform().RequestsTo("/api/transfers/D/complete/").empty());
}

}  // namespace
}  // namespace tv::cli
