/*
 * Tests how an object is cut into parts, which sizes are refused, how part ETags combine into the
 * object's ETag, and how an open upload is completed or dropped. The layout, bounds and comparison
 * tests are tables of plain values. One ETag test takes the true value from a Moto server, while
 * the OpenUpload tests run against a FakeS3 that can be told to refuse a call. An upload goes
 * through create, then its parts, then completion with the part numbers and ETags gathered on the
 * way.
 */
#include "storage/multipart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_s3.h"
#include "support/moto_server.h"
#include "support/temp_env.h"
#include "support/test_data.h"

namespace tv::storage {
namespace {

using tv::testing::FakeS3;
using tv::testing::FakeS3Fault;
using tv::testing::MotoServer;

TEST(PartLayoutTest, CutsTheObjectIntoWholePartsAndAShorterLast) {
  struct Case {
    int64_t size;
    int64_t part_size;
    int64_t count;
    int64_t last_offset;
    int64_t last_length;
  };
  // For 250 bytes in parts of 100, the parts start at 0, 100 and 200, and the last holds 50. The 5
  // TiB case needs 64-bit arithmetic and gives 81920 parts, so the layout itself sets no limit on
  // the count.
  const std::vector<Case> cases = {
      {0, 100, 1, 0, 0},  // an empty object is one empty part
      {1, 100, 1, 0, 1},
      {100, 100, 1, 0, 100},
      {101, 100, 2, 100, 1},
      {250, 100, 3, 200, 50},
      {int64_t{5} << 40, int64_t{64} << 20, 81920, (int64_t{5} << 40) - (int64_t{64} << 20), int64_t{64} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.part_size));
    const PartLayout layout(c.size, c.part_size);
    // The walk below uses the count as its bound, so a wrong count ends the test here.
    ASSERT_EQ(layout.Count(), c.count);
    int64_t covered = 0;
    for (int64_t i = 0; i < layout.Count(); ++i) {
      // Each part must start where the lengths so far end, which rules out gaps and overlaps. The
      // final sum then shows that no byte is left over.
      EXPECT_EQ(layout.Offset(i), covered);
      covered += layout.Length(i);
    }
    EXPECT_EQ(covered, c.size);
    EXPECT_EQ(layout.Offset(c.count - 1), c.last_offset);
    EXPECT_EQ(layout.Length(c.count - 1), c.last_length);
  }
}

TEST(CheckMultipartUploadTest, HoldsAnUploadToTheStoresBounds) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  struct Case {
    // nullopt leaves the variable unset, which differs from a value that is set but unusable, such
    // as "5M" or "0".
    std::optional<std::string> min_part;  // TOLVENAR_MIN_PART_SIZE
    int64_t size;
    int64_t part_size;
    std::string refusal;  // "" accepted
  };
  // Counts round up: 7 MiB in parts of 2 MiB is 4 parts. When the object is smaller than the part
  // size, the refusal names the part that would really be sent: 5 GiB + 1 MiB in parts of 10 GiB
  // is one part of 5121 MiB.
  const std::vector<Case> cases = {
      // Parts below the store's smallest: refused, however few.
      {std::nullopt, 7 * kMiB, 2 * kMiB,
       "f would be sent in 4 parts of 2 MiB, below the 5 MiB that the object store takes for every part but the "
       "last"},
      {std::nullopt, 5 * kMiB + 1, 5 * kMiB - 1,
       "f would be sent in 2 parts of 5242879 bytes, below the 5 MiB that the object store takes"},
      {std::nullopt, 5 * kMiB + 1, 5 * kMiB, ""},  // a short last part is the store's rule
      {std::nullopt, 2 * kMiB, 2 * kMiB, ""},      // one part may be of any size
      {std::nullopt, 0, 1, ""},
      // A store configured lower takes the parts it is configured for.
      {"1024", 3000, 1024, ""},
      {"1024", 3000, 1000, "f would be sent in 3 parts of 1000 bytes, below the 1024 bytes that the object store"},
      // Not a number of bytes: the store's own smallest holds.
      {"5M", 7 * kMiB, 2 * kMiB, "below the 5 MiB"},
      {"0", 7 * kMiB, 2 * kMiB, "below the 5 MiB"},
      {"-1", 7 * kMiB, 2 * kMiB, "below the 5 MiB"},
      // The most parts, and the largest object.
      {std::nullopt, 10000 * 5 * kMiB, 5 * kMiB, ""},
      {std::nullopt, 10000 * 5 * kMiB + 1, 5 * kMiB,
       "f needs 10001 parts of 5 MiB, more than the 10000 parts of one upload"},
      // The largest part: one part too, for the store takes no larger upload of one.
      {std::nullopt, kMaxPartSize, kMaxPartSize, ""},
      {std::nullopt, kMaxPartSize + 1, kMaxPartSize, ""},
      {std::nullopt, kMaxPartSize + kMiB, 2 * kMaxPartSize,
       "f would be sent in parts of 5121 MiB, above the 5 GiB that the object store takes for one part"},
      {std::nullopt, 2 * kMaxPartSize, 2 * kMaxPartSize, "parts of 10240 MiB, above the 5 GiB"},
      {std::nullopt, kMaxObjectSize, int64_t{1} << 30, ""},
      {std::nullopt, kMaxObjectSize + 1, int64_t{1} << 30,
       "f has 5497558138881 bytes, more than the 5497558138880 bytes (5 TiB) of one object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min_part.value_or("unset") + " " + std::to_string(c.size) + "/" + std::to_string(c.part_size));
    // Set inside the loop, since the check reads the variable when it is called and the cases need
    // different values.
    tv::testing::ScopedEnv env(kMinPartSizeEnv, c.min_part);
    Status st = CheckMultipartUpload("f", c.size, c.part_size);
    // An empty text is a substring of any message, so acceptance needs a branch of its own.
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), ::testing::HasSubstr(c.refusal));
    }
  }
}

