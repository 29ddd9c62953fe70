// The metadata group against the real binary and the fake platform.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli_harness.h"

namespace tv::cli {
namespace {

using testing::Answer;
using ::testing::StartsWith;

// The platform's answer for asset A in these tests. It differs from kPrinted on purpose: the empty
// tags and the key the client does not know are missing there, and effective_flags stands before
// metadata here but after it there, so a match proves that the output follows the client's own
// choice and order of fields.
constexpr const char* kAsset = R"({"id":"A","title":"T","tags":[],"effective_flags":0,"is_locked":false,"unknown":"x",)"
                               R"("metadata":{"k":1},"owner_type":"project"})";
// Compared byte for byte, so the indentation, the key order and the final newline all count. A
// zero and a false are printed, while an empty tags array is not.
constexpr const char* kPrinted =
    "{\n  \"id\": \"A\",\n  \"title\": \"T\",\n  \"metadata\": {\n    \"k\": 1\n  },\n"
    "  \"effective_flags\": 0,\n  \"is_locked\": false,\n  \"owner_type\": \"project\"\n}\n";

constexpr const char* kGroupUsage =
    "Usage: tolvenar metadata <subcommand> [flags]\n\nSubcommands:\n"
    "  get       Print an asset's current metadata as JSON\n"
    "  set       Update an asset's metadata fields from a JSON file\n"
    "  commands  List the metadata subcommands and what they do\n"
    "\nExamples:\n  tolvenar metadata get --asset <uuid>\n"
    "  tolvenar metadata set --asset <uuid> /path/to/fields.json\n";

// A bare group name prints the usage and exits 0, but an unknown word prints the same usage after
// an error line and exits 1. The extra word after the flags of `get` shows that a stray argument
// does not fail it.
TEST(MetadataCommandTest, GroupAndGet) {
  CliHarness h;
  h.SignIn();
  h.platform().Route("GET", "/api/assets/A/", {Answer::Json(200, kAsset)});
  h.platform().Route("GET", "/api/assets/gone/", {Answer::Json(404, "{}")});
  const std::vector<CommandCase> cases = {
      {"no subcommand", {"metadata"}, 0, "", kGroupUsage},
      {"help is unknown here",
       {"metadata", "help"},
       1,
       "",
       std::string("error: unknown metadata subcommand \"help\"\n") + kGroupUsage},
      {"get", {"metadata", "get", "--asset", "A", "ignored"}, 0, kPrinted, ""},
      {"get of a missing asset", {"metadata", "get", "--asset", "gone"}, 1, "", "error: asset gone not found\n"},
  };
  for (const CommandCase& c : cases) h.Expect(c);

  // Only the start of standard error is compared, so the text after the usage line may change
  // without breaking this check.
  testing::RunResult r = h.Run({"metadata", "get"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("error: --asset is required\nUsage: tolvenar metadata get [flags]\n"));
}

TEST(MetadataCommandTest, SetSendsOnlyPresentFields) {
  struct Case {
    std::string name;
    std::string file;  // empty: no file word at all
    int exit;
    std::string err_prefix;
    std::string sent;  // the PATCH body, "" when none may be sent
  };
  // Shared by the case with only a null and the case with only unknown keys: a null counts as an
  // absent field, not as a request to clear it, so neither file leaves anything to send.
  const std::string none =
      "error: patch file contains no recognised fields (title, description, alias, record_type, tags, metadata)\n";
  // Presence decides what is sent, not emptiness. In the first case title is null and other is
  // unknown, so both drop out, while the empty alias and the empty tags stay and the body is
  // {"alias":"","tags":[]}.
  const std::vector<Case> cases = {
      {"empty tags are sent, null and unknown keys are not", R"({"tags":[],"title":null,"other":1,"alias":""})", 0, "",
       R"({"alias":"","tags":[]})"},
      {"every field", R"({"title":"N","description":"d","record_type":"r","metadata":{}})", 0, "",
       R"({"title":"N","description":"d","record_type":"r","metadata":{}})"},
      {"only null", R"({"title":null})", 1, none, ""},
      {"only unknown keys", R"({"x":1})", 1, none, ""},
      {"wrong type", R"({"tags":"a"})", 1, "error: parse patch file: ", ""},
      {"not JSON", "{", 1, "error: parse patch file: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case keeps the platform's request log to that case alone, which the
    // counts below rely on.
    CliHarness h;
    h.SignIn();
    h.platform().Route("PATCH", "/api/assets/A/", {Answer::Json(200, kAsset)});
    const std::string path = h.home().WriteFile("patch.json", c.file).string();
    testing::RunResult r = h.Run({"metadata", "set", "--asset", "A", path});
    EXPECT_EQ(r.exit_code, c.exit);
    if (c.exit == 0) {
      EXPECT_EQ(r.out, kPrinted);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, StartsWith(c.err_prefix));
    }
    auto patches = h.platform().RequestsTo("/api/assets/A/");
    if (c.sent.empty()) {
      EXPECT_TRUE(patches.empty());
    } else {
      ASSERT_EQ(patches.size(), 1u);
      // Both sides are parsed before they are compared, so key order and spacing in the body do
      // not matter.
      EXPECT_EQ(nlohmann::json::parse(patches[0].body), nlohmann::json::parse(c.sent));
    }
  }
}

// Metadata as deep as a patch file can hold is set and read back; metadata
// that another client stored deeper than the reader goes is left out with a
// note, and the asset's other fields are still printed.
TEST(MetadataCommandTest, DeepMetadataIsReadBackOrLeftOutWithANote) {
  // Wraps the number 1 in `levels` objects, from the inside out: nested(2) is {"k":{"k":1}}.
  // Moving v is fine because the same statement assigns it anew.
  auto nested = [](int levels) {
    nlohmann::json v = 1;
    for (int i = 0; i < levels; ++i) v = nlohmann::json{{"k", std::move(v)}};
    return v;
  };
  CliHarness h;
  h.SignIn();
  // The file's own object plus these 127 levels makes 128, the number named in the note checked at
  // the end of this test.
  const nlohmann::json settable = nested(127);  // the patch file nests it one level down
  const nlohmann::json set_asset = {{"id", "A"}, {"title", "T"}, {"metadata", settable}};
  h.platform().Route("PATCH", "/api/assets/A/", {Answer::Json(200, set_asset.dump())});
  const std::string path = h.home().WriteFile("patch.json", nlohmann::json{{"metadata", settable}}.dump()).string();
  testing::RunResult set = h.Run({"metadata", "set", "--asset", "A", path});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.err, "");
  EXPECT_EQ(nlohmann::json::parse(set.out), set_asset);
  auto patches = h.platform().RequestsTo("/api/assets/A/");
  ASSERT_EQ(patches.size(), 1u);
  // The extra parentheses are needed: the preprocessor would take the comma inside the braces as
  // one between macro arguments.
  EXPECT_EQ(nlohmann::json::parse(patches[0].body), (nlohmann::json{{"metadata", settable}}));

  // At 129 levels the metadata is past the 128 that the note names. The command still exits 0 and
  // prints id and title, with no metadata key at all rather than a null or a shortened value.
  h.platform().Route(
      "GET", "/api/assets/B/",
      {Answer::Json(200, nlohmann::json{{"id", "B"}, {"title", "T"}, {"metadata", nested(129)}}.dump())});
  testing::RunResult got = h.Run({"metadata", "get", "--asset", "B"});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, "{\n  \"id\": \"B\",\n  \"title\": \"T\"\n}\n");
  EXPECT_EQ(got.err, "note: the asset's metadata is left out: it nests deeper than 128 levels\n");
}

// Each refusal must come before any request is made. In the first case --asset is given but
// reported as required, because flags that follow the path are not taken as flags.
TEST(MetadataCommandTest, SetRefusals) {
  CliHarness h;
  h.SignIn();
  const std::string path = h.home().WriteFile("p.json", R"({"title":"x"})").string();
  const std::vector<CommandCase> cases = {
      {"path before the flags",
       {"metadata", "set", path, "--asset", "A"},
       1,
       "",
       "error: --asset is required\nUsage: tolvenar metadata set [flags] <path.json>\n",
       true},
      {"no path", {"metadata", "set", "--asset", "A"}, 1, "", "error: path to JSON patch file is required\n", true},
      {"unreadable file",
       {"metadata", "set", "--asset", "A", (h.home().path() / "none.json").string()},
       1,
       "",
       "error: read patch file: ",
       true},
  };
  for (const CommandCase& c : cases) h.Expect(c);
  // Checked once after the loop, since the log covers all the cases: a single request from one of
  // them would fail it.
  EXPECT_TRUE(h.platform().Requests().empty());
}

}  // namespace
}  // namespace tv::cli
