// The catalogue, runner, server-transfer and client-transfer requests at the
// handler: checks and their codes, the lenient transfer-list filters, the
// control routing and the lists that are never null.

#include "ipc/catalogue_requests.h"

#include <string>

#include <gtest/gtest.h>

#include "fakes.h"

namespace tv::ipc {
namespace {

// Every test gets a fresh handler with the scripted executors installed, so scripts and recorded
// calls do not carry over between tests.
class CatalogueRequestsTest : public ScriptedFixture {};

TEST_F(CatalogueRequestsTest, ChecksRunInOrderWithTheirOwnCodes) {
  const std::string kInvalid = "ERR_INVALID_INPUT";
  // Not limited to malformed JSON: the client-transfer requests answer with this code for missing
  // fields as well, where the other requests here use kInvalid.
  const std::string kParse = "ERR_PARSE_ERROR";
  const std::string kWhere = "endpoint_id, source_path and folder_grant_id are required";
  const std::string kOne = "supply exactly one of content_id or asset";
  // Neighbouring rows mark where a rule ends. An entry_id of blanks is refused while " e " passes,
  // yet a project name of one blank is accepted. For uploads the location is checked before the
  // choice of content_id or asset, as the row lacking both shows; a null asset counts as absent,
  // an empty object as present. A missing payload is fine for the plain lists but a parse error
  // for runner.update_scopes.
  const Case cases[] = {
      {"trash.list", R"({"limit":-1})", kInvalid, "limit must not be negative"},
      {"trash.list", "{}", "", "ListTrash"},
      {"trash.restore", R"({"entry_id":"  "})", kInvalid, "entry_id is required"},
      {"trash.restore", R"({"entry_id":" e "})", "", "RestoreTrash"},
      {"allocations.list", R"({"owner_type":"project"})", kInvalid, "owner_type and owner_id are required"},
      {"allocations.list", R"({"owner_type":"project","owner_id":"p"})", "", "ListProjectAllocations"},
      {"project.create", R"({"description":"d"})", kInvalid, "name is required"},
      {"project.create", R"({"name":" "})", "", "CreateProject"},
      {"tree.list", "", "", "ListTree"},
      {"runner.list", R"("a text, not a record")", "", "ListRunners"},
      {"runner.job_types.get", "", "", "JobTypeCatalogue"},
      {"runner.update_scopes", "{}", "", "UpdateScopes"},
      {"runner.update_scopes", "", kParse, "json: unexpected end of JSON input"},
      {"client_transfer.upload", R"({"content_id":"c","endpoint_id":"e","source_path":"/f"})", kParse, kWhere},
      {"client_transfer.upload", R"({"content_id":"c","asset":{"title":"t"}})", kParse, kWhere},
      {"client_transfer.upload",
       R"({"content_id":"c","endpoint_id":"e","source_path":"/f","folder_grant_id":"g","asset":{"title":"t"}})", kParse,
       kOne},
      {"client_transfer.upload", R"({"endpoint_id":"e","source_path":"/f","folder_grant_id":"g","asset":null})", kParse,
       kOne},
      {"client_transfer.upload", R"({"content_id":"c","endpoint_id":"e","source_path":"/f","folder_grant_id":"g"})", "",
       "CreateClientUpload"},
      {"client_transfer.upload", R"({"endpoint_id":"e","source_path":"/f","folder_grant_id":"g","asset":{}})", "",
       "CreateClientUpload"},
      {"client_transfer.pause", R"({"transfer_id":""})", kParse, "transfer_id is required"},
      {"client_transfer.restart", "{}", kParse, "transfer_id is required"},
      {"client_transfer.pause", R"({"transfer_id":"t"})", "", "PauseClientTransfer"},
      {"client_transfer.restart", R"({"transfer_id":"t"})", "", "RestartClientTransfer"},
  };
  ExpectCases(cases);
}

// A filter that does not decode is dropped by itself and the rest still apply, so a bad filter
// never turns into an error reply.
TEST_F(CatalogueRequestsTest, TheServerTransferListKeepsTheFiltersThatDecode) {
  auto& c = Connect();
  struct Sent {
    std::string payload;
    nlohmann::json filters;
  };
  // A payload that is no object yields no filters at all. A status must be a list of strings:
  // "running" alone and ["running",3] are both dropped. "Origin" arrives as origin, so keys match
  // whatever their case.
  const Sent sent[] = {
      {"", nlohmann::json::object()},
      {"{}", nlohmann::json::object()},
      {"null", nlohmann::json::object()},
      {"[1,2]", nlohmann::json::object()},
      {R"({"status":"running","q":"scan","page":2})", {{"q", "scan"}, {"page", 2}}},
      {R"({"status":["running",3],"page_size":"x","Origin":"agent"})", {{"origin", "agent"}}},
      {R"({"status":["running","paused"],"type":"upload"})", {{"status", {"running", "paused"}}, {"type", "upload"}}},
  };
  for (const Sent& s : sent) {
    SCOPED_TRACE(s.payload);
    auto got = c.Call("transfer.server_list", s.payload);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->env.type, "transfer.server_list_response");
    // The unscripted executor returns an empty record, and the reply still carries an empty list
    // and not null.
    EXPECT_EQ(WirePayload(*got), R"({"transfers":[],"count":0})");
    auto calls = exec_->Calls();
    // Calls() empties the record, so exactly one call here belongs to this row and none is left
    // from the row before.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].req, s.filters);
  }
}

TEST_F(CatalogueRequestsTest, RepliesKeepTheirShapesAndRunnerListsAreNeverNull) {
  auto& c = Connect();
  // Nothing is scripted for the first two requests, so they show what an executor's empty record
  // looks like to a client.
  auto runners = c.Call("runner.list", "");
  ASSERT_TRUE(runners);
  EXPECT_EQ(runners->env.type, "runner.list_result");
  EXPECT_EQ(WirePayload(*runners), R"({"runners":[]})");
  auto job_types = c.Call("runner.job_types.get", "");
  ASSERT_TRUE(job_types);
  EXPECT_EQ(WirePayload(*job_types), R"({"job_types":[]})");

  exec_->Reply("UpdateScopes", {{"runner", {{"id", "r1"}, {"allowed_job_types", {"gpu"}}}}});
  auto updated = c.Call("runner.update_scopes", R"({"runner_id":"r1","allowed_job_types":["gpu"]})");
  ASSERT_TRUE(updated);
  // Fields that the script leaves out are still written: texts as "", online as false, and
  // organization and effective_allowed_job_types as null.
  EXPECT_EQ(WirePayload(*updated),
            R"({"runner":{"id":"r1","name":"","kind":"","organization":null,"status":"",)"
            R"("online":false,"allowed_job_types":["gpu"],"effective_allowed_job_types":null}})");

  // One node has collections but no member_count, the other the reverse. The missing count is left
  // out of the reply, while the missing collections become [].
  exec_->Reply("ListTree", {{"nodes",
                             {{{"type", "user"},
                               {"id", "u"},
                               {"name", "Me"},
                               {"collections", {{{"id", "c"}, {"title", "Root"}, {"is_root", true}}}}},
                              {{"type", "project"}, {"id", "p"}, {"name", "P"}, {"member_count", 3}}}}});
  auto tree = c.Call("tree.list", "");
  ASSERT_TRUE(tree);
  EXPECT_EQ(
      WirePayload(*tree),
      R"({"nodes":[{"type":"user","id":"u","name":"Me","collections":[{"id":"c","title":"Root","is_root":true}]},)"
      R"({"type":"project","id":"p","name":"P","member_count":3,"collections":[]}]})");

  exec_->Reply("ListProjectAllocations", {{"allocations", {{{"id", "al"}, {"is_default", true}}}}});
  auto allocations = c.Call("allocations.list", R"({"owner_type":"project","owner_id":"p"})");
  ASSERT_TRUE(allocations);
  // Compared as text, so the order of the keys is fixed too, and limits that were not given appear
  // as 0.
  EXPECT_EQ(WirePayload(*allocations),
            R"({"allocations":[{"id":"al","alias":"","repository_name":"","is_default":true,"current_bytes":0,)"
            R"("data_volume_limit":0,"current_record_count":0,"max_records":0}]})");

  // The two controls take the same request and return the same record, so different statuses are
  // scripted: a pause routed to restart would come back as "queued".
  exec_->Reply("PauseClientTransfer", {{"transfer_id", "t"}, {"status", "paused"}});
  exec_->Reply("RestartClientTransfer", {{"transfer_id", "t"}, {"status", "queued"}});
  auto paused = c.Call("client_transfer.pause", R"({"transfer_id":"t"})");
  auto restarted = c.Call("client_transfer.restart", R"({"transfer_id":"t"})");
  ASSERT_TRUE(paused);
  ASSERT_TRUE(restarted);
  // Each control also answers under a type of its own.
  EXPECT_EQ(paused->env.type, "client_transfer.pause_response");
  EXPECT_EQ(WirePayload(*paused), R"({"transfer_id":"t","status":"paused"})");
  EXPECT_EQ(restarted->env.type, "client_transfer.restart_response");
  EXPECT_EQ(WirePayload(*restarted), R"({"transfer_id":"t","status":"queued"})");
}

}  // namespace
}  // namespace tv::ipc