// Ties the two functions together: a part size that SmallestPartSize proposes must pass
// CheckMultipartUpload for the same object, from an empty one up to the largest.
TEST(CheckMultipartUploadTest, TheSmallestPartThatFitsKeepsEveryBound) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  tv::testing::ScopedEnv env(kMinPartSizeEnv, std::nullopt);
  // 50000 MiB is exactly 10000 parts of 5 MiB, so one byte more is the first size that the
  // smallest part cannot carry. The largest object needs parts of at least 549755814 bytes.
  for (int64_t size : {int64_t{0}, int64_t{1}, 7 * kMiB, 10001 * kMiB, 50000 * kMiB + 1, kMaxObjectSize}) {
    SCOPED_TRACE(size);
    const int64_t part = SmallestPartSize(size);
    EXPECT_GE(part, kDefaultMinPartSize);
    EXPECT_TRUE(CheckMultipartUpload("f", size, part));
  }
  // The size grows by a single byte, not to the next whole MiB: 10000 parts of 5 MiB fall one byte
  // short, and 5 MiB + 1 is enough.
  EXPECT_EQ(SmallestPartSize(50000 * kMiB + 1), 5 * kMiB + 1);
}

// The ETag that a real store gives the object of a completed multipart
// upload is the one that the parts' ETags determine.
TEST(MultipartETagTest, IsTheETagTheStoreGivesTheCompletedObject) {
  auto server = MotoServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_TRUE((*server)->CreateBucket("tv-multipart-etag"));
  const S3Client client({{"testing", "testing", ""}, "us-east-1", (*server)->endpoint(), true});
  // Part lengths of each upload. Parts before the last have the server's minimum size, while a
  // last or single part may be shorter, even empty.
  const std::vector<std::vector<size_t>> layouts = {
      {0}, {5}, {MotoServer::kMinPartSize, 7}, {MotoServer::kMinPartSize, MotoServer::kMinPartSize, 1}};
  for (size_t n = 0; n < layouts.size(); ++n) {
    const std::string key = "k" + std::to_string(n);
    SCOPED_TRACE(key);
    auto id = client.CreateMultipartUpload(Context(), "tv-multipart-etag", key);
    ASSERT_TRUE(id) << id.error().Message();
    std::vector<std::string> etags;
    std::vector<CompletedPart> parts;
    for (size_t i = 0; i < layouts[n].size(); ++i) {
      // The second argument differs for each part, 6 and 7 in the third layout and 9 to 11 in the
      // fourth, so that parts of equal length need not have equal content.
      const std::string data = tv::testing::Pattern(layouts[n][i], static_cast<int>(i + 3 * n));
      // S3 numbers parts from 1, not 0.
      const int number = static_cast<int>(i) + 1;
      auto etag = client.UploadPart(Context(), "tv-multipart-etag", key, *id, number, http::BodySource::FromView(data));
      ASSERT_TRUE(etag) << etag.error().Message();
      etags.push_back(*etag);
      parts.push_back({number, *etag});
    }
    auto made = client.CompleteMultipartUpload(Context(), "tv-multipart-etag", key, *id, parts);
    ASSERT_TRUE(made) << made.error().Message();
    auto head = client.HeadObject(Context(), "tv-multipart-etag", key);
    ASSERT_TRUE(head) << head.error().Message();
    // Takes the ETags in part order, since the result depends on their sequence.
    const std::optional<std::string> want = MultipartETag(etags);
    ASSERT_TRUE(want);
    EXPECT_TRUE(SameETag(*want, head->etag)) << *want << " vs " << head->etag;
    // One part other than this upload's gives another ETag.
    etags.back() = "\"" + std::string(32, 'a') + "\"";
    // The replacement is still 32 hex digits in quotes, so MultipartETag returns a value that can
    // be dereferenced, and only the comparison fails.
    EXPECT_FALSE(SameETag(*MultipartETag(etags), head->etag));
  }
}

