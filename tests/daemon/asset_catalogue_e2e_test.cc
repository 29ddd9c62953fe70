// The console's catalogue requests through the real daemon against the fake
// platform: content versions, metadata, relationships, the paged listings
// and searches, the trash and the allocations, with the exact requests the
// platform receives and the codes the console sees for its refusals.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/daemon_child.h"
#include "support/fake_server.h"
#include "support/ipc_client.h"
#include "support/temp_env.h"

namespace tv::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using tv::testing::Answer;
using tv::testing::FakeServer;
using tv::testing::IpcClient;
using tv::testing::IpcMessage;
using tv::testing::TempDir;
using json = nlohmann::json;

// Collection ids in these tests have the form of a UUID, unlike the short asset ids such as "cv1".
const char* kK1 = "11111111-1111-4111-8111-111111111111";
const char* kK2 = "22222222-2222-4222-8222-222222222222";

// The platform reports paging in headers beside the body, so has_more is the text "true" and not a
// JSON boolean. An empty cursor is still set as a header, which lets a test claim more rows
// without saying where they start.
Answer paged(std::string body, std::string has_more, std::string cursor) {
  Answer a = Answer::Json(200, std::move(body));
  a.headers.Set("X-Has-More", std::move(has_more));
  a.headers.Set("X-Next-Cursor", std::move(cursor));
  return a;
}

// One daemon, signed in to one fake platform, for the whole suite; every
// test uses ids of its own so that routes and logs do not mix.
class CatalogueE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The platform and the home directory come first because the daemon is built from both; the
    // client comes last because it needs the daemon's socket.
    platform_ = new FakeServer();
    home_ = new TempDir();
    socket_ = (home_->path() / "d.sock").string();
    daemon_ = new Daemon(home_->path(), socket_, SignedInTo(*platform_));
    auto c = IpcClient::Connect(socket_);
    ASSERT_TRUE(c) << c.error().Message() << daemon_->Log();
    // Takes the client out of its unique_ptr; from here on TearDownTestSuite owns it and deletes
    // it.
    client_ = c->release();
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the client goes before the daemon it talks to, and the daemon
    // before its directory and its platform. If the connection failed, client_ is null and
    // deleting it does nothing.
    delete client_;
    delete daemon_;
    delete home_;
    delete platform_;
    client_ = nullptr;
  }
  // The assertion in SetUpTestSuite only leaves that function. When it has failed, client_ is
  // still null, and this check stops each test before Call would dereference it.
  void SetUp() override { ASSERT_NE(client_, nullptr); }

  // Fails only when no reply arrives; a "daemon.error" reply is returned like any other, so
  // callers must check env.type. Without a reply they get an empty message, and that same check
  // fails.
  static IpcMessage Call(const std::string& type, const json& payload) {
    auto reply = client_->Call(type, payload.dump(), 20s);
    EXPECT_TRUE(reply) << type << ": " << reply.error().Message() << daemon_->Log();
    return reply ? *reply : IpcMessage{};
  }
  // "METHOD target" of every request to `path`, in arrival order.
  static std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> out;
    // Requests are looked up by path without the query, but `target` includes it, so a lookup of
    // "/api/trash/" can give "GET /api/trash/?cursor=t0&limit=2". Tests use this to check
    // parameters and the number of requests together.
    for (const auto& r : platform_->RequestsTo(path)) out.push_back(r.method + " " + r.target);
    return out;
  }

  // Static, because the suite hooks have no test object to work on and googletest makes a new
  // fixture object for each test. Whatever a test leaves in the platform's routes and log is
  // therefore still there for the next one.
  static FakeServer* platform_;
  static TempDir* home_;
  static std::string socket_;
  static Daemon* daemon_;
  static IpcClient* client_;
};

FakeServer* CatalogueE2E::platform_ = nullptr;
TempDir* CatalogueE2E::home_ = nullptr;
std::string CatalogueE2E::socket_;
Daemon* CatalogueE2E::daemon_ = nullptr;
IpcClient* CatalogueE2E::client_ = nullptr;

