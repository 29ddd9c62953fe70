// Relationships, trash, paged asset listings and the asset query against the
// fake platform server: queries, bodies, paging headers and returned statuses.

#include "api/listings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "api/platform_test.h"
#include "api/policy.h"
#include "core/context.h"
#include "core/paging.h"
#include "support/fake_server.h"
#include "support/listing_limits.h"

namespace tv::api {
namespace {

using tv::testing::Answer;
using tv::testing::RecordedRequest;

// The tests call the listing, search, trash, relationship and query functions against routes on
// srv_ and check the entries, the status and the request sent. Page calls return one page with its
// has_more and next_cursor; ListCollectionAssets builds on such pages, sending each cursor back
// until the server says no more follow. Routes set with Route give fixed answers, while Handle
// computes one from the request, which the walks need. A status of 0 in a result means that no
// HTTP answer was received.
constexpr const char* kFeatureRefusal = R"({"detail":"This feature is not enabled for your organization. Ask."})";

// An empty has_more or next leaves the header out altogether, so "" in a table row tests a missing
// header, not an empty one.
Answer PageOf(std::string rows, std::string has_more = "", std::string next = "") {
  Answer a = Answer::Json(200, std::move(rows));
  if (!has_more.empty()) a.headers.Set("X-Has-More", std::move(has_more));
  if (!next.empty()) a.headers.Set("X-Next-Cursor", std::move(next));
  return a;
}

class ListingsTest : public PlatformCallTest {};

TEST_F(ListingsTest, PagingHeaders) {
  // Only the exact text "true" together with a cursor counts as more. In the other rows the cursor
  // is dropped too, so "1" with "c2" gives no more and an empty cursor, and a walk cannot go on
  // with it.
  struct Case {
    const char* has_more;
    const char* next;
    bool want_more;
    const char* want_cursor;
  } cases[] = {
      {"true", "c2", true, "c2"}, {"true", "", false, ""},  {"True", "c2", false, ""},
      {"1", "c2", false, ""},     {"yes", "c2", false, ""}, {"", "c2", false, ""},
  };
  for (const Case& c : cases) {
    Answer a = PageOf(R"([{"id":"a1","is_starred":true,"current_content":{"size_bytes":3,"status":"available"}}])",
                      c.has_more, c.next);
    srv_.Route("GET", "/api/collections/c1/assets/", {a});
    auto page = ListCollectionAssetsPage(ctx_, url_, "tok", "c1", "", 0, "", "");
    ASSERT_TRUE(page.result) << page.result.error().Message();
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.result->has_more, c.want_more) << c.has_more << "/" << c.next;
    EXPECT_EQ(page.result->next_cursor, c.want_cursor) << c.has_more << "/" << c.next;
    ASSERT_EQ(page.result->entries.size(), 1u);
    EXPECT_TRUE(page.result->entries[0].is_starred);
    ASSERT_TRUE(page.result->entries[0].current_content);
    EXPECT_EQ(page.result->entries[0].current_content->status, "available");
  }
}

TEST_F(ListingsTest, CollectionAssetsPageQueryAndStatuses) {
  srv_.Route("GET", "/api/collections/c%201/assets/", {PageOf("null")});
  auto empty = ListCollectionAssetsPage(ctx_, url_, "tok", "c 1", "", 0, "", "");
  ASSERT_TRUE(empty.result) << empty.result.error().Message();
  EXPECT_TRUE(empty.result->entries.empty());
  // Empty strings and a limit of zero leave their parameters out, and with none left there is no
  // "?" either.
  EXPECT_EQ(Last().target, "/api/collections/c%201/assets/");
  EXPECT_EQ(Last().body, "");
  EXPECT_FALSE(Last().headers.Has("Content-Type"));

  ASSERT_TRUE(ListCollectionAssetsPage(ctx_, url_, "tok", "c 1", "cur/1", 50, "-title", "a b").result);
  // The names come in alphabetical order, and in the query a blank becomes "+" while in the path
  // it became "%20".
  EXPECT_EQ(Last().query, "cursor=cur%2F1&limit=50&ordering=-title&q=a+b");
  ASSERT_TRUE(ListCollectionAssetsPage(ctx_, url_, "tok", "c 1", "", -3, "", "").result);
  EXPECT_EQ(Last().target, "/api/collections/c%201/assets/");

  // The 404 row carries a feature refusal in its body, but a missing collection is reported as not
  // found. The 201 is refused although its body is an empty list.
  struct Case {
    Answer answer;
    const char* want;
  } cases[] = {
      {Answer::Json(404, kFeatureRefusal), "collection gone not found"},
      {Answer::Status(500, "boom"), "GET collection assets: HTTP 500: boom"},
      {Answer::Json(201, "[]"), "GET collection assets: HTTP 201: []"},
  };
  for (const Case& c : cases) {
    srv_.Route("GET", "/api/collections/gone/assets/", {c.answer});
    auto page = ListCollectionAssetsPage(ctx_, url_, "tok", "gone", "", 0, "", "");
    ASSERT_FALSE(page.result);
    EXPECT_EQ(page.result.error().Message(), c.want);
    EXPECT_EQ(page.status, c.answer.status);
  }
  srv_.Route("GET", "/api/collections/bad/assets/", {PageOf(R"({"id":"a1"})")});
  auto bad = ListCollectionAssetsPage(ctx_, url_, "tok", "bad", "", 0, "", "");
  ASSERT_FALSE(bad.result);
  EXPECT_EQ(bad.result.error().Message().rfind("decode collection assets: ", 0), 0u);
  // The status survives a decode failure, so a caller can tell a bad body from a failed request.
  EXPECT_EQ(bad.status, 200);

  // A "." as a segment would be removed when the URL is resolved and so change the path; the
  // status of 0 shows that it was refused without an answer.
  auto dot = ListCollectionAssetsPage(ctx_, url_, "tok", ".", "", 0, "", "");
  ASSERT_FALSE(dot.result);
  EXPECT_EQ(dot.status, 0);
}

TEST_F(ListingsTest, SearchPage) {
  srv_.Route("GET", "/api/search/", {PageOf(R"([{"id":"a1"}])", "true", "n2")});
  auto page = SearchAssetsPage(ctx_, url_, "tok", "", "", 0, "", "");
  ASSERT_TRUE(page.result) << page.result.error().Message();
  // Unlike the collection listing, a search sends q even when it is empty.
  EXPECT_EQ(Last().target, "/api/search/?q=");
  EXPECT_TRUE(page.result->has_more);

  ASSERT_TRUE(SearchAssetsPage(ctx_, url_, "tok", "x y", "c", 10, "dataset", "a,b").result);
  EXPECT_EQ(Last().query, "cursor=c&limit=10&q=x+y&record_type=dataset&tags=a%2Cb");

  srv_.Route("GET", "/api/search/", {Answer::Status(404, "nope")});
  auto missing = SearchAssetsPage(ctx_, url_, "tok", "", "", 0, "", "");
  ASSERT_FALSE(missing.result);
  EXPECT_EQ(missing.result.error().Message(), "GET asset search: HTTP 404: nope");
  EXPECT_EQ(missing.status, 404);

  srv_.Route("GET", "/api/search/", {Answer::Json(403, kFeatureRefusal)});
  auto gated = SearchAssetsPage(ctx_, url_, "tok", "", "", 0, "", "");
  ASSERT_FALSE(gated.result);
  EXPECT_TRUE(Is(gated.result.error(), ErrOrganizationFeatureRequired()));
  EXPECT_EQ(gated.status, 403);
}

TEST_F(ListingsTest, ListCollectionAssetsWalksEveryPage) {
  // Answers by cursor: no query, p2, then p3. The last page says false yet still names p4, which
  // must not be followed, hence three requests and no fourth.
  srv_.Handle("GET", "/api/collections/c1/assets/", [](const RecordedRequest& r) {
    if (r.query.empty()) return PageOf(R"([{"id":"a1"},{"id":"a2"}])", "true", "p2");
    if (r.query == "cursor=p2") return PageOf(R"([{"id":"a3"}])", "true", "p3");
    return PageOf(R"([{"id":"a4"}])", "false", "p4");
  });
  auto all = ListCollectionAssets(ctx_, url_, "tok", "c1");
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<std::string> ids;
  for (const auto& e : *all) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a2", "a3", "a4"}));
  EXPECT_EQ(srv_.RequestsTo("/api/collections/c1/assets/").size(), 3u);

  srv_.Route("GET", "/api/collections/empty/assets/", {PageOf("[]")});
  auto none = ListCollectionAssets(ctx_, url_, "tok", "empty");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ListingsTest, ListCollectionAssetsStopsOnTheFirstError) {
  // The first page was read, but the call returns the error and not the one entry it had.
  srv_.Route("GET", "/api/collections/c1/assets/",
             {PageOf(R"([{"id":"a1"}])", "true", "p2"), Answer::Status(500, "boom")});
  auto all = ListCollectionAssets(ctx_, url_, "tok", "c1");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(), "GET collection assets: HTTP 500: boom");
}

