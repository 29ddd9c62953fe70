// The agent, envelope-key, notebook-trace and feature-access requests at the
// handler: untrimmed checks, partial updates, echoed deletes, never-null
// feature maps, and key material kept out of the log.

#include "ipc/agent_requests.h"

#include <string>

#include <gtest/gtest.h>

#include "fakes.h"

namespace tv::ipc {
namespace {

// Drives one handler through connected clients and a scripted executor held by the fixture. A test
// may first script a result or a failure for a named operation, then sends a request and compares
// two ends: the call the executor recorded and the JSON text that came back. Operations left
// unscripted answer with empty records, which is how the default values on the wire get tested.
// The last test rebuilds the handler with a capturing logger before connecting, then searches the
// log text for the key material.
class AgentRequestsTest : public ScriptedFixture {};

TEST_F(AgentRequestsTest, ChecksTestTextsAsSentAndOnlyPassingRequestsReachTheExecutor) {
  // kModes covers a missing path as well as a missing access mode, and kGrant serves both update
  // and delete, so one changed wording affects several rows.
  const std::string kInvalid = "ERR_INVALID_INPUT";
  const std::string kModes = "endpoint_id, path, and at least one access mode are required";
  const std::string kGrant = "endpoint_id and grant_id are required";
  const std::string kTrace = "collection_id, run_id, and operation are required";
  // A row with an error code gives the refusal text last; a row with an empty code gives the
  // executor operation that must be reached. An object or null decodes to an empty register
  // request, while an absent payload is a parse error. feature.access.get accepts even an array,
  // since its payload is not decoded into a record. A single space counts as a value because
  // nothing is trimmed. Both modes false is refused on create but passes on update, where false is
  // a change to make.
  const Case cases[] = {
      {"agent.register", "{}", "", "RegisterEndpoint"},
      {"agent.register", "null", "", "RegisterEndpoint"},
      {"agent.register", "", "ERR_PARSE_ERROR", "json: unexpected end of JSON input"},
      {"agent.register", R"({"name":7})", "ERR_PARSE_ERROR",
       R"(json: cannot unmarshal number into field "AgentRegisterPayload.name" of type string)"},
      {"agent.folder_grants.list", "{}", kInvalid, "endpoint_id is required"},
      {"agent.folder_grants.list", R"({"endpoint_id":" "})", "", "ListFolderGrants"},
      {"agent.folder_grants.create", R"({"endpoint_id":"e","path":"/p"})", kInvalid, kModes},
      {"agent.folder_grants.create", R"({"endpoint_id":"e","path":"/p","can_read":false,"can_write":false})", kInvalid,
       kModes},
      {"agent.folder_grants.create", R"({"endpoint_id":"e","can_write":true})", kInvalid, kModes},
      {"agent.folder_grants.create", R"({"endpoint_id":"e","path":"/p","can_write":true})", "", "CreateFolderGrant"},
      {"agent.folder_grants.update", R"({"endpoint_id":"e"})", kInvalid, kGrant},
      {"agent.folder_grants.update", R"({"endpoint_id":"e","grant_id":"g","can_read":false,"can_write":false})", "",
       "UpdateFolderGrant"},
      {"agent.folder_grants.delete", R"({"grant_id":"g"})", kInvalid, kGrant},
      {"envelope.key", R"({"path":""})", kInvalid, "path is required"},
      {"envelope.key", R"({"path":"  "})", "", "ReleaseKey"},
      {"notebook.trace.access", R"({"collection_id":"c","run_id":"r"})", kInvalid, kTrace},
      {"notebook.trace.access", R"({"collection_id":"c","run_id":"r","operation":"read"})", "", "Access"},
      {"feature.access.get", "[]", "", "FeatureAccess"},
  };
  ExpectCases(cases);
}

TEST_F(AgentRequestsTest, AnUpdateTellsAbsentAndNullFromValuesEvenEmptyOnes) {
  auto& c = Connect();
  // The second row expects the same request as the first: null fields vanish just like absent
  // ones. In the third, empty strings and false must survive, because they are values to store.
  const std::pair<std::string, nlohmann::json> sent[] = {
      {R"({"endpoint_id":"e","grant_id":"g"})", {{"endpoint_id", "e"}, {"grant_id", "g"}}},
      {R"({"endpoint_id":"e","grant_id":"g","path":null,"can_read":null})", {{"endpoint_id", "e"}, {"grant_id", "g"}}},
      {R"({"endpoint_id":"e","grant_id":"g","path":"","display_name":"","can_read":false,"can_write":false})",
       {{"endpoint_id", "e"},
        {"grant_id", "g"},
        {"path", ""},
        {"display_name", ""},
        {"can_read", false},
        {"can_write", false}}},
  };
  for (const auto& [payload, want] : sent) {
    SCOPED_TRACE(payload);
    ASSERT_TRUE(c.Call("agent.folder_grants.update", payload));
    auto calls = exec_->Calls();
    // One call per round holds only because Calls() hands over what arrived since the previous
    // round.
    ASSERT_EQ(calls.size(), 1u);
    // Compares the whole object, so an absent field passed on with a default value would fail here
    // too.
    EXPECT_EQ(calls[0].req, want);
  }
}

TEST_F(AgentRequestsTest, ADeleteEchoesTheIdsAsSentOnlyWhenItSucceeded) {
  auto& c = Connect();
  // The key Endpoint_Id matches regardless of case, and the reply uses the canonical spelling. The
  // spaces around e stay, and the unknown extra field is not echoed.
  auto deleted = c.Call("agent.folder_grants.delete", R"({"Endpoint_Id":" e ","grant_id":"G","extra":1})");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->env.type, "agent.folder_grant_deleted");
  EXPECT_EQ(WirePayload(*deleted), R"({"endpoint_id":" e ","grant_id":"G"})");