// The reply renames the platform's id to content_id and leaves out download_url, so the console
// never gets the storage link. Version C2 shows how gaps are treated: its empty file list and
// missing dates are left out, while its size of 0 is kept.
TEST_F(CatalogueE2E, ContentVersionsAreListedAndPromoted) {
  platform_->Route(
      "GET", "/api/assets/cv1/content/",
      {Answer::Json(200, R"([{"id":"C1","status":"available","size_bytes":12,"created_at":"2026-01-01T00:00:00Z",
        "promoted_at":"2026-01-02T00:00:00Z","files":[{"filename":"a.csv","size":12,"content_type":"text/csv",
        "checksum":"blake3:ab","download_url":"https://s3.example/a"}]},
        {"id":"C2","status":"pending","size_bytes":0,"files":[]}])")});
  platform_->Route("GET", "/api/assets/cv2/content/", {Answer::Json(200, "[]")});
  platform_->Route("POST", "/api/assets/cv1/content/C2/promote/",
                   {Answer::Json(200, R"({"id":"C2","status":"available","size_bytes":3,"files":[]})")});

  IpcMessage listed = Call("asset.content.list", {{"asset_id", "cv1"}});
  ASSERT_EQ(listed.env.type, "asset.content.list_response") << listed.text;
  EXPECT_EQ(listed.Payload(), json::parse(R"({"asset_id":"cv1","versions":[
      {"content_id":"C1","status":"available","size_bytes":12,"created_at":"2026-01-01T00:00:00Z",
       "promoted_at":"2026-01-02T00:00:00Z",
       "files":[{"filename":"a.csv","size":12,"content_type":"text/csv","checksum":"blake3:ab"}]},
      {"content_id":"C2","status":"pending","size_bytes":0}]})"));

  IpcMessage none = Call("asset.content.list", {{"asset_id", "cv2"}});
  ASSERT_EQ(none.env.type, "asset.content.list_response") << none.text;
  // An asset without versions still gets the key, holding an empty array, so a console can loop
  // over it without testing for its presence.
  EXPECT_EQ(none.Payload()["versions"], json::array());

  IpcMessage promoted = Call("asset.content.promote", {{"asset_id", "cv1"}, {"content_id", "C2"}});
  ASSERT_EQ(promoted.env.type, "asset.content.promote_response") << promoted.text;
  // The size of 3 comes from the answer to the promotion; the listing above gave 0 for the same
  // version.
  EXPECT_EQ(promoted.Payload(),
            json::parse(R"({"asset_id":"cv1","version":{"content_id":"C2","status":"available","size_bytes":3}})"));

  // ElementsAre compares the whole log, so this also shows that promoting a version did not fetch
  // the listing again.
  EXPECT_THAT(Lines("/api/assets/cv1/content/"), ::testing::ElementsAre("GET /api/assets/cv1/content/"));
  EXPECT_THAT(Lines("/api/assets/cv1/content/C2/promote/"),
              ::testing::ElementsAre("POST /api/assets/cv1/content/C2/promote/"));
  const auto promote = platform_->RequestsTo("/api/assets/cv1/content/C2/promote/");
  ASSERT_EQ(promote.size(), 1u);
  // Checked on the request the platform received, which shows that the daemon adds the credentials
  // itself; the console's payload holds none.
  EXPECT_EQ(promote[0].headers.Get("Authorization"), "Bearer tok");
}