TEST_F(ListingsTest, ListCollectionAssetsRefusesACirclingServer) {
  // p1 -> p2 -> p1 again: the walk must end instead of asking for ever.
  srv_.Handle("GET", "/api/collections/c1/assets/", [](const RecordedRequest& r) {
    // The first request has no cursor and gets p1, cursor=p1 gets p2, and cursor=p2 gets p1 again.
    // The repeat is seen on the third answer, before a fourth request.
    return PageOf(R"([{"id":"a"}])", "true", r.query == "cursor=p1" ? "p2" : "p1");
  });
  auto all = ListCollectionAssets(ctx_, url_, "tok", "c1");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(), R"(collection assets: the server repeated the page cursor "p1")");
  EXPECT_EQ(srv_.RequestsTo("/api/collections/c1/assets/").size(), 3u);
}

// A platform that answers a fresh cursor on every page is followed up to
// the page bound and no further; a listing that ends on the last page the
// bound allows, past the entry bound that a listing of the store keeps,
// and a long one under the real bounds, are read whole.
TEST_F(ListingsTest, ListCollectionAssetsEndsAListingWithoutEnd) {
  // Held in an optional so that the small limits can be lifted in the middle of the test.
  std::optional<tv::testing::ScopedListingLimits> limits;
  limits.emplace(PageLimits{.pages = 20, .entries = 10});
  std::atomic<int> served{0};
  srv_.Handle("GET", "/api/collections/endless/assets/", [&](const RecordedRequest&) {
    if (++served > 100) return Answer::Status(500, "followed past the bound");  // the test's own end
    // A new cursor each time, so the check for repeated cursors cannot be what ends the walk.
    return PageOf(R"([{"id":"a"}])", "true", "p" + std::to_string(served.load()));
  });
  auto endless = ListCollectionAssets(ctx_, url_, "tok", "endless");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().Message(),
            "collection assets: the listing was stopped after 20 pages; the server still said more follow");
  EXPECT_EQ(served.load(), 20);

  // Pages 1..`pages` of `rows` rows each, the last saying no more follow.
  auto listing = [](int pages, int rows) {
    std::string body = "[";
    for (int i = 0; i < rows; ++i) body += std::string(i ? "," : "") + R"({"id":"a)" + std::to_string(i) + R"("})";
    body += "]";
    // Captures by value, as the handler outlives this call and its local body.
    return [pages, body](const RecordedRequest& r) {
      // The page number is the cursor itself: no query is page 1, "cursor=12" is page 12.
      const int page = r.query.empty() ? 1 : std::stoi(r.query.substr(std::string("cursor=").size()));
      return page < pages ? PageOf(body, "true", std::to_string(page + 1)) : PageOf(body, "false");
    };
  };
  srv_.Handle("GET", "/api/collections/twenty/assets/", listing(20, 3));
  auto at_bound = ListCollectionAssets(ctx_, url_, "tok", "twenty");
  ASSERT_TRUE(at_bound) << at_bound.error().Message();
  // 20 pages of 3 rows; the last allowed page says that no more follow, so reaching the bound is
  // no error.
  EXPECT_EQ(at_bound->size(), 60u);

  limits.reset();  // the real bounds
  srv_.Handle("GET", "/api/collections/long/assets/", listing(30, 500));
  auto long_listing = ListCollectionAssets(ctx_, url_, "tok", "long");
  ASSERT_TRUE(long_listing) << long_listing.error().Message();
  // 30 pages of 500 rows, more than the 20 pages allowed above, so this also fails if the limits
  // were not lifted.
  EXPECT_EQ(long_listing->size(), 15000u);
}

