#include "agent/claims.h"

#include <gtest/gtest.h>

#include "agent/claim_run.h"
#include "support/fake_s3.h"
#include "support/temp_env.h"

namespace tv::agent {
namespace {

using std::chrono::seconds;

TEST(LeaseTiming, AThirdOfTheLeaseWithAFloor) {
  struct Case {
    std::chrono::nanoseconds left;
    std::chrono::nanoseconds floor;
    std::chrono::nanoseconds interval;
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
    std::function<void(api::ClaimResponse&)> edit;
    std::string error;
  } cases[] = {
      {"no delivery kind", [](api::ClaimResponse&) {}, R"(unsupported delivery kind "")"},
      {"local without path", [&](api::ClaimResponse& c) { c.delivery_target = json(R"({"kind":"local"})"); },
       "local delivery_target missing 'path'"},
      {"unsafe source name",
       [&](api::ClaimResponse& c) {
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
         c.destination.prefix = "//";
       },
       R"(upload claim t1: destination.prefix "//" has no usable path segment)"},
      // Every declared size is held to the store's bounds before the grants
      // are asked for: no file of the claim is sent.
      {"upload beyond one upload",
       [&](api::ClaimResponse& c) {
         c.type = "upload";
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
  api::ClaimResponse empty;
  empty.type = "upload";
  empty.destination.files = std::vector<api::FileEntry>{};
  EXPECT_TRUE(ExecuteClaim(Context(), config, empty));
}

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
  testing::ScopedEnv key("AWS_ACCESS_KEY_ID", fake.options().access_key);
  testing::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", fake.options().secret_key);
  testing::ScopedEnv token("AWS_SESSION_TOKEN", std::nullopt);
  api::ClaimResponse claim;
  claim.type = "download";
  claim.source.credentials = {fake.options().access_key, fake.options().secret_key, "", "", "src"};
  claim.source.endpoint = fake.endpoint();
  claim.source.prefix = "in/";
  claim.source.files = std::vector<api::FileEntry>{{"a", 5, "", "", ""}, {"huge", int64_t{700} << 30, "", "", ""}};
  nlohmann::json target = {
      {"kind", "external_bucket"}, {"endpoint", fake.endpoint()}, {"bucket", "tgt"}, {"prefix", "out"}};
  claim.delivery_target = target.get<api::JSONObject>();

  Status got = ExecuteClaim(Context(), AgentConfig{}, claim);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "copy huge: out/huge needs 11200 parts of 64 MiB, more than the 10000 parts of one upload");
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_FALSE(fake.Object("tgt", "out/a"));
}

}  // namespace
}  // namespace tv::agent