// Known fields pass through, even when false, zero or empty (is_locked, effective_flags,
// scan_status), and unknown_key is dropped. File entries are rebuilt from several spellings: the
// first has no filename and takes its key, the second has a blank one and takes its path. The type
// comes from mimeType or contentType when content_type is missing or empty.
TEST_F(CatalogueE2E, MetadataIsReadWithItsRebuiltFields) {
  platform_->Route("GET", "/api/assets/md1/", {Answer::Json(200, R"({
      "id":"md1","title":"Cells","description":"d","alias":"cells","record_type":"dataset","tags":["x"],
      "metadata":{"k":1},"owner_organization_id":"o1","effective_flags":0,"interaction_policy":{"comment":true},
      "created_at":"c","updated_at":"u","did":"did:1","license_spdx":"MIT","is_locked":false,
      "embargo_until":"e","embargo_mode":"m","owner_type":"project","owner_id":"p1","owner_name":"P",
      "creator_id":"u1","creator_name":"Ann","unknown_key":5,
      "authors":[{"position":1,"is_corresponding_author":true,"person":{"id":"pe1","full_name":"Ann A"}},
                 {"position":2,"is_corresponding_author":false}],
      "current_content":{"id":"C9","status":"available","size_bytes":7,"scan_status":"",
        "files":[{"key":"dir/k.bin","mimeType":"application/x-k","size":7},
                 {"filename":" ","path":"p.txt","content_type":"","contentType":"text/plain","size":1}]}})")});
  platform_->Route("GET", "/api/assets/md2/", {Answer::Json(200, R"({"id":"md2","title":"Bare"})")});

  IpcMessage got = Call("asset.metadata.get", {{"asset_id", "md1"}});
  ASSERT_EQ(got.env.type, "asset.metadata") << got.text;
  EXPECT_EQ(got.Payload(), json::parse(R"({
      "asset_id":"md1","title":"Cells","description":"d","alias":"cells","record_type":"dataset","tags":["x"],
      "metadata":{"k":1},"owner_organization_id":"o1","effective_flags":0,"interaction_policy":{"comment":true},
      "created_at":"c","updated_at":"u","did":"did:1","license_spdx":"MIT","is_locked":false,
      "embargo_until":"e","embargo_mode":"m","owner_type":"project","owner_id":"p1","owner_name":"P",
      "creator_id":"u1","creator_name":"Ann",
      "authors":[{"position":1,"is_corresponding_author":true,"person":{"id":"pe1","full_name":"Ann A"}},
                 {"position":2,"is_corresponding_author":false}],
      "current_content":{"content_id":"C9","status":"available","size_bytes":7,"scan_status":"",
        "files":[{"filename":"dir/k.bin","size":7,"content_type":"application/x-k"},
                 {"filename":"p.txt","size":1,"content_type":"text/plain"}]}})"));

  IpcMessage bare = Call("asset.metadata.get", {{"asset_id", "md2"}});
  ASSERT_EQ(bare.env.type, "asset.metadata") << bare.text;
  // Fields the platform did not send stay absent; they are not filled with nulls or empty values.
  EXPECT_EQ(bare.Payload(), json::parse(R"({"asset_id":"md2","title":"Bare"})"));
}

// Given but empty is not the same as not given. An empty description, tag list or metadata object
// must reach the platform, as it is how a user clears a field; leaving it out would keep the old
// value.
TEST_F(CatalogueE2E, MetadataSetSendsOnlyTheGivenFields) {
  platform_->Route("PATCH", "/api/assets/ms1/", {Answer::Json(200, R"({"id":"ms1","title":"New","tags":[]})")});
  struct Case {
    json request;
    json want_body;
  } cases[] = {
      {{{"asset_id", "ms1"}, {"title", "New"}}, {{"title", "New"}}},
      {{{"asset_id", "ms1"},
        {"description", ""},
        {"tags", json::array()},
        {"metadata", json::object()},
        {"version_message", "v2"}},
       {{"description", ""}, {"tags", json::array()}, {"metadata", json::object()}, {"version_message", "v2"}}},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    IpcMessage got = Call("asset.metadata.set", c.request);
    ASSERT_EQ(got.env.type, "asset.metadata_updated") << got.text;
    // The platform's empty tag list does not appear in the reply, although an empty list in the
    // request is sent on.
    EXPECT_EQ(got.Payload(), json::parse(R"({"asset_id":"ms1","title":"New"})"));
    auto reqs = platform_->RequestsTo("/api/assets/ms1/");
    // Both cases use the same path, so the log grows from 1 to 2. An extra read before or after
    // the PATCH would break the count.
    ASSERT_EQ(reqs.size(), ++sent);
    EXPECT_EQ(reqs.back().method, "PATCH");
    EXPECT_EQ(json::parse(reqs.back().body), c.want_body) << reqs.back().body;
  }
}

// The three rows differ in where to_asset_id comes from. The related asset's id wins when the
// platform names one ("srv-to" for r1); when that id is empty (r2) or the related asset is null
// (r3), the requested "req-to" is used. The type also follows the platform, so r1 reports
// "derived_from" although "cites" was asked for.
TEST_F(CatalogueE2E, RelationshipsAreCreatedAndDeleted) {
  struct Case {
    const char* from;
    const char* answer;
    json want;
  } cases[] = {
      {"r1",
       R"({"id":"R1","type":"derived_from","direction":"outgoing","analysis_mode":"m","qualifier_note":"n",
                 "related_asset":{"id":"srv-to","title":"T","alias":"t"}})",
       {{"id", "R1"},
        {"type", "derived_from"},
        {"direction", "outgoing"},
        {"from_asset_id", "r1"},
        {"to_asset_id", "srv-to"},
        {"analysis_mode", "m"},
        {"qualifier_note", "n"},
        {"related_asset", {{"id", "srv-to"}, {"title", "T"}, {"alias", "t"}}}}},
      {"r2",
       R"({"id":"R2","type":"cites","related_asset":{"id":"","title":"T"}})",
       {{"id", "R2"},
        {"type", "cites"},
        {"from_asset_id", "r2"},
        {"to_asset_id", "req-to"},
        {"related_asset", {{"id", ""}, {"title", "T"}}}}},
      {"r3",
       R"({"id":"R3","type":"cites","related_asset":null})",
       {{"id", "R3"}, {"type", "cites"}, {"from_asset_id", "r3"}, {"to_asset_id", "req-to"}}},
  };
  for (const Case& c : cases) {
    const std::string path = std::string("/api/assets/") + c.from + "/relationships/";
    platform_->Route("POST", path, {Answer::Json(201, c.answer)});
    IpcMessage got =
        Call("asset.relationship.create", {{"from_asset_id", c.from}, {"to_asset_id", "req-to"}, {"type", "cites"}});
    ASSERT_EQ(got.env.type, "asset.relationship.create_response") << got.text;
    // from_asset_id is taken from the request, since none of the platform's answers contain it.
    EXPECT_EQ(got.Payload(), c.want) << c.from;
  }
  // The optional keys travel only when given.
  IpcMessage full = Call("asset.relationship.create", {{"from_asset_id", "r1"},
                                                       {"to_asset_id", "req-to"},
                                                       {"type", "cites"},
                                                       {"analysis_mode", "auto"},
                                                       {"qualifier_time", "2026"},
                                                       {"qualifiers", {{"q", 1}}}});
  ASSERT_EQ(full.env.type, "asset.relationship.create_response") << full.text;
  auto creates = platform_->RequestsTo("/api/assets/r1/relationships/");
  // One request from the loop above and one from the call with the optional keys; the checks below
  // rely on this order.
  ASSERT_EQ(creates.size(), 2u);
  // The source asset is named by the path alone and is not repeated in the body.
  EXPECT_EQ(json::parse(creates[0].body), json::parse(R"({"to_asset_id":"req-to","type":"cites"})"));
  EXPECT_EQ(json::parse(creates[1].body), json::parse(R"({"to_asset_id":"req-to","type":"cites",
      "analysis_mode":"auto","qualifier_time":"2026","qualifiers":{"q":1}})"));

  // A 204 has no body, so the ids in the reply can only come from the request.
  platform_->Route("DELETE", "/api/assets/r1/relationships/R1/", {Answer::Status(204)});
  IpcMessage deleted = Call("asset.relationship.delete", {{"from_asset_id", "r1"}, {"relationship_id", "R1"}});
  ASSERT_EQ(deleted.env.type, "asset.relationship.delete_response") << deleted.text;
  EXPECT_EQ(deleted.Payload(), json::parse(R"({"from_asset_id":"r1","relationship_id":"R1"})"));
  EXPECT_THAT(Lines("/api/assets/r1/relationships/R1/"),
              ::testing::ElementsAre("DELETE /api/assets/r1/relationships/R1/"));
}