TEST_F(ListingsTest, TrashPageAndRestore) {
  srv_.Route("GET", "/api/trash/",
             {PageOf(R"([{"id":"t1","object_type":"asset","deletion_locked":true}])", "true", "n")});
  auto page = ListTrashPage(ctx_, url_, "tok", "", 0);
  ASSERT_TRUE(page.result) << page.result.error().Message();
  EXPECT_EQ(Last().target, "/api/trash/");
  ASSERT_EQ(page.result->entries.size(), 1u);
  EXPECT_TRUE(page.result->entries[0].deletion_locked);
  EXPECT_EQ(page.result->next_cursor, "n");
  ASSERT_TRUE(ListTrashPage(ctx_, url_, "tok", "n", 20).result);
  EXPECT_EQ(Last().query, "cursor=n&limit=20");

  srv_.Route("GET", "/api/trash/", {Answer::Status(503, "down")});
  auto down = ListTrashPage(ctx_, url_, "tok", "", 0);
  EXPECT_EQ(down.result.error().Message(), "GET trash: HTTP 503: down");
  EXPECT_EQ(down.status, 503);

  // Restore takes 200 and 204, but not 201, though that is a success status as well.
  struct Case {
    int status;
    bool ok;
  } cases[] = {{200, true}, {204, true}, {404, false}, {201, false}};
  for (const Case& c : cases) {
    // Unescaped, the "?" in the id would begin the query and the path would end at "e".
    srv_.Route("POST", "/api/trash/e%3F1/restore/", {Answer::Status(c.status, "x")});
    auto st = RestoreTrashEntry(ctx_, url_, "tok", "e?1");
    EXPECT_EQ(st.result.has_value(), c.ok) << c.status;
    EXPECT_EQ(st.status, c.status);
    EXPECT_EQ(Last().body, "");
    EXPECT_FALSE(Last().headers.Has("Content-Type"));
    if (!c.ok) {
      EXPECT_EQ(st.result.error().Message(), fmt::format("POST trash restore: HTTP {}: x", c.status));
    }
  }
}

