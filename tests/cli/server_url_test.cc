// The data commands' `--server` with trailing "/" against the real binary,
// the fake platform (which logs each request target as it came on the
// request line) and moto.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli_harness.h"
#include "core/context.h"
#include "core/files.h"
#include "storage/s3_client.h"
#include "support/moto_server.h"

namespace tv::cli {
namespace {

using testing::Answer;
using ::testing::StartsWith;

constexpr const char* kBucket = "tv-cli-server-url";

// "https://h/" and "https://h//" name the server that "https://h" names:
// every data command asks it for "/api/...", never "//api/...", and finds
// what is there. The stored record names a server that answers nothing, so
// only the flag can have reached the platform.
TEST(ServerURLTest, DataCommandsNormaliseTheServerFlag) {
  auto moto = testing::MotoServer::Shared();
  ASSERT_TRUE(moto) << moto.error().Message();
  const std::string endpoint = (*moto)->endpoint();
  ASSERT_TRUE((*moto)->CreateBucket(kBucket));
  storage::S3Client s3({{"testing", "testing", ""}, "us-east-1", endpoint, true});
  ASSERT_TRUE(s3.PutObject(Context(), kBucket, "dl/a.txt", http::BodySource::FromView("alpha")));

  CliHarness h;
  auth::Credentials rec = h.Record();
  rec.server_url = "http://127.0.0.1:1";
  h.Store(rec);
  const std::string meta =
      h.home().WriteFile("meta.json", R"({"title":"Run 7","owner_type":"user","owner_id":"u1"})").string();
  const std::string file = h.home().WriteFile("data/run7.csv", "0123456789").string();
  const std::string out = (h.home().path() / "out").string();

  auto& p = h.platform();
  p.Route("GET", "/api/projects/", {Answer::Json(200, "[]")});
  p.Route("GET", "/api/collections/C/assets/", {Answer::Json(200, "[]")});
  p.Route("GET", "/api/assets/A/",
          {Answer::Json(200, R"({"id":"A","title":"T","metadata":{"k":1},"owner_type":"project"})")});
  p.Route("GET", "/api/assets/A/content/",
          {Answer::Json(200, R"([{"id":"C1","status":"available","size_bytes":5,)"
                             R"("files":[{"filename":"a.txt","size":5}]}])")});
  p.Route("POST", "/api/assets/", {Answer::Json(201, R"({"id":"U"})")});
  p.Route("POST", "/api/assets/U/content/", {Answer::Json(201, R"({"id":"UC","files":[],"status":"pending"})")});
  p.Route("GET", "/api/assets/U/content/", {Answer::Json(200, R"([{"id":"UC","files":[],"status":"pending"}])")});
  // One transfer route for both directions: the download reads its files
  // from the session, the upload only its prefix.
  p.Route("POST", "/api/transfers/",
          {Answer::Json(201, SessionJSON("T", endpoint, kBucket, "dl/", {{{"filename", "a.txt"}, {"size", 5}}}))});
  p.Route("PATCH", "/api/transfers/T/", {Answer::Json(200, "{}")});
  p.Route("POST", "/api/transfers/T/complete/", {Answer::Json(200, R"({"status":"complete"})")});

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string asks;  // a path the command must have reached
  };
  const std::vector<Case> cases = {
      {"list projects", {"list", "--projects"}, "/api/projects/"},
      {"list collection assets", {"list", "--assets", "--collection", "C"}, "/api/collections/C/assets/"},
      {"metadata get", {"metadata", "get", "--asset", "A"}, "/api/assets/A/"},
      {"download", {"download", "--asset", "A", "--output", out}, "/api/transfers/T/complete/"},
      {"upload", {"upload", "--collection", "K", "--metadata", meta, "--file", file}, "/api/transfers/T/complete/"},
  };
  for (const Case& c : cases) {
    for (const std::string slashes : {"/", "//"}) {
      SCOPED_TRACE(c.name + " with \"" + slashes + "\"");
      const size_t before = p.Requests().size();
      const size_t reached = p.RequestsTo(c.asks).size();
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--server", p.Url() + slashes});
      testing::RunResult r = h.Run(args);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      const std::vector<testing::RecordedRequest> log = p.Requests();
      ASSERT_GT(log.size(), before);
      for (size_t i = before; i < log.size(); ++i) {
        EXPECT_THAT(log[i].target, StartsWith("/api/")) << log[i].method << " " << log[i].target;
      }
      EXPECT_EQ(p.RequestsTo(c.asks).size(), reached + 1);
    }
  }
  EXPECT_EQ(ReadFile(std::filesystem::path(out) / "a.txt").value_or(""), "alpha");
}

}  // namespace
}  // namespace tv::cli