TEST_F(CatalogueE2E, ListingsMapRowsAndPaging) {
  // Four rows for the rules on content. a1 is available with 42 bytes and gets both size_bytes and
  // has_content. a2 is available with 0 bytes and gets has_content but no size. a3 is still
  // processing, so its 9 bytes are not shown at all, and a4 has no content.
  const char* rows = R"([
      {"id":"a1","title":"T1","alias":"al","record_type":"dataset","creator_name":"Ann","created_at":"c",
       "updated_at":"u","is_starred":true,"current_content":{"status":"available","size_bytes":42}},
      {"id":"a2","current_content":{"status":"available","size_bytes":0}},
      {"id":"a3","current_content":{"status":"processing","size_bytes":9}},
      {"id":"a4"}])";
  const json want_rows = json::parse(R"([
      {"id":"a1","title":"T1","alias":"al","record_type":"dataset","size_bytes":42,"has_content":true,
       "creator_name":"Ann","created_at":"c","updated_at":"u","is_starred":true},
      {"id":"a2","has_content":true},{"id":"a3"},{"id":"a4"}])");
  // The same rows are served by the collection listing, the search and the query, so one expected
  // value shows that all three map rows alike.
  platform_->Route("GET", "/api/collections/11111111-1111-4111-8111-111111111111/assets/",
                   {paged(rows, "true", "next-1")});
  platform_->Route("GET", "/api/search/", {paged(rows, "true", "")});
  platform_->Route("POST", "/api/assets/query/read/", {paged(rows, "true", "q-next")});
  platform_->Route("GET", "/api/collections/22222222-2222-4222-8222-222222222222/assets/", {Answer::Json(200, "[]")});

  IpcMessage col =
      Call("collection.assets.list",
           {{"collection_id", kK1}, {"cursor", "c 1"}, {"limit", 5}, {"ordering", "-title"}, {"q", "x&y"}});
  ASSERT_EQ(col.env.type, "collection.assets.list_response") << col.text;
  EXPECT_EQ(col.Payload(),
            (json{{"collection_id", kK1}, {"assets", want_rows}, {"has_more", true}, {"next_cursor", "next-1"}}));
  // Parameters arrive in alphabetical order and form-encoded: the space in "c 1" becomes a plus,
  // and the ampersand in "x&y" becomes %26 so that it does not start a new parameter.
  EXPECT_THAT(
      Lines("/api/collections/11111111-1111-4111-8111-111111111111/assets/"),
      ::testing::ElementsAre(
          "GET "
          "/api/collections/11111111-1111-4111-8111-111111111111/assets/?cursor=c+1&limit=5&ordering=-title&q=x%26y"));

  IpcMessage empty = Call("collection.assets.list", {{"collection_id", kK2}});
  ASSERT_EQ(empty.env.type, "collection.assets.list_response") << empty.text;
  // This answer has no paging headers, which reads as the last page: has_more is false and
  // next_cursor is left out.
  EXPECT_EQ(empty.Payload(),
            json::parse(R"({"collection_id":"22222222-2222-4222-8222-222222222222","assets":[],"has_more":false})"));

  IpcMessage search = Call(
      "search.assets", {{"q", "cells"}, {"cursor", "s1"}, {"limit", 3}, {"record_type", "dataset"}, {"tags", "a,b"}});
  ASSERT_EQ(search.env.type, "search.assets_response") << search.text;
  // More is claimed without a cursor: the page ends here.
  EXPECT_EQ(search.Payload(), (json{{"assets", want_rows}, {"has_more", false}}));
  // The comma in the tags is encoded and the list stays one parameter. The path has no id of its
  // own and the whole log is compared, so this test has to run before the others that search; the
  // order of declaration sees to that.
  EXPECT_THAT(Lines("/api/search/"),
              ::testing::ElementsAre("GET /api/search/?cursor=s1&limit=3&q=cells&record_type=dataset&tags=a%2Cb"));

  IpcMessage query = Call("search.query", {{"query", {{"where", {{"tag", "x"}}}, {"and", 1}}}, {"limit", 2}});
  ASSERT_EQ(query.env.type, "search.query_response") << query.text;
  EXPECT_EQ(query.Payload(), (json{{"assets", want_rows}, {"has_more", true}, {"next_cursor", "q-next"}}));
  auto posted = platform_->RequestsTo("/api/assets/query/read/");
  ASSERT_EQ(posted.size(), 1u);
  // The limit goes into the URL even though the request is a POST, and without a cursor there is
  // no cursor parameter.
  EXPECT_EQ(posted[0].method + " " + posted[0].target, "POST /api/assets/query/read/?limit=2");
  // Compared as text, which works because nlohmann's default object sorts its keys: "and" comes
  // before "where" although the call gives them the other way round.
  EXPECT_EQ(posted[0].body, R"({"query":{"and":1,"where":{"tag":"x"}}})");
}