TEST_F(ListingsTest, TrashEntryWrittenForTheConsole) {
  TrashEntry e;
  e.id = "t1";
  auto text = json::Encode(e);
  ASSERT_TRUE(text);
  // Members are written even when empty or false, and in a fixed order, so a reader of this JSON
  // finds them all.
  EXPECT_EQ(*text, R"({"id":"t1","object_type":"","object_id":"","display_name":"","deleted_at":"",)"
                   R"("deletion_locked":false})");
}

TEST_F(ListingsTest, CreateRelationship) {
  srv_.Route("POST", "/api/assets/a1/relationships/",
             {Answer::Json(201, R"({"id":"r1","type":"cites","related_asset":{"id":"a2","title":"B"}})")});
  CreateRelationshipInput in;
  in.to_asset_id = "a2";
  in.type = "cites";
  auto got = CreateRelationship(ctx_, url_, "tok", "a1", in);
  ASSERT_TRUE(got.result) << got.result.error().Message();
  EXPECT_EQ(got.status, 201);
  ASSERT_TRUE(got.result->related_asset);
  EXPECT_EQ(got.result->related_asset->title, "B");
  // The note and the qualifiers are unset here and left out; set further down, they follow the
  // type.
  EXPECT_EQ(Last().body, R"({"to_asset_id":"a2","type":"cites"})");

  in.qualifier_note = "n";
  in.qualifiers = {{"k", 1}};
  srv_.Route("POST", "/api/assets/a1/relationships/", {Answer::Status(409, "exists")});
  auto dup = CreateRelationship(ctx_, url_, "tok", "a1", in);
  EXPECT_EQ(Last().body, R"({"to_asset_id":"a2","type":"cites","qualifier_note":"n","qualifiers":{"k":1}})");
  ASSERT_FALSE(dup.result);
  EXPECT_EQ(dup.result.error().Message(), "POST relationships: HTTP 409: exists");
  EXPECT_EQ(dup.status, 409);

  srv_.Route("POST", "/api/assets/a1/relationships/", {Answer::Status(201, "<html>")});
  auto bad = CreateRelationship(ctx_, url_, "tok", "a1", in);
  ASSERT_FALSE(bad.result);
  EXPECT_EQ(bad.result.error().Message().rfind("decode relationship: ", 0), 0u);
  // The relationship may exist by now, as the server said 201; the status tells the caller so
  // although the row cannot be read.
  EXPECT_EQ(bad.status, 201);
}

