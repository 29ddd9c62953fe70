// The daemon against a platform that takes its requests and falls silent:
// every platform call ends at the idle limit (lowered here through its
// environment variable), the request that made it is answered with what
// happened, and the connection is served again afterwards.

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/http.h"
#include "daemon/daemon_child.h"
#include "daemon/platform_fixtures.h"
#include "support/fake_server.h"
#include "support/ipc_client.h"
#include "support/moto_server.h"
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

constexpr const char* kSilence = "no answer from the platform for 1 s";

std::string UploadOf(const std::filesystem::path& local, const std::string& name, size_t size) {
  return nlohmann::json{{"title", "Data"},
                        {"owner_type", "user"},
                        {"owner_id", "u1"},
                        {"files", {{{"local_path", local.string()}, {"filename", name}, {"size", size}}}}}
      .dump();
}

// An upload whose asset creation, and a download whose content listing, the
// platform holds: each is answered with the silence, and "daemon.ping" on the
// same connection is answered after it.
TEST(SilentPlatformE2E, AssetRequestsEndWithTheSilenceAndTheConnectionIsServedAgain) {
  tv::testing::ScopedEnv limit(http::kIdleLimitEnv, "1s");
  FakeServer platform;
  platform.Route("POST", "/api/assets/", {Answer::Hang()});
  platform.Route("GET", "/api/assets/A/content/", {Answer::Hang()});
  TempDir home;
  auto f = home.WriteFile("src/f.txt", "payload");
  const std::string socket = (home.path() / "d.sock").string();
  Daemon daemon(home.path(), socket, SignedInTo(platform));
  auto client = IpcClient::Connect(socket);
  ASSERT_TRUE(client) << client.error().Message() << daemon.Log();

  struct Case {
    std::string type;
    std::string payload;
    std::string message;  // how the error's message begins
  };
  const std::vector<Case> cases = {
      {"asset.upload", UploadOf(f, "f.txt", 7),
       "upsert asset: POST assets: Post \"" + platform.Url() + "/api/assets/\""},
      {"asset.download", nlohmann::json{{"asset_id", "A"}, {"dest_dir", (home.path() / "out").string()}}.dump(),
       "get latest content: GET asset content: Get \"" + platform.Url() + "/api/assets/A/content/\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto reply = (*client)->Call(c.type, c.payload, 60s);
    ASSERT_TRUE(reply) << reply.error().Message() << daemon.Log();
    EXPECT_EQ(reply->env.type, "daemon.error") << reply->text;
    const std::string message = reply->Payload().value("message", "");
    EXPECT_THAT(message, ::testing::StartsWith(c.message));
    EXPECT_THAT(message, ::testing::EndsWith(kSilence));
    auto pong = (*client)->Call("daemon.ping", "{}");
    ASSERT_TRUE(pong) << pong.error().Message();
    EXPECT_EQ(pong->env.type, "daemon.pong");
  }
}

// Every byte is stored and the completion goes unanswered: the upload fails
// with the silence instead of staying active, and stays resumable: resumed
// once the platform answers, it completes.
TEST(SilentPlatformE2E, AnUploadWhoseCompletionIsHeldFailsAndCompletesWhenResumed) {
  auto moto = tv::testing::MotoServer::Shared();
  ASSERT_TRUE(moto) << moto.error().Message();
  const std::string bucket = "silent-completion";
  ASSERT_TRUE((*moto)->CreateBucket(bucket));
  tv::testing::ScopedEnv limit(http::kIdleLimitEnv, "1s");
  FakeServer platform;
  platform.Route("POST", "/api/assets/", {Answer::Json(201, R"({"id":"A"})")});
  platform.Route("POST", "/api/assets/A/content/", {Answer::Json(201, R"({"id":"C","files":[],"status":"pending"})")});
  platform.Route("POST", "/api/transfers/",
                 {Answer::Json(201, SessionJSON({"tr-held", (*moto)->endpoint(), bucket, "up/"}))});
  platform.Route("PATCH", "/api/transfers/tr-held/", {Answer::Json(200, "{}")});
  platform.Route("POST", "/api/transfers/tr-held/complete/", {Answer::Hang()});
  TempDir home;
  auto f = home.WriteFile("src/f.txt", "payload");
  const std::string socket = (home.path() / "d.sock").string();
  Daemon daemon(home.path(), socket, SignedInTo(platform));
  auto client = IpcClient::Connect(socket);
  ASSERT_TRUE(client) << client.error().Message() << daemon.Log();

  auto accepted = (*client)->Call("asset.upload", UploadOf(f, "f.txt", 7), 20s);
  ASSERT_TRUE(accepted) << daemon.Log();
  ASSERT_EQ(accepted->env.type, "asset.upload_accepted") << accepted->text;
  auto ended = [](const IpcMessage& m) {
    return m.env.type == "asset.upload_complete" || m.env.type == "asset.upload_failed" ||
           m.env.type == "transfer.complete" || m.env.type == "transfer.failed";
  };
  auto failed = (*client)->AwaitEvent(ended, 60s);
  ASSERT_TRUE(failed) << daemon.Log();
  EXPECT_EQ(failed->env.type, "asset.upload_failed") << failed->text;
  EXPECT_EQ(failed->Payload().value("code", ""), "ERR_SERVER_ERROR");
  EXPECT_THAT(failed->Payload().value("message", ""), HasSubstr(kSilence));

  platform.Route("POST", "/api/transfers/tr-held/complete/", {Answer::Json(200, R"({"status":"complete"})")});
  ASSERT_TRUE((*client)->SendRequest("resume", "transfer.resume", R"({"transfer_id":"tr-held"})"));
  auto done = (*client)->AwaitEvent(ended, 60s);
  ASSERT_TRUE(done) << daemon.Log();
  EXPECT_EQ(done->env.type, "transfer.complete") << done->text;
  EXPECT_EQ(platform.RequestsTo("/api/transfers/tr-held/complete/").size(), 2u);
}

}  // namespace
}  // namespace tv::daemon
