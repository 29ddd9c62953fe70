// The daemon's sign-in executor over the real socket server, with the real
// browser sign-in under a limit the test lowers, against a platform whose
// token endpoint takes the code and never answers.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "auth/browser_login.h"
#include "core/channel.h"
#include "daemon/auth_executor.h"
#include "ipc/handler.h"
#include "ipc/server.h"
#include "support/fake_server.h"
#include "support/ipc_client.h"
#include "support/temp_env.h"

namespace tv::daemon {
namespace {

using namespace std::chrono_literals;
using tv::testing::Answer;
using tv::testing::FakeServer;
using tv::testing::IpcClient;
using tv::testing::IpcMessage;
using tv::testing::ScopedEnv;
using tv::testing::TempDir;

// A metadata request's reply on `c` once the sign-in fence has reopened,
// asked again while it is refused as changing (for at most 20 s).
Result<IpcMessage> ServedAfterTheChange(IpcClient& c) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto r = c.Call("asset.metadata.get", R"({"asset_id":"a1"})");
    if (!r || r->Payload().value("message", "") != "authentication session is changing" ||
        std::chrono::steady_clock::now() > end) {
      return r;
    }
  }
}

TEST(SignInLimitTest, ASilentTokenEndpointEndsTheSignInAtItsLimitAndTheLanesAreServedAgain) {
  // The browser: goes straight back to the callback with a code and the
  // state it was given.
  TempDir bin;
  bin.WriteFile("xdg-open",
                "#!/bin/sh\n" + tv::testing::ApprovingBrowserLines("the-code"));
  ::chmod((bin.path() / "xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  ScopedEnv on_path("PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
  TempDir dir;
  const std::string socket = (dir.path() / "d.sock").string();
  std::unique_ptr<ipc::Handler> handler;
  std::unique_ptr<ipc::Server> server;
  // Goes before the server: should the sign-in still hang at the end, the
  // platform's end releases it.
  FakeServer platform;
  platform.Route("POST", "/o/token/", {Answer::Hang()});

  std::ostringstream prompts;
  auto login = [&prompts](const Context& ctx, std::string_view server, std::string_view client,
                          std::chrono::nanoseconds limit) {
    EXPECT_EQ(limit, kIPCLoginLimit);
    // The daemon's 300 s, shortened; still long enough for the browser to
    // reach the callback and the token request to arrive on a loaded machine.
    return auth::Login(ctx, server, client, 10s, prompts);
  };
  auto events = std::make_shared<Channel<ipc::Event>>(16);
  handler = std::make_unique<ipc::Handler>(std::make_shared<ipc::ManagerAdapter>(), events,
                                           std::make_shared<Channel<ipc::ShutdownSignal>>(1));
  handler->WithAuthExecutor(std::make_shared<APIAuthExecutor>(login));
  server = std::make_unique<ipc::Server>(handler.get());
  ASSERT_TRUE(server->Listen(socket));
  auto a = IpcClient::Connect(socket);
  auto b = IpcClient::Connect(socket);
  ASSERT_TRUE(a && b);

  ASSERT_TRUE((*a)->SendRequest("login", "auth.login", R"({"server_url":")" + platform.Url() + R"("})"));
  ASSERT_TRUE(platform.AwaitRequests("/o/token/", 1, 60s));
  auto refused = (*b)->Call("asset.metadata.get", R"({"asset_id":"a1"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Payload().value("message", ""), "authentication session is changing");

  auto failed = (*a)->AwaitReply("login", 60s);
  ASSERT_TRUE(failed) << "no answer to the sign-in: " << failed.error().Message();
  EXPECT_EQ(failed->Payload().value("code", ""), "ERR_AUTH_LOGIN_FAILED");
  EXPECT_TRUE(failed->Payload().value("message", "").starts_with("token request: Post \"" + platform.Url()))
      << failed->text;
  // The fence has reopened: the lane runs the request (and refuses it for
  // want of an asset executor).
  auto served = ServedAfterTheChange(**b);
  ASSERT_TRUE(served) << served.error().Message();
  EXPECT_NE(served->Payload().value("message", ""), "authentication session is changing") << served->text;
  // The change lock was given back: another sign-in starts (and is ended by
  // its client's hang-up).
  ASSERT_TRUE((*b)->SendRequest("again", "auth.login", R"({"server_url":")" + platform.Url() + R"("})"));
  ASSERT_TRUE(platform.AwaitRequests("/o/token/", 2, 60s));

  a->reset();
  b->reset();
  ASSERT_TRUE(server->Close());
  server->Wait();
}

}  // namespace
}  // namespace tv::daemon
