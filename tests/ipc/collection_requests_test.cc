// The collection requests at the handler: field checks, routing, the local
// notebook grant, the sync's events and the download registrations.

#include "ipc/collection_requests.h"

#include <string>

#include <gtest/gtest.h>

#include "fakes.h"

namespace tv::ipc {
namespace {

using namespace std::chrono_literals;

// The canonical form that some requests insist on: lower-case hex digits with hyphens and no
// braces.
constexpr std::string_view kID = "0b8e2f4c-1a2b-4c3d-8e9f-0a1b2c3d4e5f";

// Uses the scripted executors as they are; tests that need other handler options rebuild the
// handler through Remake.
class CollectionRequestsTest : public ScriptedFixture {};

TEST_F(CollectionRequestsTest, ChecksRunInOrderAndOnlyPassingRequestsReachTheExecutor) {
  const std::string kInvalid = "ERR_INVALID_INPUT";
  const std::string kOwner = "owner_type must be \"user\" or \"project\"";
  const std::string kCanonical = "collection_id must be a canonical UUID";
  const std::string kEnv = "collection_id and dest_dir are required when downloading layers";
  // Where a row breaks several rules, the expected message shows which is checked first: a create
  // with a wrong owner_type and no title is told about the title. Owner types are case-sensitive.
  // Download, statistics and sync accept "c" as an id, but assets.list and manifest want the
  // canonical UUID and refuse capitals, braces, missing hyphens and a leading blank. For the
  // environment an absent or null download_layers counts as wanting layers, so dest_dir is needed;
  // just an explicit false lifts that.
  const Case cases[] = {
      {"collection.create", R"({"owner_type":"org"})", kInvalid, "title is required"},
      {"collection.create", R"({"title":"t","owner_type":"User","owner_id":"u"})", kInvalid, kOwner},
      {"collection.create", R"({"title":"t","owner_type":"user"})", kInvalid, "owner_id is required"},
      {"collection.create", R"({"title":"t","owner_type":"project","owner_id":"p"})", "", "CreateCollection"},
      {"collection.create", "", "ERR_PARSE_ERROR", "json: unexpected end of JSON input"},
      {"collection.download", R"({"dest_dir":"/d"})", kInvalid, "collection_id is required"},
      {"collection.download", R"({"collection_id":"c"})", kInvalid, "dest_dir is required"},
      {"collection.download", R"({"collection_id":"c","dest_dir":"/d"})", "", "CollectionDownload"},
      {"collection.assets.list", R"({})", kInvalid, "collection_id is required"},
      {"collection.assets.list", R"({"collection_id":"0B8E2F4C-1A2B-4C3D-8E9F-0A1B2C3D4E5F"})", kInvalid, kCanonical},
      {"collection.assets.list", R"({"collection_id":"{0b8e2f4c-1a2b-4c3d-8e9f-0a1b2c3d4e5f}"})", kInvalid, kCanonical},
      {"collection.assets.list", R"({"collection_id":"0b8e2f4c1a2b4c3d8e9f0a1b2c3d4e5f"})", kInvalid, kCanonical},
      {"collection.assets.list", R"({"limit":-1,"collection_id":"0b8e2f4c-1a2b-4c3d-8e9f-0a1b2c3d4e5f"})", kInvalid,
       "limit must not be negative"},
      {"collection.assets.list", R"({"limit":0,"collection_id":"0b8e2f4c-1a2b-4c3d-8e9f-0a1b2c3d4e5f"})", "",
       "ListCollectionAssets"},
      {"collection.statistics", R"({"collection_id":"  "})", kInvalid, "collection_id is required"},
      {"collection.statistics", R"({"collection_id":" c "})", "", "CollectionStatistics"},
      {"collection.sync", R"({"collection_id":"c"})", kInvalid, "collection_id and dest_dir are required"},
      {"collection.sync", R"({"collection_id":"c","dest_dir":"/d"})", "", "Sync"},
      {"collection.manifest", R"({})", kInvalid, kCanonical},
      {"collection.manifest", R"({"collection_id":" 0b8e2f4c-1a2b-4c3d-8e9f-0a1b2c3d4e5f"})", kInvalid, kCanonical},
      {"collection.manifest", R"({"collection_id":"0b8e2f4c-1a2b-4c3d-8e9f-0a1b2c3d4e5f"})", "", "Manifest"},
      {"collection.environment", R"({"collection_id":"c"})", kInvalid, kEnv},
      {"collection.environment", R"({"collection_id":"c","download_layers":null})", kInvalid, kEnv},
      {"collection.environment", R"({"collection_id":"c","download_layers":true})", kInvalid, kEnv},
      {"collection.environment", R"({"download_layers":false})", kInvalid, kEnv},
      {"collection.environment", R"({"collection_id":"c","download_layers":false})", "", "Environment"},
      {"collection.environment", R"({"collection_id":"c","download_layers":"no"})", "ERR_PARSE_ERROR",
       R"(json: cannot unmarshal string into field "CollectionEnvironmentPayload.download_layers" of type bool)"},
      {"collection.local_jupyter_access", R"({})", kInvalid, kCanonical},
  };
  ExpectCases(cases);
}

TEST_F(CollectionRequestsTest, TheExecutorGetsTheRequestAsSentWithAbsentAndEmptyKeptApart) {
  auto& c = Connect();
  struct Sent {
    std::string type;
    std::string payload;
    nlohmann::json want;  // the request the executor received, as JSON
  };
  // A null list is the same as none, while [] reaches the executor as []. Confusing them would
  // turn a sync of nothing into a sync of everything. The statistics row shows that blanks are
  // trimmed for the check alone: the executor still gets " c ".
  const Sent sent[] = {
      // No list means the whole collection; an empty list means none of it.
      {"collection.sync", R"({"collection_id":"c","dest_dir":"/d"})", {{"collection_id", "c"}, {"dest_dir", "/d"}}},
      {"collection.sync",
       R"({"collection_id":"c","dest_dir":"/d","selected_entry_ids":null})",
       {{"collection_id", "c"}, {"dest_dir", "/d"}}},
      {"collection.sync",
       R"({"Collection_ID":"c","dest_dir":"/d","selected_entry_ids":[],"prune":true})",
       {{"collection_id", "c"}, {"dest_dir", "/d"}, {"prune", true}, {"selected_entry_ids", nlohmann::json::array()}}},
      // No download_layers stays no download_layers, so the executor applies the default.
      {"collection.environment",
       R"({"collection_id":"c","dest_dir":"/d"})",
       {{"collection_id", "c"}, {"dest_dir", "/d"}}},
      {"collection.environment",
       R"({"collection_id":"c","dest_dir":"","download_layers":false})",
       {{"collection_id", "c"}, {"dest_dir", ""}, {"download_layers", false}}},
      {"collection.statistics", R"({"collection_id":" c ","force":true})", {{"collection_id", " c "}, {"force", true}}},
  };
  for (const Sent& s : sent) {
    SCOPED_TRACE(s.payload);
    // An error reply would pass this line as well; the count of calls below is what proves that
    // the request got through.
    ASSERT_TRUE(c.Call(s.type, s.payload));
    auto calls = exec_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].req, s.want);
  }
}