TEST(MultipartETagTest, IsNoneWithoutPartsOrForPartETagsThatAreNoMd5) {
  const std::string md5 = "\"0cc175b9c0f1b6a831c399e269772661\"";
  // One unusable ETag spoils the whole list, even beside a good one. Refused are an empty text,
  // too few digits, a letter that is no hex digit, and an ETag with a part count, which is itself
  // that of a multipart object.
  const std::vector<std::vector<std::string>> cases = {{},
                                                       {""},
                                                       {md5, "\"abc\""},
                                                       {"\"0cc175b9c0f1b6a831c399e26977266z\""},
                                                       {md5, "\"d41d8cd98f00b204e9800998ecf8427e-2\""}};
  for (const auto& etags : cases) EXPECT_FALSE(MultipartETag(etags)) << ::testing::PrintToString(etags);
}

TEST(SameETagTest, ComparesWithoutQuotesOrTheCaseOfHexDigits) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Two empty ETags do not match, with or without quotes: a missing ETag must not pass as proof of
  // equal content. The part count belongs to the value, so ab12 and ab12-1 differ.
  const std::vector<Case> cases = {
      {"\"ab12-2\"", "ab12-2", true},
      {"\"AB12-2\"", "\"ab12-2\"", true},
      {"\"ab12-2\"", "\"ab12-3\"", false},
      {"\"ab12\"", "\"ab12-1\"", false},
      {"", "", false},
      {"\"\"", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameETag(c.a, c.b), c.same) << c.a << " / " << c.b;
}

class OpenUploadTest : public ::testing::Test {
 protected:
  // The client takes its keys, region and endpoint from the fake, so the fake must be running
  // first. Declaring fake_ before client_ ensures that, and also that the client is destroyed
  // first.
  OpenUploadTest() {
    fake_.CreateBucket("bkt");
    const auto& o = fake_.options();
    client_ = std::make_unique<S3Client>(
        S3ClientConfig{{o.access_key, o.secret_key, o.session_token}, o.region, fake_.endpoint(), true});
  }

  FakeS3 fake_;
  std::unique_ptr<S3Client> client_;
};

TEST_F(OpenUploadTest, RefusedCompletionAbortsUnderTheAbortScope) {
  auto id = client_->CreateMultipartUpload(Context(), "bkt", "k");
  ASSERT_TRUE(id) << id.error().Message();
  auto etag = client_->UploadPart(Context(), "bkt", "k", *id, 1, http::BodySource::FromView("abc"));
  ASSERT_TRUE(etag) << etag.error().Message();
  // The fault hits the completion alone, so the abort that follows can still reach the store.
  fake_.AddFault(FakeS3Fault::Refuse("CompleteMultipartUpload", 500, "InternalError", "try again"));

  // The caller's scope has ended; the abort goes out under its own.
  auto [ended, cancel] = Context::WithCancel(Context());
  const OpenUpload open(*client_, "bkt", "k", *id);
  const std::vector<CompletedPart> parts = {{1, *etag}};
  // Cancelled before the call, so an abort sent under the ended scope itself would fail and leave
  // the upload behind. WithoutCancel is what lets it through.
  cancel();
  Status st = open.CompleteOrAbort(Context(), parts, Context::WithoutCancel(ended), "complete");
  ASSERT_FALSE(st);
  // rfind with position 0 matches at the start only, so this checks that the error begins with the
  // given label.
  EXPECT_EQ(st.error().Message().rfind("complete: ", 0), 0u) << st.error().Message();
  // No open upload is left, which shows that the abort arrived and was not merely attempted.
  EXPECT_TRUE(fake_.UploadIds().empty());
  EXPECT_FALSE(fake_.Object("bkt", "k"));
}

TEST_F(OpenUploadTest, CompletionStoresTheObject) {
  auto id = client_->CreateMultipartUpload(Context(), "bkt", "k");
  ASSERT_TRUE(id) << id.error().Message();
  auto etag = client_->UploadPart(Context(), "bkt", "k", *id, 1, http::BodySource::FromView("abc"));
  ASSERT_TRUE(etag) << etag.error().Message();
  const OpenUpload open(*client_, "bkt", "k", *id);
  const std::vector<CompletedPart> parts = {{1, *etag}};
  ASSERT_TRUE(open.CompleteOrAbort(Context(), parts, Context(), "complete"));
  EXPECT_EQ(fake_.Object("bkt", "k"), "abc");
  // Completion closes the upload by itself, so nothing remains to be aborted.
  EXPECT_TRUE(fake_.UploadIds().empty());
}

}  // namespace
}  // namespace tv::storage