// Metadata as deep as "asset.metadata.set" takes is read back by the asset
// and by every listing that holds it; metadata that another client stored
// deeper than the reader goes costs that asset's metadata, not the page.
TEST_F(CatalogueE2E, DeepMetadataIsReadBackAndNeverFailsAListing) {
  // An object `levels` deep, counting itself.
  auto nested = [](int levels) {
    // The number in the middle is not a level: nested(2) is {"k":{"k":1}} and nested(0) is just 1.
    json v = 1;
    for (int i = 0; i < levels; ++i) v = json{{"k", std::move(v)}};
    return v;
  };
  // All three cases list this collection and search the same path, so the later checks need the
  // newest Route for a path to replace the one before it.
  const char* kDeep = "33333333-3333-4333-8333-333333333333";
  struct Case {
    // The cases sit on both sides of the reader's bound: 128 levels still come back and 129 do
    // not. 127 is also sent through "asset.metadata.set", the only case that is.
    int levels;
    bool read_back;  // false: the asset's metadata is left out
  } cases[] = {{127, true}, {128, true}, {129, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    const std::string id = "deep" + std::to_string(c.levels);
    const json metadata = nested(c.levels);
    const json asset = {{"id", id}, {"title", "Deep"}, {"metadata", metadata}};
    platform_->Route("GET", "/api/assets/" + id + "/", {Answer::Json(200, asset.dump())});
    platform_->Route("PATCH", "/api/assets/" + id + "/", {Answer::Json(200, asset.dump())});
    // The deep asset stands between two plain ones, so a page that stopped at it, or lost only
    // that row, would not match the three ids expected below.
    const json page = json::array({{{"id", "p1"}, {"metadata", {{"a", 1}}}}, asset, {{"id", "p3"}}});
    platform_->Route("GET", std::string("/api/collections/") + kDeep + "/assets/", {Answer::Json(200, page.dump())});
    platform_->Route("GET", "/api/search/", {Answer::Json(200, page.dump())});

    if (c.levels == 127) {  // as deep as a set takes
      IpcMessage set = Call("asset.metadata.set", {{"asset_id", id}, {"metadata", metadata}});
      ASSERT_EQ(set.env.type, "asset.metadata_updated") << set.text.substr(0, 300);
      EXPECT_EQ(set.Payload()["metadata"], metadata);
      auto patched = platform_->RequestsTo("/api/assets/" + id + "/");
      // Must be counted before the "asset.metadata.get" below, which goes to the same path and
      // would make it 2.
      ASSERT_EQ(patched.size(), 1u);
      EXPECT_EQ(json::parse(patched[0].body), (json{{"metadata", metadata}}));
    }

    IpcMessage got = Call("asset.metadata.get", {{"asset_id", id}});
    ASSERT_EQ(got.env.type, "asset.metadata") << got.text.substr(0, 300);
    // Read without the client's own bound: the reply nests a level below the payload.
    const json read = json::parse(got.env.payload.text());
    // Checked at each depth: losing the metadata must not cost the asset's other fields.
    EXPECT_EQ(read["title"], "Deep");
    if (c.read_back) {
      EXPECT_EQ(read["metadata"], metadata);
    } else {
      EXPECT_FALSE(read.contains("metadata"));
      // The drop has to leave a trace in the daemon's log, since nothing in the reply tells the
      // console that metadata is missing.
      EXPECT_THAT(daemon_->Log(), ::testing::HasSubstr("asset field left out"));
    }

    // Listing rows do not include metadata at any depth, not even the shallow object of p1. What
    // is checked is that each of the three rows survives, with the deep one keeping its title.
    const json ids = json::array({{{"id", "p1"}}, {{"id", id}, {"title", "Deep"}}, {{"id", "p3"}}});
    IpcMessage listed = Call("collection.assets.list", {{"collection_id", kDeep}});
    ASSERT_EQ(listed.env.type, "collection.assets.list_response") << listed.text.substr(0, 300);
    EXPECT_EQ(listed.Payload()["assets"], ids);
    IpcMessage found = Call("search.assets", {{"q", "deep"}});
    ASSERT_EQ(found.env.type, "search.assets_response") << found.text.substr(0, 300);
    EXPECT_EQ(found.Payload()["assets"], ids);
  }
}

// In the trash listing deletion_locked is always written, as false for t2, where the platform left
// it out. deleted_by_id and batch_id appear only when sent.
TEST_F(CatalogueE2E, TrashAndAllocations) {
  platform_->Route("GET", "/api/trash/",
                   {paged(R"([
      {"id":"t1","object_type":"asset","object_id":"a1","display_name":"A","deleted_at":"d","deleted_by_id":"u1",
       "batch_id":"b1","deletion_locked":true},
      {"id":"t2","object_type":"collection","object_id":"k1","display_name":"K","deleted_at":"d"}])",
                          "true", "tc")});
  // The two restores answer differently, 204 without a body and 200 with an empty object. Both
  // must count as success, so the reply cannot depend on the answer having a body.
  platform_->Route("POST", "/api/trash/t1/restore/", {Answer::Status(204)});
  platform_->Route("POST", "/api/trash/t2/restore/", {Answer::Json(200, "{}")});
  platform_->Route("GET", "/api/allocations/", {Answer::Json(200, R"([{"id":"al1","alias":"main",
      "repository_name":"repo","is_default":true,"current_bytes":5,"data_volume_limit":10,
      "current_record_count":1,"max_records":2}])")});

  IpcMessage trash = Call("trash.list", {{"cursor", "t0"}, {"limit", 2}});
  ASSERT_EQ(trash.env.type, "trash.list_response") << trash.text;
  EXPECT_EQ(trash.Payload(), json::parse(R"({"entries":[
      {"id":"t1","object_type":"asset","object_id":"a1","display_name":"A","deleted_at":"d","deleted_by_id":"u1",
       "batch_id":"b1","deletion_locked":true},
      {"id":"t2","object_type":"collection","object_id":"k1","display_name":"K","deleted_at":"d",
       "deletion_locked":false}],"has_more":true,"next_cursor":"tc"})"));
  // The whole log of a path without an id is compared, here and for the allocations below, so this
  // test must come before the refusals, which call both paths again.
  EXPECT_THAT(Lines("/api/trash/"), ::testing::ElementsAre("GET /api/trash/?cursor=t0&limit=2"));

  for (const char* id : {"t1", "t2"}) {
    IpcMessage restored = Call("trash.restore", {{"entry_id", id}});
    ASSERT_EQ(restored.env.type, "trash.restore_response") << restored.text;
    EXPECT_EQ(restored.Payload(), (json{{"entry_id", id}, {"ok", true}}));
  }
  EXPECT_THAT(Lines("/api/trash/t1/restore/"), ::testing::ElementsAre("POST /api/trash/t1/restore/"));

  IpcMessage alloc = Call("allocations.list", {{"owner_type", "user"}, {"owner_id", "P 1"}});
  ASSERT_EQ(alloc.env.type, "allocations.list_response") << alloc.text;
  EXPECT_EQ(alloc.Payload(), json::parse(R"({"allocations":[{"id":"al1","alias":"main","repository_name":"repo",
      "is_default":true,"current_bytes":5,"data_volume_limit":10,"current_record_count":1,"max_records":2}]})"));
  // The platform receives owner_type=project although the call says "user"; the owner id is passed
  // on as given, with its space encoded as a plus.
  EXPECT_THAT(Lines("/api/allocations/"),
              ::testing::ElementsAre("GET /api/allocations/?owner_type=project&owner_id=P+1"));
}