// Access is refused unless the answer meets three conditions together: the exact feature name,
// enabled set to true, and the requested id.
TEST_F(CollectionRequestsTest, LocalNotebookAccessIsGrantedOnlyOnAnAffirmativeAnswerForTheRequestedCollection) {
  auto& c = Connect();
  const std::string req = R"({"collection_id":"0b8e2f4c-1a2b-4c3d-8e9f-0a1b2c3d4e5f"})";
  // Differs from the requested id in its last digit alone, 0 in place of f.
  const std::string other = "0b8e2f4c-1a2b-4c3d-8e9f-0a1b2c3d4e50";
  // The same UUID in capitals. It must still be refused, since the ids are compared as text.
  const std::string upper = "0B8E2F4C-1A2B-4C3D-8E9F-0A1B2C3D4E5F";
  struct Answer {
    nlohmann::json reply;
    bool granted;
  };
  const Answer answers[] = {
      {{{"feature", "local_jupyter"}, {"enabled", true}, {"collection_id", kID}}, true},
      {{{"feature", "local_jupyter"}, {"enabled", false}, {"collection_id", kID}}, false},
      {{{"feature", "local_jupyter_beta"}, {"enabled", true}, {"collection_id", kID}}, false},
      {{{"feature", "Local_Jupyter"}, {"enabled", true}, {"collection_id", kID}}, false},
      {{{"feature", "local_jupyter"}, {"enabled", true}, {"collection_id", other}}, false},
      {{{"feature", "local_jupyter"}, {"enabled", true}, {"collection_id", upper}}, false},
      {{{"feature", "local_jupyter"}, {"enabled", true}}, false},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.reply.dump());
    // Replaces the reply of the previous round; a scripted reply stays in force until then.
    exec_->Reply("LocalJupyterAccess", a.reply);
    auto got = c.Call("collection.local_jupyter_access", req);
    if (!a.granted) {
      ExpectError(got, "ERR_PERMISSION_DENIED", "local Jupyter access was not affirmatively granted");
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->env.type, "collection.local_jupyter_access_result");
    // The view is made a string first because it cannot be joined to one with +. The organization,
    // never scripted, comes back as null.
    EXPECT_EQ(WirePayload(*got), R"({"feature":"local_jupyter","enabled":true,"collection_id":")" + std::string(kID) +
                                     R"(","organization_id":null})");
  }
  // Comes last because a scripted failure stays and outranks any reply for the same operation. The
  // executor's own code must reach the client and not be masked by the denial.
  exec_->FailWith("LocalJupyterAccess", Coded("ERR_NOT_FOUND", "no such collection"));
  ExpectError(c.Call("collection.local_jupyter_access", req), "ERR_NOT_FOUND", "ERR_NOT_FOUND: no such collection");
}

