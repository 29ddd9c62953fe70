// The catalogue tree from the platform's three listings.

#include "daemon/tree_executor.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/codes.h"
#include "core/json.h"
#include "support/fake_server.h"

namespace tv::daemon {
namespace {

using tv::testing::Answer;
using tv::testing::FakeServer;

// The title is built from c.id because the parameter has been moved from by then: "c1" gives "T
// c1". An empty user or project means that the collection has no such owner.
api::Collection Coll(std::string id, std::string user, std::string project, int64_t flags) {
  api::Collection c;
  c.id = std::move(id);
  c.title = "T " + c.id;
  c.owner_user_id = std::move(user);
  c.owner_project_id = std::move(project);
  c.effective_flags = flags;
  return c;
}

// The name follows from the id as in Coll, so "p1" becomes "P p1".
api::Project Proj(std::string id, int64_t flags) {
  api::Project p;
  p.id = std::move(id);
  p.name = "P " + p.id;
  p.effective_flags = flags;
  return p;
}

// "<node id>: <collection ids>" per node, in order.
std::vector<std::string> Shape(const ipc::TreeListResponsePayload& tree) {
  // Each line starts with the node's type, as in "user u1: o1 o2 s1". A node without collections
  // ends at the colon.
  std::vector<std::string> out;
  for (const ipc::TreeNode& n : tree.nodes) {
    std::string line = n.type + " " + n.id + ":";
    for (const ipc::CollectionInfo& c : n.collections) line += " " + c.id;
    out.push_back(line);
  }
  return out;
}

// As the cases show, a project gets a node with flags 2 or 3 but none with 1. A collection the
// user does not own and that has no shown project goes under the user with flags 32 and is left
// out with 0.
TEST(BuildTreeTest, WhichCollectionsGoUnderWhichNode) {
  const api::Me me{"u1", "u@example.org", "", "root-u1"};
  struct Case {
    std::string name;
    std::vector<api::Collection> collections;
    std::vector<api::Project> projects;
    std::vector<std::string> want;
  };
  // In the second case s1 comes first in the list yet last in the node, since own collections
  // precede shared ones; o2 is both owned and flagged 32 but appears once. In the fourth, "a" has
  // flags 32 and still goes only under its shown project p2, not under the user as well.
  const std::vector<Case> cases = {
      {"nothing", {}, {Proj("hidden", 1)}, {"user u1:"}},
      {"own, then shared, in list order",
       {Coll("s1", "other", "", 32), Coll("o1", "u1", "", 0), Coll("o2", "u1", "", 32), Coll("x", "other", "", 0)},
       {},
       {"user u1: o1 o2 s1"}},
      {"hidden project: its collection only when shared",
       {Coll("h1", "", "hp", 32), Coll("h2", "", "hp", 0)},
       {Proj("hp", 1)},
       {"user u1: h1"}},
      {"shown projects in list order; their collections are placed",
       {Coll("a", "", "p2", 32), Coll("b", "", "p1", 0), Coll("c", "", "p2", 0)},
       {Proj("p1", 2 | 1), Proj("p2", 2)},
       {"user u1:", "project p1: b", "project p2: a c"}},
      {"owned by the user and a shown project: under both",
       {Coll("both", "u1", "p1", 32)},
       {Proj("p1", 2)},
       {"user u1: both", "project p1: both"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Shape(buildTree(me, c.collections, c.projects)), c.want) << c.name;
  }
}

// Both sides are parsed before they are compared, so key order and spacing do not matter, but a
// surplus or absent key does. Values that are empty must be left out: the user node has no
// root_collection_id and c2 has no parent_id.
TEST(BuildTreeTest, NodeAndCollectionRecords) {
  api::Collection c = Coll("c1", "", "p1", 32);
  c.parent_ids = std::vector<std::string>{"r"};
  c.parent_id = "r";
  c.access_scope = "project";
  c.created_at = "2024-01-01T00:00:00Z";
  api::Project p = Proj("p1", 2);
  p.root_collection_id = "r";
  p.member_count = 3;
  p.created_at = "t0";
  p.updated_at = "t1";
  auto tree = buildTree(api::Me{"u1", "u@example.org", "Una", ""}, {c, Coll("c2", "u1", "", 0)}, {p});
  EXPECT_EQ(nlohmann::json::parse(json::Encode(tree).value()), nlohmann::json::parse(R"({"nodes":[
      {"type":"user","id":"u1","name":"Una","collections":[{"id":"c2","title":"T c2","is_root":false,
       "owner_user_id":"u1"}]},
      {"type":"project","id":"p1","name":"P p1","root_collection_id":"r","member_count":3,
       "created_at":"t0","updated_at":"t1","collections":[{"id":"c1","title":"T c1","parent_id":"r",
       "parent_ids":["r"],"is_root":false,"owner_project_id":"p1","access_scope":"project",
       "created_at":"2024-01-01T00:00:00Z"}]}]})"));
  // A user without a name is shown by the e-mail address.
  EXPECT_EQ(buildTree(api::Me{"u1", "u@example.org", "", ""}, {}, {}).nodes.at(0).name, "u@example.org");
}

TEST(TreeExecutorTest, CallsThePlatformAndFailsWhole) {
  FakeServer srv;
  std::string url = srv.Url();
  bool signed_in = true;
  // signed_in is captured by reference so that the test can withdraw the credentials later without
  // building a new executor.
  APITreeExecutor exec([url, &signed_in](const Context&) -> Result<auth::Credentials> {
    if (!signed_in) return Fail(Error("no credentials stored"));
    auth::Credentials c;
    c.access_token = "tok";
    c.token_type = "Bearer";
    // An expiry an hour ahead keeps the token valid for the whole test.
    c.expires_at = Time::Now().Add(std::chrono::hours(1));
    c.server_url = url;
    return c;
  });
  srv.Route("GET", "/api/me/", {Answer::Json(200, R"({"id":"u1","email":"u@x","name":"U"})")});
  srv.Route("GET", "/api/collections/", {Answer::Json(200, R"([{"id":"c1","owner_user_id":"u1"}])")});
  // The two answers are used in turn: the first ListTree gets the project list, the second gets
  // the 500.
  srv.Route("GET", "/api/projects/",
            {Answer::Json(200, R"([{"id":"p1","effective_flags":2}])"), Answer::Json(500, "down")});

  auto tree = exec.ListTree(Context());
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(Shape(*tree), (std::vector<std::string>{"user u1: c1", "project p1:"}));
  EXPECT_EQ(srv.RequestsTo("/api/me/").at(0).headers.Get("Authorization"), "Bearer tok");

  // One failed listing fails the whole call; the user and the collections are not returned as a
  // partial tree.
  auto failed = exec.ListTree(Context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "GET projects: HTTP 500: down");

  // Routing the path again replaces its earlier answer, so the profile request is now the one
  // whose error is reported.
  srv.Route("GET", "/api/me/", {Answer::Json(401, "expired")});
  auto refused = exec.ListTree(Context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "GET me: HTTP 401: expired");

  signed_in = false;
  // Taken before the call so that the last check can show that missing credentials stop it before
  // the platform is asked at all.
  const size_t before = srv.Requests().size();
  auto no_creds = exec.ListTree(Context());
  ASSERT_FALSE(no_creds);
  // The credential source's plain error has to come out as a coded one, because the code is what
  // tells a client to sign in again.
  const auto* coded = As<CodedError>(no_creds.error());
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->code(), codes::kAuthReauthRequired);
  EXPECT_EQ(srv.Requests().size(), before);
}

}  // namespace
}  // namespace tv::daemon
