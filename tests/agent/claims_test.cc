/*
 * Checks the agent's handling of one claim: how often a lease is renewed, which keys a copy uses,
 * which claims are refused, and what a local delivery leaves on disk. The first tests are tables
 * over pure functions and over ExecuteClaim with broken claims, where the whole error text is
 * compared. The delivery fixture puts objects in a fake S3 store, serves a folder grant from a
 * fake platform server and hands ExecuteClaim a download claim that ties the two together. Its
 * tests then read the folder back, because the outcome lies in the files as much as in the
 * returned Status.
 */
#include "agent/claims.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/claim_run.h"
#include "core/files.h"
#include "support/fake_s3.h"
#include "support/fake_server.h"
#include "support/folding_mount.h"
#include "support/temp_env.h"

namespace tv::agent {
namespace {

using std::chrono::seconds;

// An empty floor counts as 5 s. With 9 s left a third is 3 s, which is raised to 5 s; with an
// explicit floor of 1 s the 3 s stand. A lease already over, even by the most negative duration,
// gives the floor as well and must not overflow on the way.
TEST(LeaseTiming, AThirdOfTheLeaseWithAFloor) {
  struct Case {
    std::chrono::nanoseconds left;
    std::chrono::nanoseconds floor;
    std::chrono::nanoseconds interval;
    // Three intervals in each row, so raising the interval also moves the horizon: 9 s left with
    // the 5 s floor gives 15 s, beyond the lease itself.
    std::chrono::nanoseconds horizon;
  } cases[] = {
      {seconds(60), {}, seconds(20), seconds(60)},
      {seconds(9), {}, seconds(5), seconds(15)},
      {seconds(600), {}, seconds(200), seconds(600)},
      {seconds(-30), {}, seconds(5), seconds(15)},
      {std::chrono::nanoseconds::min(), {}, seconds(5), seconds(15)},
      {seconds(9), seconds(1), seconds(3), seconds(9)},
  };
  for (const Case& c : cases) {
    LeaseTiming t = LeaseTimingFor(c.left, c.floor);
    EXPECT_EQ(t.interval, c.interval) << c.left.count();
    EXPECT_EQ(t.horizon, c.horizon) << c.left.count();
  }
}

// The source key keeps the name exactly as listed, since an object store matches keys byte for
// byte and "a//b.csv" is a different object from "a/b.csv". Only the target key is cleaned:
// "./c/../d.txt" under "x/y" becomes "x/y/d.txt". An empty prefix adds no leading slash.
TEST(BuildCopyKeys, JoinsAndCleans) {
  struct Case {
    const char* src_prefix;
    const char* tgt_prefix;
    const char* name;
    const char* src;
    const char* tgt;
  } cases[] = {
      {"tenant/123", "exports", "a/b.csv", "tenant/123/a/b.csv", "exports/a/b.csv"},
      {"", "", "a//b.csv", "a//b.csv", "a/b.csv"},
      {"p", "x/y", "./c/../d.txt", "p/./c/../d.txt", "x/y/d.txt"},
  };
  for (const Case& c : cases) {
    auto [src, tgt] = BuildCopyKeys(c.src_prefix, c.tgt_prefix, c.name);
    EXPECT_EQ(src, c.src);
    EXPECT_EQ(tgt, c.tgt);
  }
}

// Claims the agent refuses before it touches the disk or the platform.
TEST(ExecuteClaim, RefusesBrokenClaimsBeforeAnyCall) {
  auto json = [](const char* text) { return api::JSONObject(nlohmann::json::parse(text).get<api::JSONObject>()); };
  AgentConfig config;  // no token source: any platform call would crash
  struct Case {
    const char* name;
    // Changes a claim that is already a download with id t1, so a row sets only what leads to its
    // refusal. The first row changes nothing and shows that a claim without a delivery target
    // fails on its empty kind.
    std::function<void(api::ClaimResponse&)> edit;
    std::string error;
  } cases[] = {
      {"no delivery kind", [](api::ClaimResponse&) {}, R"(unsupported delivery kind "")"},
      {"local without path", [&](api::ClaimResponse& c) { c.delivery_target = json(R"({"kind":"local"})"); },
       "local delivery_target missing 'path'"},
      {"unsafe source name",
       [&](api::ClaimResponse& c) {
         // The target is a complete local one, so the name alone decides. The refusal has to come
         // before the folder grants are looked up, as the config has no token source to ask with.
         c.source.files = std::vector<api::FileEntry>{{"../x", 1, "", "", ""}};
         c.delivery_target = json(R"({"kind":"local","path":"/tmp"})");
       },
       R"(refusing transfer: unsafe filename "../x")"},
      {"upload without work list", [](api::ClaimResponse& c) { c.type = "upload"; },
       "upload claim t1: destination carried no work list; refusing to report completion for a claim that named "
       "no files"},
      {"upload prefix of slashes",
       [](api::ClaimResponse& c) {
         c.type = "upload";
         c.destination.files = std::vector<api::FileEntry>{{"a", 1, "", "", ""}};
         // Not empty, so a plain test for an empty prefix would let it through, yet nothing is
         // left once the slashes are taken away.
         c.destination.prefix = "//";
       },
       R"(upload claim t1: destination.prefix "//" has no usable path segment)"},
      // Every declared size is held to the store's bounds before the grants
      // are asked for: no file of the claim is sent.
      {"upload beyond one upload",
       [&](api::ClaimResponse& c) {
         c.type = "upload";
         // 700 << 30 bytes are 700 GiB; at 16 parts of 64 MiB per GiB that makes 11200 parts. The
         // one-byte file stands first to show that the whole list is measured before the first
         // file is sent.
         c.destination.files =
             std::vector<api::FileEntry>{{"a", 1, "", "", ""}, {"huge", int64_t{700} << 30, "", "", ""}};
         c.destination.prefix = "p/";
         c.source_target = json(R"({"kind":"local","path":"/tmp"})");
       },
       "refusing upload: huge needs 11200 parts of 64 MiB, more than the 10000 parts of one upload"},
      {"upload from s3",
       [&](api::ClaimResponse& c) {
         c.type = "upload";
         c.destination.files = std::vector<api::FileEntry>{{"a", 1, "", "", ""}};
         c.destination.prefix = "p/";
         // The work list and the prefix are valid here, which leaves the source kind as the only
         // ground for refusal.
         c.source_target = json(R"({"kind":"s3"})");
       },
       R"(unsupported upload source kind "s3")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::ClaimResponse claim;
    claim.transfer_id = "t1";
    claim.type = "download";
    c.edit(claim);
    Status got = ExecuteClaim(Context(), config, claim);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // A list that is present but empty means there is nothing to do and succeeds, even without a
  // prefix or a token source. The row without a work list above has no list at all and must fail,
  // so the two cases may not be merged.
  api::ClaimResponse empty;
  empty.type = "upload";
  empty.destination.files = std::vector<api::FileEntry>{};
  EXPECT_TRUE(ExecuteClaim(Context(), config, empty));
}

// One of the two keys is not enough. The claim is left blank, so the environment has to be judged
// before anything in the claim is.
TEST(CopyToExternalBucket, NeedsTheEnvironmentKeys) {
  testing::ScopedEnv key("AWS_ACCESS_KEY_ID", "AK");
  testing::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", std::nullopt);
  api::ClaimResponse claim;
  Status got = CopyToExternalBucket(Context(), claim);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "external_bucket delivery needs AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY in the agent environment");
}

// A copy that one multipart upload cannot hold is refused before any file of
// the claim is copied.
TEST(CopyToExternalBucket, RefusesEveryCopyWhenOneCannotCompleteBeforeAnyRequest) {
  tv::testing::FakeS3 fake;
  fake.CreateBucket("src");
  fake.CreateBucket("tgt");
  fake.PutObject("src", "in/a", "alpha");
  // The target is reached with the keys of the environment, the source with those in the claim.
  // The session token is cleared so that the test does not depend on the shell it is started from.
  testing::ScopedEnv key("AWS_ACCESS_KEY_ID", fake.options().access_key);
  testing::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", fake.options().secret_key);
  testing::ScopedEnv token("AWS_SESSION_TOKEN", std::nullopt);
  api::ClaimResponse claim;
  claim.type = "download";
  claim.source.credentials = {fake.options().access_key, fake.options().secret_key, "", "", "src"};
  claim.source.endpoint = fake.endpoint();
  claim.source.prefix = "in/";
  // The first file is small and exists in the source bucket, so checking file by file would copy
  // it before the second one is refused.
  claim.source.files = std::vector<api::FileEntry>{{"a", 5, "", "", ""}, {"huge", int64_t{700} << 30, "", "", ""}};
  nlohmann::json target = {
      {"kind", "external_bucket"}, {"endpoint", fake.endpoint()}, {"bucket", "tgt"}, {"prefix", "out"}};
  claim.delivery_target = target.get<api::JSONObject>();

  Status got = ExecuteClaim(Context(), AgentConfig{}, claim);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "copy huge: out/huge needs 11200 parts of 64 MiB, more than the 10000 parts of one upload");
  // The buckets and the object were set up by direct calls on the fake rather than over HTTP, so
  // an empty list proves that the store was not contacted at all.
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_FALSE(fake.Object("tgt", "out/a"));
}

// Deliveries into a folder that a write grant of this endpoint covers.
class LocalDeliveryTest : public ::testing::Test {
 protected:
  LocalDeliveryTest() { fake_.CreateBucket("src"); }

  // Delivers the objects "in/<name>" of `files` (name, bytes) into `folder`.
  Status Deliver(const std::filesystem::path& folder, const std::vector<std::pair<std::string, std::string>>& files) {
    // The grant names the very folder of this delivery and allows writing, without which a local
    // delivery is refused. It is built on each call because the folder changes from pair to pair.
    const nlohmann::json grants = nlohmann::json::array({{{"id", "g1"},
                                                          {"endpoint_id", "ep1"},
                                                          {"path", folder.string()},
                                                          {"display_name", "Grant"},
                                                          {"can_read", true},
                                                          {"can_write", true},
                                                          {"created_at", "2030-01-01T00:00:00Z"},
                                                          {"updated_at", "2030-01-01T00:00:00Z"}}});
    srv_.Route("GET", "/api/client-endpoints/ep1/folder-grants/", {testing::Answer::Json(200, grants.dump())});
    AgentConfig config;
    config.server_url = srv_.Url();
    config.endpoint_id = "ep1";
    auth::Credentials seed;
    seed.access_token = "tok";
    // An hour is far more than the source needs to reuse a token, so the seed serves the whole
    // delivery. The loader returns the same seed should it be called after all.
    seed.expires_at = Time::Now().Add(std::chrono::hours(1));
    config.tokens =
        std::make_shared<AgentTokenSource>(seed, [seed](const Context&) -> Result<auth::Credentials> { return seed; });
    api::ClaimResponse claim;
    claim.transfer_id = "t1";
    claim.type = "download";
    claim.source.credentials = {fake_.options().access_key, fake_.options().secret_key, "", "", "src"};
    claim.source.endpoint = fake_.endpoint();
    claim.source.prefix = "in/";
    std::vector<api::FileEntry> entries;
    for (const auto& [name, bytes] : files) {
      fake_.PutObject("src", "in/" + name, bytes);
      entries.push_back({name, static_cast<int64_t>(bytes.size()), "", "", ""});
    }
    claim.source.files = entries;
    const nlohmann::json target = {{"kind", "local"}, {"path", folder.string()}};
    claim.delivery_target = target.get<api::JSONObject>();
    return ExecuteClaim(Context(), config, claim);
  }

  // Two files of a claim that the folder takes for one file (letter case,
  // final sigma, also in a directory's name, or two links of one file) never
  // end as one: the claim fails naming both, so it is not completed, the
  // earlier keeps its bytes and the file after them still arrives. With
  // `link`, the folder holds the two names as links of one file beforehand.
  // `names`: the pairs the folder folds.
  void ExpectOneFileForTwoNamesFails(const std::filesystem::path& dir, bool link,
                                     const std::vector<tv::testing::FoldedNames>& names = {
                                         std::begin(tv::testing::kFoldedNames), std::end(tv::testing::kFoldedNames)}) {
    // Numbers the folders, so that each pair starts in an empty one and files of an earlier pair
    // cannot affect the result.
    int n = 0;
    for (const auto& c : names) {
      if (link && n > 0) break;  // links are names of one file whatever their spelling
      const std::filesystem::path folder = dir / std::to_string(n++);
      std::filesystem::create_directories(folder);
      if (link) {
        // The temporary stream is closed at the end of this statement, so the old bytes are in the
        // file before the second name is linked to it.
        std::ofstream(folder / c.first) << "an older copy";
        std::filesystem::create_hard_link(folder / c.first, folder / c.second);
      }
      Status got =
          Deliver(folder, {{c.first, "the first file's bytes"}, {c.second, "the second's"}, {"other.bin", "other"}});
      // ASSERT_FALSE returns from this helper only, which is why the helper is void. A failure
      // here skips the remaining pairs.
      ASSERT_FALSE(got) << c.second;
      EXPECT_EQ(got.error().Message(),
                fmt::format("download {}: filenames \"{}\" and \"{}\" are one file at the destination; "
                            "downloading both would overwrite one",
                            c.second, c.first, c.second));
      // With links this also shows that "an older copy" was replaced by the first file, and that
      // the second file did not then write through the shared inode.
      EXPECT_EQ(ReadFile(folder / c.first).value_or("<missing>"), "the first file's bytes") << c.first;
      EXPECT_EQ(ReadFile(folder / "other.bin").value_or("<missing>"), "other") << c.second;
    }
  }

  testing::FakeS3 fake_;
  testing::FakeServer srv_;
};

// Hard links make two names one file on an ordinary disk, so this test needs no mount, unlike the
// ones below.
TEST_F(LocalDeliveryTest, TwoFilesThatTheFolderTakesForOneNeverEndAsOne) {
  testing::TempDir dir;
  ExpectOneFileForTwoNamesFails(dir.path(), /*link=*/true);
}

TEST_F(LocalDeliveryTest, OnAFileSystemThatFoldsNamesTwoFilesNeverEndAsOne) {
  testing::TempDir dir;
  // Declared after the directory it is mounted on, so it is destroyed first.
  testing::FoldingMount disk(dir.path());
  TV_SKIP_UNLESS_MOUNTED(disk);
  ExpectOneFileForTwoNamesFails(disk.path(), /*link=*/false);
}

// NTFS through lowntfs-3g with ignore_case lists every file in lower case,
// whatever spelling made it, and keeps one inode per file.
TEST_F(LocalDeliveryTest, OnAFileSystemThatFoldsNamesAsNtfsDoesTwoFilesNeverEndAsOne) {
  testing::TempDir dir;
  testing::FoldingMount disk(dir.path(), testing::FoldingMount::Kind::kNtfs);
  TV_SKIP_UNLESS_MOUNTED(disk);
  // Which spellings fall together depends on the file system, so the pairs come from the disk
  // itself instead of the default list.
  ExpectOneFileForTwoNamesFails(disk.path(), /*link=*/false, disk.folded_names());
}

// A claim delivered again into its folder, where every file is there under
// its own name, succeeds.
TEST_F(LocalDeliveryTest, OnAFileSystemThatFoldsNamesADeliveryMadeAgainSucceeds) {
  testing::TempDir dir;
  testing::FoldingMount disk(dir.path());
  TV_SKIP_UNLESS_MOUNTED(disk);
  // The names carry capitals in a file name, in a directory name and in a final sigma, so each
  // differs from its folded form and could be mistaken for another file.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Report.txt", "one"}, {"Dir/x.txt", "two"}, {"ΤΕΛΟΣ.txt", "three"}};
  // The first round fills an empty folder. In the second each name meets its own earlier copy,
  // which must not count as another file of the claim.
  for (int round = 0; round < 2; ++round) {
    Status got = Deliver(disk.path(), files);
    ASSERT_TRUE(got) << got.error().Message();
  }
  for (const auto& [name, bytes] : files) EXPECT_EQ(ReadFile(disk.path() / name).value_or("<missing>"), bytes);
}

}  // namespace
}  // namespace tv::agent
