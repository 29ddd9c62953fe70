// The console allowlists: every row resolves to a path under the console
// API, and the calls that the daemon cannot reach with these inputs.

#include "api/console_tables.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "api/console.h"
#include "api/console_base.h"
#include "core/context.h"
#include "support/fake_server.h"

namespace tv::api {
namespace {

// Checks the tables that map console resource and action names to methods and paths, mostly by
// walking every row and building its path with marker ids such as OBJ, REL and AID, so that a
// marker found in the path shows which id the row uses. The table checks need no server; the
// post-read test runs against a FakeServer of its own, and the write test stops at refusals that
// come before any request. The write test also fixes the order of the checks: allowlist first,
// then the server URL.
TEST(ConsoleChatRoutes, BuildTheThreadAndTurnPaths) {
  const auto& routes = consoleChatRoutes();
  EXPECT_EQ(routes.threadCreate.method, "POST");
  EXPECT_EQ(routes.threadCreate.path("ignored"), "/api/chat/threads/");
  EXPECT_FALSE(routes.threadCreate.collectsEventStream);
  EXPECT_EQ(routes.turn.method, "POST");
  // The id is passed already escaped and is put into the path unchanged; escaping it again would
  // give "0f%252F1".
  EXPECT_EQ(routes.turn.path("0f%2F1"), "/api/chat/threads/0f%2F1/messages/");
  EXPECT_TRUE(routes.turn.collectsEventStream);
}

TEST(ConsoleIDPatterns, ThreadIDsAreLowerCaseOnlySummaryIDsEitherCase) {
  struct Case {
    std::string id;
    bool thread;
    bool summary;
  };
  const Case cases[] = {
      {"0a1b2c3d-4e5f-6789-abcd-ef0123456789", true, true},     {"0A1B2C3D-4E5F-6789-ABCD-EF0123456789", false, true},
      {"0a1b2c3d-4e5f-6789-abcd-ef012345678", false, false},  // one digit short
      {"0a1b2c3d4e5f-6789-abcd-ef0123456789", false, false},  // a dash missing
      {"0a1b2c3d-4e5f-6789-abcd-ef0123456789\n", false, false}, {" 0a1b2c3d-4e5f-6789-abcd-ef0123456789", false, false},
      {"0a1b2c3g-4e5f-6789-abcd-ef0123456789", false, false},   {"", false, false},
  };
  for (const auto& c : cases) {
    // regex_match must match the whole text, so a trailing line feed or a leading blank is enough
    // to refuse an id.
    EXPECT_EQ(std::regex_match(c.id, chatThreadIDPattern()), c.thread) << c.id;
    EXPECT_EQ(std::regex_match(c.id, summaryAssetIDPattern()), c.summary) << c.id;
  }
}

bool UnderConsoleAPI(const std::string& path) { return path.starts_with("/api/") && path.ends_with("/"); }

TEST(ConsoleTables, EveryRowResolvesUnderTheConsoleAPI) {
  // The counts are written out so that a row added or lost by accident fails here; a wanted change
  // has to update them.
  EXPECT_EQ(consoleReadResources().size(), 77u);
  EXPECT_EQ(consolePostReadPaths().size(), 10u);
  EXPECT_EQ(consoleWriteSpecs().size(), 59u);
  EXPECT_EQ(assetSidebarReadSpecs().size(), 13u);
  EXPECT_EQ(assetSidebarWriteSpecs().size(), 16u);
  const std::set<std::string> methods = {"POST", "PUT", "PATCH", "DELETE"};

  for (const auto& [name, row] : consoleReadResources()) {
    size_t slots = 0;
    // Steps two characters past each hit, the length of "%s", so "a/%s/b/%s/" counts 2 and needs
    // two params.
    for (size_t at = row.path.find("%s"); at != std::string::npos; at = row.path.find("%s", at + 2)) ++slots;
    EXPECT_EQ(slots, row.params.size()) << name;
    std::vector<std::string> values;
    // A param with a list of allowed values must take one of them; the others get a value with a
    // slash, which cannot stand unescaped in one segment.
    for (const ConsoleParam& p : row.params) values.push_back(p.allowed.empty() ? "v/1" : p.allowed.front());
    auto path = buildResourcePath(name, values, row);
    ASSERT_TRUE(path) << name << ": " << path.error().Message();
    EXPECT_TRUE(UnderConsoleAPI(*path)) << name << " " << *path;
    EXPECT_EQ(path->find("%s"), std::string::npos) << name;
  }
  for (const auto& [name, path] : consolePostReadPaths()) {
    EXPECT_TRUE(UnderConsoleAPI(path)) << name;
    EXPECT_FALSE(consoleReadResources().contains(name)) << name << " is in both read tables";
  }
  for (const auto& [name, row] : consoleWriteSpecs()) {
    EXPECT_TRUE(methods.contains(row.method)) << name;
    const std::string path = row.path({"OBJ", "REL"});
    EXPECT_TRUE(UnderConsoleAPI(path)) << name << " " << path;
    // What the row declares must agree with what its path uses, or an id would be demanded and
    // then dropped, or left out unnoticed.
    EXPECT_EQ(declaresObjectID(row), path.find("OBJ") != std::string::npos) << name;
    EXPECT_EQ(declaresRelatedID(row), name == "collection.asset.unlink") << name;
    EXPECT_EQ(row.prefer, name == "collection.delete" ? "respond-async" : "") << name;
  }
  for (const auto& [name, row] : assetSidebarReadSpecs()) {
    const std::string path = row.path("AID");
    EXPECT_TRUE(UnderConsoleAPI(path)) << name << " " << path;
    const bool names_asset = name != "processing" && name != "compute_capabilities";
    EXPECT_EQ(path.find("AID") != std::string::npos, names_asset) << name;
  }
  for (const auto& [name, row] : assetSidebarWriteSpecs()) {
    EXPECT_TRUE(methods.contains(row.method)) << name;
    const std::string path = assetSidebarWritePath(row, "AID", "REL");
    EXPECT_TRUE(UnderConsoleAPI(path)) << name << " " << path;
    EXPECT_NE(path.find("/AID/"), std::string::npos) << name;
    // A related id appears in the path only where the row needs one and its relatedQuery is empty.
    EXPECT_EQ(path.find("REL") != std::string::npos, row.needsRelated && row.relatedQuery.empty()) << name;
  }
}

TEST(ConsolePostRead, SendsAnEmptyBodyAsAnEmptyObjectAndRefusesOtherText) {
  tv::testing::FakeServer srv;
  srv.Route("POST", "/api/reactions/summary/", {tv::testing::Answer::Json(200, R"({"n": 1})")});
  auto got = ConsolePostRead(Context(), srv.Url(), "tok", "reactions.summary", "");
  ASSERT_TRUE(got.result) << got.result.error().Message();
  EXPECT_EQ(*got.result, R"({"n": 1})");
  EXPECT_EQ(got.status, 200);
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(srv.Requests()[0].body, "{}");

  auto bad = ConsolePostRead(Context(), srv.Url(), "tok", "reactions.summary", "{not json");
  ASSERT_FALSE(bad.result);
  EXPECT_EQ(bad.result.error().Message(), "resource reactions.summary: body was not valid JSON");
  EXPECT_EQ(bad.status, 0);
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST(ConsoleWrite, AnUnusableServerURLIsNotAnAllowlistRefusal) {
  auto got = ConsoleWrite(Context(), "ftp://h.example", "tok", "transfer.pause", "t1", "", "");
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.result.error().Message(), "server URL must use http or https");
  EXPECT_FALSE(Is(got.result.error(), ErrConsoleWriteRefused()));
  // The same unusable URL, but now the object id is missing: the allowlist refusal wins, so it is
  // checked before the URL.
  auto refused = ConsoleWrite(Context(), "ftp://h.example", "tok", "transfer.pause", "", "", "");
  ASSERT_FALSE(refused.result);
  EXPECT_TRUE(Is(refused.result.error(), ErrConsoleWriteRefused()));
}

TEST(BodyCarriesFields, OnlyAnObjectWithKeysOrTextThatIsNoObject) {
  // The text null counts as empty although it is no object, while "[]" and "x" count as carrying
  // fields.
  const std::pair<const char*, bool> cases[] = {
      {"", false}, {"null", false}, {"{}", false}, {" { } ", false}, {R"({"a":1})", true}, {"[]", true}, {"x", true},
  };
  for (const auto& [body, carries] : cases) EXPECT_EQ(bodyCarriesFields(body), carries) << body;
}

}  // namespace
}  // namespace tv::api