// The refusals as the console sees them: code and message of "daemon.error".
TEST_F(CatalogueE2E, RefusalsCarryTheirCodes) {
  // A 403 with this code in its body becomes ERR_TERMS_ACCEPTANCE_REQUIRED, where an empty body
  // gives ERR_PERMISSION_DENIED on a relationship. The body therefore has to be examined before
  // the status decides.
  const std::string terms = R"({"code":"terms_acceptance_required"})";
  // Also a 403, told apart by its detail text; the collection listing reports it as
  // ERR_ORGANIZATION_FEATURE_REQUIRED.
  const std::string feature = R"({"detail":"This feature is not enabled for your organization."})";
  struct Case {
    const char* name;
    const char* type;
    json request;
    const char* method;
    std::string path;
    Answer answer;
    const char* code;
    // Only the start is compared, since the platform's body may follow. An empty string matches
    // any message, so those rows check the code alone.
    std::string message_start;  // of the reply's message
  };
  // The same status means different things to different requests. A 404 is a missing asset when
  // creating a relationship, a missing relationship when deleting one and a missing collection
  // when listing it, but a plain server error for search, content and metadata. A 403 is a denial
  // for relationships and queries, yet a server error for allocations. The messages follow suit:
  // those of ERR_SERVER_ERROR start with the operation, while the specific codes, apart from the
  // terms and feature refusals, are repeated at the start of theirs.
  const std::vector<Case> cases = {
      {"relationship exists",
       "asset.relationship.create",
       {{"from_asset_id", "e1"}, {"to_asset_id", "b"}, {"type", "t"}},
       "POST",
       "/api/assets/e1/relationships/",
       Answer::Json(409, R"({"detail":"exists"})"),
       "ERR_RELATIONSHIP_EXISTS",
       "ERR_RELATIONSHIP_EXISTS: POST relationships: HTTP 409"},
      {"relationship bad input",
       "asset.relationship.create",
       {{"from_asset_id", "e2"}, {"to_asset_id", "b"}, {"type", "t"}},
       "POST",
       "/api/assets/e2/relationships/",
       Answer::Json(400, "{}"),
       "ERR_INVALID_INPUT",
       "ERR_INVALID_INPUT: POST relationships: HTTP 400"},
      {"relationship asset missing",
       "asset.relationship.create",
       {{"from_asset_id", "e3"}, {"to_asset_id", "b"}, {"type", "t"}},
       "POST",
       "/api/assets/e3/relationships/",
       Answer::Json(404, "{}"),
       "ERR_ASSET_NOT_FOUND",
       "ERR_ASSET_NOT_FOUND: POST relationships: HTTP 404"},
      {"relationship server error",
       "asset.relationship.create",
       {{"from_asset_id", "e4"}, {"to_asset_id", "b"}, {"type", "t"}},
       "POST",
       "/api/assets/e4/relationships/",
       Answer::Json(500, "{}"),
       "ERR_SERVER_ERROR",
       "POST relationships: HTTP 500"},
      {"relationship terms over 403",
       "asset.relationship.create",
       {{"from_asset_id", "e5"}, {"to_asset_id", "b"}, {"type", "t"}},
       "POST",
       "/api/assets/e5/relationships/",
       Answer::Json(403, terms),
       "ERR_TERMS_ACCEPTANCE_REQUIRED",
       ""},
      {"relationship denied",
       "asset.relationship.delete",
       {{"from_asset_id", "e6"}, {"relationship_id", "R"}},
       "DELETE",
       "/api/assets/e6/relationships/R/",
       Answer::Json(403, "{}"),
       "ERR_PERMISSION_DENIED",
       "ERR_PERMISSION_DENIED: DELETE relationship: HTTP 403"},
      {"relationship gone",
       "asset.relationship.delete",
       {{"from_asset_id", "e7"}, {"relationship_id", "R"}},
       "DELETE",
       "/api/assets/e7/relationships/R/",
       Answer::Json(404, "{}"),
       "ERR_RELATIONSHIP_NOT_FOUND",
       "ERR_RELATIONSHIP_NOT_FOUND: DELETE relationship: HTTP 404"},
      {"collection missing",
       "collection.assets.list",
       {{"collection_id", "e1e1e1e1-0000-4000-8000-000000000001"}},
       "GET",
       "/api/collections/e1e1e1e1-0000-4000-8000-000000000001/assets/",
       Answer::Json(404, "{}"),
       "ERR_COLLECTION_NOT_FOUND",
       "ERR_COLLECTION_NOT_FOUND: collection e1e1e1e1-0000-4000-8000-000000000001 not found"},
      {"collection feature refusal",
       "collection.assets.list",
       {{"collection_id", "e1e1e1e1-0000-4000-8000-000000000002"}},
       "GET",
       "/api/collections/e1e1e1e1-0000-4000-8000-000000000002/assets/",
       Answer::Json(403, feature),
       "ERR_ORGANIZATION_FEATURE_REQUIRED",
       ""},
      {"collection server error",
       "collection.assets.list",
       {{"collection_id", "e1e1e1e1-0000-4000-8000-000000000003"}},
       "GET",
       "/api/collections/e1e1e1e1-0000-4000-8000-000000000003/assets/",
       Answer::Json(502, "bad"),
       "ERR_SERVER_ERROR",
       "list collection assets: GET collection assets: HTTP 502: bad"},
      {"search not found",
       "search.assets",
       {{"q", "e-404"}},
       "GET",
       "/api/search/",
       Answer::Json(404, "{}"),
       "ERR_SERVER_ERROR",
       "search assets: GET asset search: HTTP 404"},
      {"query denied",
       "search.query",
       {{"query", {{"e", 1}}}},
       "POST",
       "/api/assets/query/read/",
       Answer::Json(403, "{}"),
       "ERR_PERMISSION_DENIED",
       "ERR_PERMISSION_DENIED: POST asset query: HTTP 403"},
      {"trash bad input",
       "trash.list",
       {{"cursor", "e"}},
       "GET",
       "/api/trash/",
       Answer::Json(400, "{}"),
       "ERR_INVALID_INPUT",
       "ERR_INVALID_INPUT: GET trash"},
      {"trash entry missing",
       "trash.restore",
       {{"entry_id", "e8"}},
       "POST",
       "/api/trash/e8/restore/",
       Answer::Json(404, "{}"),
       "ERR_TRASH_ENTRY_NOT_FOUND",
       "ERR_TRASH_ENTRY_NOT_FOUND: POST trash restore"},
      {"trash restore server error",
       "trash.restore",
       {{"entry_id", "e9"}},
       "POST",
       "/api/trash/e9/restore/",
       Answer::Json(500, "x"),
       "ERR_SERVER_ERROR",
       "restore trash entry: "},
      {"content listing",
       "asset.content.list",
       {{"asset_id", "e10"}},
       "GET",
       "/api/assets/e10/content/",
       Answer::Json(404, "{}"),
       "ERR_SERVER_ERROR",
       "list asset content: "},
      {"content promotion",
       "asset.content.promote",
       {{"asset_id", "e11"}, {"content_id", "C"}},
       "POST",
       "/api/assets/e11/content/C/promote/",
       Answer::Json(409, "{}"),
       "ERR_SERVER_ERROR",
       "promote asset content: POST promote content: HTTP 409"},
      {"metadata missing",
       "asset.metadata.get",
       {{"asset_id", "e12"}},
       "GET",
       "/api/assets/e12/",
       Answer::Json(404, "{}"),
       "ERR_SERVER_ERROR",
       "get asset: asset e12 not found"},
      {"metadata patch",
       "asset.metadata.set",
       {{"asset_id", "e13"}, {"title", "x"}},
       "PATCH",
       "/api/assets/e13/",
       Answer::Json(400, "{}"),
       "ERR_SERVER_ERROR",
       "patch asset: "},
      {"metadata terms",
       "asset.metadata.set",
       {{"asset_id", "e14"}, {"title", "x"}},
       "PATCH",
       "/api/assets/e14/",
       Answer::Json(403, terms),
       "ERR_TERMS_ACCEPTANCE_REQUIRED",
       "patch asset: "},
      {"allocations",
       "allocations.list",
       {{"owner_type", "project"}, {"owner_id", "e15"}},
       "GET",
       "/api/allocations/",
       Answer::Json(403, "{}"),
       "ERR_SERVER_ERROR",
       "list allocations: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->Route(c.method, c.path, {c.answer});
    // Paths such as "/api/search/" and "/api/trash/" already have requests in the log from earlier
    // tests, so the count is taken relative to this point.
    const size_t before = platform_->RequestsTo(c.path).size();
    IpcMessage got = Call(c.type, c.request);
    ASSERT_EQ(got.env.type, "daemon.error") << got.text;
    // code() is not available on this side of the socket; the console sees the code only as a
    // string in the payload.
    EXPECT_EQ(got.Payload()["code"], c.code) << got.text;
    EXPECT_THAT(got.Payload()["message"].get<std::string>(), StartsWith(c.message_start));
    // Exactly one more request: the daemon passes a refusal on at once and does not try again, not
    // even after a 500 or a 502.
    EXPECT_EQ(platform_->RequestsTo(c.path).size(), before + 1);
  }
}

// Starts its own daemon instead of using the fixture, because the shared one is signed in for the
// whole suite.
TEST(CatalogueSignedOutE2E, EveryMethodAsksForSignIn) {
  FakeServer platform;
  TempDir home;
  const std::string socket = (home.path() / "d.sock").string();
  Daemon daemon(home.path(), socket, "");
  auto client = IpcClient::Connect(socket);
  ASSERT_TRUE(client) << client.error().Message() << daemon.Log();
  // Each payload has the keys its method needs, as in the tests above, so that a refusal is about
  // the sign-in and not about bad input. A new catalogue method belongs in this list too.
  const std::vector<std::pair<const char*, json>> calls = {
      {"asset.content.list", {{"asset_id", "a"}}},
      {"asset.content.promote", {{"asset_id", "a"}, {"content_id", "c"}}},
      {"asset.metadata.get", {{"asset_id", "a"}}},
      {"asset.metadata.set", {{"asset_id", "a"}, {"title", "t"}}},
      {"asset.relationship.create", {{"from_asset_id", "a"}, {"to_asset_id", "b"}, {"type", "t"}}},
      {"asset.relationship.delete", {{"from_asset_id", "a"}, {"relationship_id", "r"}}},
      {"collection.assets.list", {{"collection_id", kK1}}},
      {"search.assets", {{"q", "x"}}},
      {"search.query", {{"query", {{"a", 1}}}}},
      {"trash.list", json::object()},
      {"trash.restore", {{"entry_id", "t"}}},
      {"allocations.list", {{"owner_type", "project"}, {"owner_id", "p"}}},
  };
  for (const auto& [type, payload] : calls) {
    // The result wraps a unique_ptr, so the first dereference gives the pointer and the arrow
    // reaches the client.
    auto got = (*client)->Call(type, payload.dump(), 20s);
    ASSERT_TRUE(got) << type << daemon.Log();
    EXPECT_EQ(got->env.type, "daemon.error") << type << got->text;
    // Every method in the list must report the same code, so the console can react to a missing
    // sign-in in one place, whichever request met it.
    EXPECT_EQ(got->Payload()["code"], "ERR_AUTH_REAUTH_REQUIRED") << type << got->text;
  }
  EXPECT_TRUE(platform.Requests().empty());
}

}  // namespace
}  // namespace tv::daemon