TEST_F(CollectionRequestsTest, SyncEventsReachEveryClientAfterTheReplyAndOutliveTheRequester) {
  // Keeps the emit function beyond the Sync call that supplied it, as an executor working in the
  // background would.
  EmitFunc emit;
  exec_->on_sync = [&](const EmitFunc& e) { emit = e; };
  exec_->Reply("Sync", {{"sync_id", "s1"}, {"to_download", 2}, {"bytes", 10}});
  auto& watcher = Connect();
  auto& requester = Connect();
  // Connect returns once the serving thread is started, which may be before it has done anything.
  // Waiting for a reply makes sure that the watcher is being served before events are sent.
  ASSERT_TRUE(watcher.Call("daemon.ping", ""));  // subscribed
  auto queued = requester.Call("collection.sync", R"({"collection_id":"c","dest_dir":"/d"})");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->env.type, "collection.sync_queued");
  // The script gives two of the counts; the others are written as 0, so a client need not handle
  // missing keys.
  EXPECT_EQ(WirePayload(*queued),
            R"({"sync_id":"s1","to_download":2,"to_relocate":0,"unchanged":0,"conflict":0,"skipped":0,)"
            R"("skipped_external":0,"skipped_unverified":0,"prune_candidates":0,"bytes":10})");
  // The function was handed over during the request, so it is usable by the time the reply
  // arrives.
  ASSERT_TRUE(emit);

  emit({"collection.sync_progress", CollectionSyncProgressPayload{"s1", 1, 2, 5, 10, "e1", "a/b"}});
  auto progress = requester.AwaitEvent([](const auto& m) { return m.env.type == "collection.sync_progress"; });
  ASSERT_TRUE(progress);
  // The event is a message of its own and does not reuse the id of the reply.
  EXPECT_NE(progress->env.id, queued->env.id);

  // The sync goes on after its requester has gone.
  ::shutdown(requester.fd(), SHUT_RDWR);
  emit({"collection.sync_complete", CollectionSyncCompletePayload{"s1", 2, 0, 0, 0, 0, 0, 0, 10, 7}});
  // Asked of the watcher, which never requested the sync: progress goes to all clients, so the
  // loss of the requester does not end it.
  auto complete = watcher.AwaitEvent([](const auto& m) { return m.env.type == "collection.sync_complete"; });
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->Payload()["sync_id"], "s1");

  // The emit function stays safe to call when the handler itself is gone.
  for (auto& conn : conns_) {
    // The client's end is closed first, since that is what makes the serving thread return;
    // joining before it would wait forever.
    conn.client.reset();
    conn.serve.join();
  }
  // Leaves the fixture's destructor no connections to close a second time.
  conns_.clear();
  // The serving threads use a plain pointer to the handler, so it may be destroyed only after they
  // have been joined.
  handler_.reset();
  // No result is checked: the test passes if the call returns without touching the destroyed
  // handler.
  emit({"collection.sync_complete", CollectionSyncCompletePayload{"s1"}});
}