  exec_->FailWith("DeleteFolderGrant", Coded("ERR_NOT_FOUND", "grant g"));
  // Sent under an explicit id so that the error and the silence after it can both be tied to this
  // one request.
  ASSERT_TRUE(c.SendRequest("d2", "agent.folder_grants.delete", R"({"endpoint_id":"e","grant_id":"g"})"));
  ExpectError(c.AwaitReply("d2"), "ERR_NOT_FOUND", "ERR_NOT_FOUND: grant g");
  EXPECT_TRUE(c.NoReply("d2", std::chrono::milliseconds(50)));  // no acknowledgement besides
}

TEST_F(AgentRequestsTest, RepliesWriteEveryGrantKeyAndNeverNullFeatureMaps) {
  auto& c = Connect();
  auto features = c.Call("feature.access.get", "");
  ASSERT_TRUE(features);
  EXPECT_EQ(features->env.type, "feature.access.get_result");
  EXPECT_EQ(WirePayload(*features),
            R"({"features":{},"organization_features":{},"is_system_admin":false,"supported":false})");

  // is_system_admin is left out of the scripted record and must still be written, as false.
  exec_->Reply(
      "FeatureAccess",
      {{"features", {{"chat", true}}}, {"organization_features", {{"o1", {{"chat", false}}}}}, {"supported", true}});
  features = c.Call("feature.access.get", "");
  ASSERT_TRUE(features);
  EXPECT_EQ(WirePayload(*features), R"({"features":{"chat":true},"organization_features":{"o1":{"chat":false}},)"
                                    R"("is_system_admin":false,"supported":true})");

  // The scripted record lacks display_name, can_write and both timestamps; the reply must write
  // them as empty or false instead of dropping the keys.
  exec_->Reply("CreateFolderGrant", {{"id", "g"}, {"endpoint_id", "e"}, {"path", "/p"}, {"can_read", true}});
  auto grant = c.Call("agent.folder_grants.create", R"({"endpoint_id":"e","path":"/p","can_read":true})");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->env.type, "agent.folder_grant_response");
  EXPECT_EQ(WirePayload(*grant), R"({"id":"g","endpoint_id":"e","path":"/p","display_name":"","can_read":true,)"
                                 R"("can_write":false,"created_at":"","updated_at":""})");

  // Nothing is scripted for Access, so run_id comes back empty although the request sent r: the
  // reply is built from the executor's record, not from the request.
  auto trace = c.Call("notebook.trace.access", R"({"collection_id":"c","run_id":"r","operation":"read"})");
  ASSERT_TRUE(trace);
  EXPECT_EQ(WirePayload(*trace), R"({"feature":"","run_id":"","operation":"","authority":"","expires_at":"",)"
                                 R"("organization_id":"","project_id":"","collection_id":"","requester_id":""})");
}

TEST_F(AgentRequestsTest, AReleasedKeyGoesToTheRequesterOnlyAndNeverIntoTheLog) {
  auto sink = std::make_shared<CapturingSink>();
  // Comes before the first Connect(), so that both clients talk to the handler that logs into the
  // sink. Debug level makes the later search cover detailed lines and not just errors.
  Remake([&] {
    HandlerOptions o;
    o.logger = log::NewTextLogger(sink, log::Level::kDebug);
    return o;
  }());
  const std::string kKey = "S2V5TWF0ZXJpYWwtZG8tbm90LWxvZw==";
  const std::string kNonce = "bm9uY2UtcHJlZml4";
  exec_->Reply("ReleaseKey", {{"dek_b64", kKey},
                              {"cipher", "aes-256-gcm"},
                              {"chunk_size", 65536},
                              {"nonce_prefix_b64", kNonce},
                              {"envelope_id", "env1"},
                              {"header_sha256", "ab"}});
  auto& other = Connect();
  auto& c = Connect();
  // The answered ping shows that this connection is up before the key is released. Without it, an
  // empty event list at the end could merely mean that the client joined too late.
  ASSERT_TRUE(other.Call("daemon.ping", ""));
  auto key = c.Call("envelope.key", R"({"path":"/data/sealed.tve"})");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->env.type, "envelope.key_response");
  EXPECT_EQ(WirePayload(*key), R"({"dek_b64":")" + kKey +
                                   R"(","cipher":"aes-256-gcm","chunk_size":65536,)"
                                   R"("nonce_prefix_b64":")" +
                                   kNonce + R"(","envelope_id":"env1","header_sha256":"ab"})");

  // A refused release is logged as a command error, still without a key.
  exec_->FailWith("ReleaseKey", Coded("ERR_ENVELOPE_DENIED", "key service refused the release"));
  ExpectError(c.Call("envelope.key", R"({"path":"/data/sealed.tve"})"), "ERR_ENVELOPE_DENIED",
              "ERR_ENVELOPE_DENIED: key service refused the release");
  // One more round trip on each connection before the log and the events are read, so that
  // messages queued ahead of the ping replies are counted.
  ASSERT_TRUE(c.Call("daemon.ping", ""));
  ASSERT_TRUE(other.Call("daemon.ping", ""));

  const std::string log = sink->Text();
  EXPECT_NE(log.find("type=envelope.key"), std::string::npos) << log;  // the capture saw the requests
  EXPECT_NE(log.find("ERR_ENVELOPE_DENIED"), std::string::npos) << log;
  // The success reply carried both values in full, so this search would find them if replies were
  // logged with their payload.
  EXPECT_EQ(log.find(kKey), std::string::npos) << log;
  EXPECT_EQ(log.find(kNonce), std::string::npos) << log;
  EXPECT_TRUE(other.Events().empty());
}

}  // namespace
}  // namespace tv::ipc