TEST_F(ListingsTest, DeleteRelationship) {
  srv_.Route("DELETE", "/api/assets/a1/relationships/r1/", {Answer::Status(204), Answer::Status(404, "gone")});
  auto ok = DeleteRelationship(ctx_, url_, "tok", "a1", "r1");
  EXPECT_TRUE(ok.result);
  EXPECT_EQ(ok.status, 204);
  auto gone = DeleteRelationship(ctx_, url_, "tok", "a1", "r1");
  ASSERT_FALSE(gone.result);
  EXPECT_EQ(gone.result.error().Message(), "DELETE relationship: HTTP 404: gone");
  EXPECT_EQ(gone.status, 404);

  auto [cancelled, cancel] = Context::WithCancel(Context());
  cancel();
  // With a cancelled context no answer comes, so the status is 0 and the error has only its prefix
  // in common with the HTTP ones.
  auto none = DeleteRelationship(cancelled, url_, "tok", "a1", "r1");
  ASSERT_FALSE(none.result);
  EXPECT_EQ(none.result.error().Message().rfind("DELETE relationship: ", 0), 0u);
  EXPECT_EQ(none.status, 0);
}

TEST_F(ListingsTest, AssetQueryPage) {
  srv_.Route("POST", "/api/assets/query/read/", {PageOf(R"([{"id":"a1"}])", "true", "")});
  // An empty query is refused locally; comparing the count before and after shows that nothing was
  // sent.
  size_t before = srv_.Requests().size();
  auto refused = AssetQueryPage(ctx_, url_, "tok", {}, "", 0);
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().Message(), "asset query: query is required");
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(srv_.Requests().size(), before);

  JSONObject query{{"where", nlohmann::json::object()}, {"b", {{"z", 1}, {"a", 2}}}};
  auto page = AssetQueryPage(ctx_, url_, "tok", query, "", 0);
  ASSERT_TRUE(page.result) << page.result.error().Message();
  EXPECT_FALSE(page.result->has_more);
  EXPECT_EQ(Last().target, "/api/assets/query/read/");
  // Keys are sorted at each level, "b" before "where" and "a" before "z", whatever order they were
  // given in, so equal queries make equal bodies.
  EXPECT_EQ(Last().body, R"({"query":{"b":{"a":2,"z":1},"where":{}}})");
  EXPECT_EQ(Last().headers.Get("Content-Type"), "application/json");

  ASSERT_TRUE(AssetQueryPage(ctx_, url_, "tok", query, "c", 25).result);
  EXPECT_EQ(Last().query, "cursor=c&limit=25");

  // A 202 means accepted but not finished, so it is refused although its body is an empty list.
  srv_.Route("POST", "/api/assets/query/read/", {Answer::Json(202, "[]")});
  auto accepted = AssetQueryPage(ctx_, url_, "tok", query, "", 0);
  ASSERT_FALSE(accepted.result);
  EXPECT_EQ(accepted.result.error().Message(), "POST asset query: HTTP 202: []");
  EXPECT_EQ(accepted.status, 202);

  srv_.Route("POST", "/api/assets/query/read/", {PageOf("{}")});
  auto object = AssetQueryPage(ctx_, url_, "tok", query, "", 0);
  ASSERT_FALSE(object.result);
  EXPECT_EQ(object.result.error().Message().rfind("decode asset query: ", 0), 0u);
}

}  // namespace
}  // namespace tv::api