TEST_F(CollectionRequestsTest, ACollectionDownloadRegistersEachStartedDownloadAsAnAssetTransfer) {
  // The hook runs inside the executor's call, so t1 is registered before the reply goes out and
  // well before its completion is sent below.
  exec_->on_collection_download = [](const CollectionDownloadHook& hook) { hook("t1", "a1", "c1", "/d/child").Keep(); };
  exec_->Reply("CollectionDownload", {{"collection_id", "col"},
                                      {"asset_count", 1},
                                      {"transfers", {{{"transfer_id", "t1"}, {"asset_id", "a1"}}}},
                                      {"failed_assets", {"a2"}}});
  auto& c = Connect();
  auto queued = c.Call("collection.download", R"({"collection_id":"col","dest_dir":"/d"})");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->env.type, "collection.download_queued");
  // The transfer was scripted with two fields; the rest appear as empty values, files as [] and
  // not null.
  EXPECT_EQ(WirePayload(*queued),
            R"({"collection_id":"col","asset_count":1,"transfers":[{"transfer_id":"t1","asset_id":"a1",)"
            R"("content_id":"","total_bytes":0,"chunk_count":0,"files":[]}],"failed_assets":["a2"]})");

  // Goes in as a general transfer event and comes out as an asset event, because t1 was
  // registered.
  ASSERT_TRUE(events_->TrySend({"transfer.complete", TransferCompletePayload{"t1", 9, 3}}));
  auto done = c.AwaitEvent([](const auto& m) { return m.env.type == "asset.download_complete"; });
  ASSERT_TRUE(done);
  // The directory is the one given to the hook for this download, not the "/d" of the request.
  EXPECT_EQ(done->Payload()["dest_dir"], "/d/child");
}

TEST_F(CollectionRequestsTest, StatisticsNeedTheCapabilityOnTheAssetExecutorAndAreBounded) {
  // The handler must be rebuilt before connecting, because a connection is served by the handler
  // that existed when it was made.
  Remake([] {
    HandlerOptions o;
    o.metadata_timeout = 1h;
    return o;
  }());
  auto& c = Connect();
  exec_->Reply("CollectionStatistics", {{"status", 202}, {"data", {{"state", "pending"}}}});
  auto got = c.Call("collection.statistics", R"({"collection_id":"c"})");
  ASSERT_TRUE(got);
  EXPECT_EQ(WirePayload(*got), R"({"status":202,"data":{"state":"pending"}})");
  auto calls = exec_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].deadline);
  // With a limit of 1h, about an hour should remain. Asking for more than 30 minutes tolerates a
  // slow machine and still tells the option from a much shorter limit.
  EXPECT_GT(*calls[0].deadline - Clock::now(), 30min);

  // This executor has no statistics operation, and the capability is lost although the other
  // executors stay installed: it belongs to the asset executor alone.
  handler_->WithAssetExecutor(std::make_shared<FakeAssetExecutor>());
  // "[]" is no valid request, yet the reply names the missing executor, so that check comes before
  // decoding.
  ExpectError(c.Call("collection.statistics", "[]"), "ERR_NO_EXECUTOR", "no collection statistics executor configured");
}

}  // namespace
}  // namespace tv::ipc
