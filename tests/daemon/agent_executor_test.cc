// The agent requests through the real daemon, its executor and the fake platform.

#include "daemon/agent_executor.h"

#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/codes.h"
#include "daemon_child.h"
#include "support/fake_server.h"
#include "support/ipc_client.h"
#include "support/temp_env.h"

namespace tv::daemon {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tv::testing::Answer;
using tv::testing::FakeServer;
using tv::testing::TempDir;

// Drops the value and keeps the error, so that calls with different result types fit into one
// table of functions returning Status.
template <class T>
Status StatusOf(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

TEST(APIAgentExecutor, WithoutASignInNoCallIsMade) {
  // The platform the executor would fall back to, ready to answer every call.
  FakeServer platform;
  tv::testing::ScopedEnv server("TOLVENAR_SERVER", platform.Url());
  // Every path below /api/ answers with success, so a call made without credentials would both
  // return without an error and appear in the request log.
  platform.Route("*", tv::testing::PathMatch::Prefix("/api/"), {Answer::Json(200, "{}")});
  // The provider fails with a plain error. The executor has to turn it into a CodedError that asks
  // for a new sign-in and keeps the provider's message unchanged.
  APIAgentExecutor exec([](const Context&) -> Result<auth::Credentials> { return Fail("no credentials found"); });
  ipc::AgentFolderGrantUpdatePayload update;
  update.endpoint_id = "ep1";
  update.grant_id = "g1";
  // The lambdas capture `exec` and `update` by reference, so both must outlive the loop.
  // DeleteFolderGrant returns a Status already and needs no StatusOf.
  const std::pair<std::string, std::function<Status()>> calls[] = {
      {"register", [&] { return StatusOf(exec.RegisterEndpoint(Context(), {})); }},
      {"list", [&] { return StatusOf(exec.ListFolderGrants(Context(), {"ep1"})); }},
      {"create", [&] { return StatusOf(exec.CreateFolderGrant(Context(), {"ep1", "/data", "", true, false})); }},
      {"update", [&] { return StatusOf(exec.UpdateFolderGrant(Context(), update)); }},
      {"delete", [&] { return exec.DeleteFolderGrant(Context(), {"ep1", "g1"}); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    Status got = call();
    ASSERT_FALSE(got);
    const auto* coded = As<CodedError>(got.error());
    ASSERT_NE(coded, nullptr) << got.error().Message();
    EXPECT_EQ(coded->code(), codes::kAuthReauthRequired);
    EXPECT_EQ(coded->message(), "no credentials found");
  }
  // The errors alone would not show that the credentials were checked before anything was sent;
  // the empty log does.
  EXPECT_TRUE(platform.Requests().empty());
}

class AgentRequestsE2E : public ::testing::Test {
 protected:
  // Each test starts a daemon of its own. The platform and the home directory are declared before
  // the daemon and the client, so they are destroyed after them and outlive their users. A fatal
  // failure here keeps the test body from running.
  void SetUp() override {
    socket_ = (home_.path() / "d.sock").string();
    daemon_ = std::make_unique<Daemon>(home_.path(), socket_, SignedInTo(platform_));
    auto client = tv::testing::IpcClient::Connect(socket_);
    ASSERT_TRUE(client) << client.error().Message() << daemon_->Log();
    client_ = *std::move(client);
  }

  // The reply's type and payload.
  std::pair<std::string, json> Call(const std::string& type, const json& payload) {
    auto reply = client_->Call(type, payload.dump(), 20s);
    EXPECT_TRUE(reply) << daemon_->Log();
    // The empty pair makes the caller's check of the reply type fail, instead of a null reply
    // being dereferenced.
    if (!reply) return {};
    return {reply->env.type, reply->Payload()};
  }

  FakeServer platform_;
  TempDir home_;
  std::string socket_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<tv::testing::IpcClient> client_;
};

TEST_F(AgentRequestsE2E, RegistersUnderTheHostName) {
  platform_.Route("POST", "/api/client-endpoints/",
                  {Answer::Json(201, R"({"id":"ep1","name":"n","agent_version":"0.1.0","platform":"linux/x",)"
                                     R"("status":"online","online":true,"folder_grants_count":2})")});
  auto [type, payload] = Call("agent.register", json::object());
  ASSERT_EQ(type, "agent.endpoint_registered") << payload.dump();
  EXPECT_EQ(payload["id"], "ep1");
  EXPECT_EQ(payload["online"], true);
  EXPECT_EQ(payload["folder_grants_count"], 2);
  // One byte more than the longest host name, for the terminating null.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host), 0);
  const json sent = json::parse(platform_.RequestsTo("/api/client-endpoints/").at(0).body);
  // The test reads the host name itself to work out the expected value; "tolvenar-agent" stands in
  // only where the system reports an empty name.
  EXPECT_EQ(sent["name"], std::string(host).empty() ? "tolvenar-agent" : host);
  EXPECT_EQ(sent["agent_version"], "0.1.0");
  EXPECT_TRUE(sent["platform"].get<std::string>().starts_with("linux/"));
}

TEST_F(AgentRequestsE2E, FolderGrants) {
  const std::string grants = "/api/client-endpoints/ep1/folder-grants/";
  const std::string grant = grants + "g1/";
  const json g1 = {{"id", "g1"},       {"endpoint_id", "ep1"}, {"path", "/data"},    {"display_name", "D"},
                   {"can_read", true}, {"can_write", false},   {"created_at", "t0"}, {"updated_at", "t1"}};
  // Listing and creating share one path, so RequestsTo(grants) counts both. It is 1 after the
  // listing and must still be 1 after the relative path "data" has been refused, which shows that
  // the daemon turned it down by itself.
  platform_.Route("GET", grants, {Answer::Json(200, "[]")});
  platform_.Route("POST", grants, {Answer::Json(201, g1.dump())});
  platform_.Route("PATCH", grant, {Answer::Json(200, g1.dump())});
  platform_.Route("DELETE", grant, {Answer::Json(404, R"({"detail":"Not found."})")});

  auto [list_type, listed] = Call("agent.folder_grants.list", {{"endpoint_id", "ep1"}});
  EXPECT_EQ(list_type, "agent.folder_grants_response");
  EXPECT_EQ(listed["grants"], json::array());

  auto [rel_type, relative] =
      Call("agent.folder_grants.create", {{"endpoint_id", "ep1"}, {"path", "data"}, {"can_read", true}});
  EXPECT_EQ(rel_type, "daemon.error");
  EXPECT_EQ(relative["code"], "ERR_INVALID_INPUT");
  EXPECT_EQ(platform_.RequestsTo(grants).size(), 1u) << "a relative grant reached the platform";

  auto [create_type, created] =
      Call("agent.folder_grants.create",
           {{"endpoint_id", "ep1"}, {"path", "/data"}, {"display_name", "D"}, {"can_read", true}});
  EXPECT_EQ(create_type, "agent.folder_grant_response") << created.dump();
  EXPECT_EQ(created, g1);
  // can_write was not in the request but reaches the platform as an explicit false.
  EXPECT_EQ(json::parse(platform_.RequestsTo(grants).back().body),
            json({{"can_read", true}, {"can_write", false}, {"display_name", "D"}, {"path", "/data"}}));

  auto [update_type, updated] =
      Call("agent.folder_grants.update", {{"endpoint_id", "ep1"}, {"grant_id", "g1"}, {"can_write", false}});
  EXPECT_EQ(update_type, "agent.folder_grant_response") << updated.dump();
  // An update sends only the fields it was given, and a given false is not mistaken for a missing
  // field. endpoint_id and grant_id appear in the path, not in the body.
  EXPECT_EQ(platform_.RequestsTo(grant).back().body, R"({"can_write":false})");

  auto [delete_type, deleted] = Call("agent.folder_grants.delete", {{"endpoint_id", "ep1"}, {"grant_id", "g1"}});
  EXPECT_EQ(delete_type, "daemon.error");
  // A 404 on deletion has no code of its own here: it arrives as a server error whose message
  // holds the operation, the status and the platform's body.
  EXPECT_EQ(deleted["code"], "ERR_SERVER_ERROR");
  EXPECT_EQ(deleted["message"], R"(delete folder grant: HTTP 404: {"detail":"Not found."})");
}

}  // namespace
}  // namespace tv::daemon
