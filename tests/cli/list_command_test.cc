// `tolvenar list` against the real binary and the fake platform.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cli_harness.h"

namespace tv::cli {
namespace {

using testing::Answer;
using testing::RecordedRequest;

// Pages of the asset search: `pages` pages of `per_page` assets named
// a<N>; every page but the last says more follows, the last as `last_more`.
void RouteAssetPages(testing::FakeServer& p, int pages, int per_page, bool last_more) {
  // The lambda captures by value because it runs on later requests, after this function has
  // returned and its parameters are gone.
  p.Handle("GET", "/api/search/", [=](const RecordedRequest& r) {
    int page = 0;
    // A request without a cursor is page 0. The 8 skips "cursor=c", and stoi stops at the first
    // non-digit, so other parameters may follow: "cursor=c2&q=" gives page 2.
    if (auto at = r.query.find("cursor=c"); at != std::string::npos) page = std::stoi(r.query.substr(at + 8));
    std::string body = "[";
    for (int i = 0; i < per_page; ++i) {
      // Numbering runs on across pages: with two per page, the first asset of page 1 is 1 * 2 + 0
      // + 1 = 3.
      const int n = page * per_page + i + 1;
      // Doubled braces are literal braces to fmt. The day comes from the position in the page, not
      // from the asset number, so with two per page a3 is dated 2026-01-01 again.
      body += fmt::format(R"({}{{"id":"a{}","title":"T{}","record_type":"dataset","updated_at":"2026-01-0{}"}})",
                          i > 0 ? "," : "", n, n, 1 + i);
    }
    body += "]";
    Answer a = Answer::Json(200, body);
    // With two pages and last_more false, page 0 names cursor c1 and page 1 sends neither header,
    // which ends the listing.
    if (page + 1 < pages || last_more) {
      a.headers.Set("X-Has-More", "true");
      a.headers.Set("X-Next-Cursor", fmt::format("c{}", page + 1));
    }
    return a;
  });
}

TEST(ListCommandTest, FlagChecks) {
  CliHarness h;  // nobody is signed in: no check below may reach the store
  // An empty err marks a case whose message is the long usage text; the loop checks those by
  // prefix. Wrong flags exit with 2, while a valid command without a sign-in exits with 1.
  const std::vector<CommandCase> cases = {
      {"no selector", {"list"}, 2, "", ""},
      {"two selectors", {"list", "--projects", "--assets"}, 2, "", ""},
      {"stray word",
       {"list", "--projects", "extra"},
       2,
       "",
       "error: unexpected argument \"extra\": list takes selector flags; run 'tolvenar list --help'\n"},
      {"project without collections",
       {"list", "--assets", "--project", "p"},
       2,
       "",
       "error: --project only applies to --collections\n"},
      {"collection without assets",
       {"list", "--projects", "--collection", "c"},
       2,
       "",
       "error: --collection only applies to --assets\n"},
      {"negative limit with projects",
       {"list", "--projects", "--limit", "-1"},
       2,
       "",
       "error: --limit/--all only apply to --assets\n"},
      {"all with collections",
       {"list", "--collections", "--all"},
       2,
       "",
       "error: --limit/--all only apply to --assets\n"},
      {"negative limit", {"list", "--assets", "--limit=-3"}, 2, "", "error: --limit must be positive\n"},
      {"limit and all",
       {"list", "--assets", "--limit", "2", "--all"},
       2,
       "",
       "error: --limit and --all are mutually exclusive\n"},
      {"not signed in",
       {"list", "--projects"},
       1,
       "",
       "error: not logged in (not logged in (no credentials found))\nRun 'tolvenar auth login' first.\n"},
  };
  for (const CommandCase& c : cases) {
    // The usage text goes on after the lines compared here, so only its start and one flag entry
    // are checked, not the whole output as h.Expect would need.
    if (c.err.empty()) {
      SCOPED_TRACE(c.name);
      testing::RunResult r = h.Run(c.args);
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(r.err, ::testing::StartsWith("error: pick exactly one of --projects, --collections, --assets\n"
                                               "Usage: tolvenar list --projects | --collections | --assets [flags]\n"));
      // The flag list shows a single dash, although the usage line writes the same flag with two.
      EXPECT_THAT(r.err, ::testing::HasSubstr("  -projects\n"));
      continue;
    }
    h.Expect(c);
  }
  // Holds for the last case too: without credentials the command gives up before it contacts the
  // platform.
  EXPECT_TRUE(h.platform().Requests().empty());
}

TEST(ListCommandTest, ExpiredRecordThatCannotBeRefreshed) {
  CliHarness h;
  auth::Credentials rec = h.Record();
  // Both changes are needed: the expiry, a moment in November 2023, makes the token stale, and the
  // empty refresh token leaves nothing to renew it with.
  rec.refresh_token.clear();
  rec.expires_at = Time::FromUnix(1700000000);
  h.Store(rec);
  h.Expect({"reauth",
            {"list", "--projects"},
            1,
            "",
            "error: ERR_AUTH_REAUTH_REQUIRED: access token expired; run 'tolvenar auth login' to re-authenticate\n"});
}

TEST(ListCommandTest, ProjectsAndCollections) {
  // The second project has an empty name and root collection, which the table shows as "-". The
  // "extra" key is one that the JSON output must drop.
  const std::string projects =
      R"([{"id":"p1","name":"Alpha","root_collection_id":"r1","extra":1},{"id":"p-22","name":"","root_collection_id":""}])";
  // The two collections have different owners, and the fake sends both whatever project is asked
  // for. The rows expected for p1 and p0 therefore depend on the command filtering by owner
  // itself.
  const std::string collections = R"([{"id":"c1","title":"Données","owner_project_id":"p1","parent_id":"r1"},)"
                                  R"({"id":"c2","title":"Other","owner_project_id":"p9","parent_ids":["r9"]}])";
  struct Case {
    // The bodies default to an empty list, so a case names only the answer that it depends on.
    CommandCase c;
    std::string projects_body = "[]";
    std::string collections_body = "[]";
  };
  // Rows and JSON go to standard output, counts and "No projects." to standard error, so piped
  // output holds data only. In the accented case é takes two bytes but one column: "Données" plus
  // three spaces is as wide as "TITLE" plus five.
  const std::vector<Case> cases = {
      {{"projects table",
        {"list", "--projects"},
        0,
        "PROJECT UUID  NAME   ROOT COLLECTION UUID\n"
        "p1            Alpha  r1\n"
        "p-22          -      -\n",
        "2 projects.\n"},
       projects},
      {{"no projects", {"list", "--projects"}, 0, "", "No projects.\n"}},
      {{"a name's control characters escaped",
        {"list", "--projects"},
        0,
        "PROJECT UUID  NAME            ROOT COLLECTION UUID\n"
        "p1            Al\\npha\\x1b[2J  r1\n",
        "1 project.\n"},
       R"([{"id":"p1","name":"Al\npha\u001b[2J","root_collection_id":"r1"}])"},
      {{"projects json, only the record's keys",
        {"list", "--projects", "--json"},
        0,
        "[\n  {\n    \"id\": \"p1\",\n    \"name\": \"Alpha\",\n    \"description\": \"\",\n    \"owner_id\": \"\",\n"
        "    \"organization_id\": \"\",\n    \"root_collection_id\": \"r1\",\n    \"effective_flags\": 0,\n"
        "    \"created_at\": \"\",\n    \"updated_at\": \"\",\n    \"member_count\": 0\n  }\n]\n",
        ""},
       R"([{"id":"p1","name":"Alpha","root_collection_id":"r1","extra":1}])"},
      {{"collections of one project, accented title keeps alignment",
        {"list", "--collections", "--project", "p1"},
        0,
        "COLLECTION UUID  TITLE     OWNER PROJECT  PARENT\n"
        "c1               Données   p1             r1\n",
        "1 collection.\n"},
       "[]",
       collections},
      {{"collections of a project that owns none",
        {"list", "--collections", "--project", "p0"},
        0,
        "",
        "No collections.\n"},
       "[]",
       collections},
      {{"collections json of none", {"list", "--collections", "--project", "p0", "--json"}, 0, "[]\n", ""},
       "[]",
       collections},
  };
  for (const Case& tc : cases) {
    // A fresh harness for each case keeps the routes and sign-in of one from reaching the next.
    CliHarness h;
    h.SignIn();
    h.platform().Route("GET", "/api/projects/", {Answer::Json(200, tc.projects_body)});
    h.platform().Route("GET", "/api/collections/", {Answer::Json(200, tc.collections_body)});
    h.Expect(tc.c);
  }
}

TEST(ListCommandTest, CollectionJsonWritesNullParents) {
  CliHarness h;
  h.SignIn();
  h.platform().Route("GET", "/api/collections/", {Answer::Json(200, R"([{"id":"c1"}])")});
  testing::RunResult r = h.Run({"list", "--collections", "--json"});
  EXPECT_EQ(r.exit_code, 0);
  // The answer above has no parent_ids key at all; the output still writes the key, as null and
  // not as an empty list.
  EXPECT_THAT(r.out, ::testing::HasSubstr("\"parent_ids\": null,\n"));
}

TEST(ListCommandTest, AssetPaging) {
  struct Case {
    CommandCase c;
    int pages, per_page;
    bool last_more;
    // The number of search requests expected, which shows that paging stops as soon as the result
    // is settled and does not read pages it has no use for.
    size_t requests;
  };
  const std::string head = "ASSET UUID  TITLE  RECORD TYPE  UPDATED\n";
  // Asset numbers stay below 10, so every row is as wide as "a1".
  auto row = [](int n, int day) { return fmt::format("a{}          T{}     dataset      2026-01-0{}\n", n, n, day); };
  // With two assets per page, a limit of 5 takes three requests, for 2, 4 and then 6 entries. The
  // third page does not announce more, so the hint comes from the sixth entry, which is fetched
  // but not shown. A plain list stops after one page and relies on that page's headers for its
  // hint.
  const std::vector<Case> cases = {
      {{"one page, more on the server",
        {"list", "--assets"},
        0,
        head + row(1, 1) + row(2, 2),
        "2 assets shown.\nMore available \u2014 rerun with --all or a higher --limit.\n"},
       3,
       2,
       false,
       1},
      {{"limit across pages, a sixth entry means more",
        {"list", "--assets", "--limit", "5"},
        0,
        head + row(1, 1) + row(2, 2) + row(3, 1) + row(4, 2) + row(5, 1),
        "5 assets shown.\nMore available \u2014 rerun with --all or a higher --limit.\n"},
       3,
       2,
       false,
       3},
      {{"all pages",
        {"list", "--assets", "--all"},
        0,
        head + row(1, 1) + row(2, 2) + row(3, 1) + row(4, 2),
        "4 assets shown.\n"},
       2,
       2,
       false,
       2},
      {{"json of none", {"list", "--assets", "--json"}, 0, "[]\n", ""}, 1, 0, false, 1},
      {{"no assets", {"list", "--assets"}, 0, "", "No assets.\n"}, 1, 0, false, 1},
  };
  for (const Case& tc : cases) {
    CliHarness h;
    h.SignIn();
    // Zero assets per page produces the body "[]", which serves the two cases with nothing to
    // list.
    RouteAssetPages(h.platform(), tc.pages, tc.per_page, tc.last_more);
    h.Expect(tc.c);
    auto reqs = h.platform().RequestsTo("/api/search/");
    EXPECT_EQ(reqs.size(), tc.requests) << tc.c.name;
    // The q parameter is expected on each page request, those that carry a cursor included.
    for (const auto& r : reqs) EXPECT_THAT(r.query, ::testing::HasSubstr("q=")) << tc.c.name;
  }
}

TEST(ListCommandTest, CollectionAssetsAndServerFlag) {
  CliHarness h;
  auth::Credentials rec = h.Record();
  rec.server_url = "http://127.0.0.1:1";  // the flag wins over the stored URL
  h.Store(rec);
  // The route is written in its encoded form: the space in the id "c 1" has to arrive as %20
  // within the path.
  h.platform().Route("GET", "/api/collections/c%201/assets/",
                     {Answer::Json(200, R"([{"id":"a1","title":"","record_type":"","is_starred":true}])")});
  // Title and record type are empty strings and the update time is absent; both kinds of gap print
  // as "-".
  h.Expect({"collection assets",
            {"list", "--assets", "--collection", "c 1", "--server", h.platform().Url()},
            0,
            "ASSET UUID  TITLE  RECORD TYPE  UPDATED\na1          -      -            -\n",
            "1 asset shown.\n"});
  // Metadata nested deeper than the reader goes, which the rows do not show, fails no row.
  std::string deep = "1";
  // Builds from the inside out: 1 becomes {"k":1}, then {"k":{"k":1}}, until 200 objects are
  // nested.
  for (int i = 0; i < 200; ++i) deep = R"({"k":)" + deep + "}";
  // A second, ordinary asset follows the deep one, so the test also shows that reading carries on
  // correctly after the nested value.
  h.platform().Route("GET", "/api/collections/deep/assets/",
                     {Answer::Json(200, R"([{"id":"a1","title":"One","metadata":)" + deep +
                                            R"(},{"id":"a2","title":"Two","metadata":{"k":1}}])")});
  h.Expect({"collection assets with deep metadata",
            {"list", "--assets", "--collection", "deep", "--server", h.platform().Url()},
            0,
            "ASSET UUID  TITLE  RECORD TYPE  UPDATED\na1          One    -            -\na2          Two    -          "
            "  -\n",
            "2 assets shown.\n"});
  // The empty object carries no message, so the error text has to be made from the 404 status and
  // the id given on the command line.
  h.platform().Route("GET", "/api/collections/gone/assets/", {Answer::Json(404, "{}")});
  h.Expect({"missing collection",
            {"list", "--assets", "--collection", "gone", "--server", h.platform().Url()},
            1,
            "",
            "error: collection gone not found\n"});
}

}  // namespace
}  // namespace tv::cli
